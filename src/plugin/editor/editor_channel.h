// The road between the plug-in editor (inside the host) and its UI helper process: one
// stream socket carrying newline-delimited JSON frames. Every frame is one JSON object whose
// member "t" names its kind; JSON text never holds a raw newline, so a newline ends a frame.
//
// Frames, editor → helper: "embed" (the X window to plug into), "load", "call", "view_size",
// "view_top_left", "view_visible" (the page engine), "meters", "waveform" (once per frame),
// "quit". Helper → editor: "ready", "error" (a one-line reason), "page_message",
// "page_loaded".
//
// Toolkit-free and free of JUCE: the helper executable links it too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace editor_link {

// Longest frame accepted. A 12-channel waveform batch or a page message is a few kB; a longer
// line is a fault of the peer and is dropped whole rather than buffered without end.
constexpr size_t c_max_frame_bytes = size_t{1} << 20;
// Outgoing bytes waiting for a peer that does not read; beyond this, frames are dropped.
constexpr size_t c_max_pending_out_bytes = size_t{8} << 20;

struct frame_t {
  std::string type;     // the "t" member
  nlohmann::json body;  // the whole object, "t" included
};

/// The line for one frame: `body` (an object, or null for none) with "t" = `type`, then "\n".
std::string encode_frame(const std::string& type, nlohmann::json body);
/// Parses one line (without its newline). False, with the reason in `error`, when it is not
/// a JSON object with a non-empty string "t".
bool decode_frame(std::string_view line, frame_t& frame, std::string& error);

/// Cuts a byte stream into lines of at most `max_line_bytes`. A longer line is discarded up
/// to its newline and counted.
class line_splitter_t {
 public:
  explicit line_splitter_t(size_t max_line_bytes = c_max_frame_bytes) : max_line_bytes_(max_line_bytes) {}
  void feed(const char* data, size_t size, const std::function<void(std::string_view line)>& on_line);
  size_t dropped_lines() const { return dropped_lines_; }

 private:
  size_t max_line_bytes_;
  std::string partial_;
  bool discarding_ = false;
  size_t dropped_lines_ = 0;
};

/// One end of the socket. Single-threaded: each end is used by one thread (the editor's
/// message thread, the helper's GLib main thread). Never blocks and never raises SIGPIPE.
class editor_channel_t {
 public:
  /// Takes ownership of `fd` (a connected stream socket) and makes it non-blocking.
  explicit editor_channel_t(int fd);
  ~editor_channel_t();
  editor_channel_t(const editor_channel_t&) = delete;
  editor_channel_t& operator=(const editor_channel_t&) = delete;

  int fd() const { return fd_; }
  /// Queues one frame and writes what the socket takes now. False when the peer is gone or
  /// the frame was dropped because too much is already waiting (logged once per stall).
  bool send(const std::string& type, nlohmann::json body = nullptr);
  /// Writes queued bytes; false when the peer is gone.
  bool flush();
  /// Reads what has arrived and returns the complete, well-formed frames in order; malformed
  /// or over-long frames are logged and dropped. Marks the channel closed at end of stream.
  std::vector<frame_t> receive();
  /// True once the peer closed its end or a read/write failed for good.
  bool closed() const { return closed_; }
  size_t pending_out_bytes() const { return out_.size() - out_sent_; }
  size_t dropped_frames() const { return dropped_in_ + splitter_.dropped_lines(); }

 private:
  int fd_;
  bool closed_ = false;
  bool out_stall_logged_ = false;
  std::string out_;
  size_t out_sent_ = 0;
  line_splitter_t splitter_;
  size_t dropped_in_ = 0;
};

}  // namespace editor_link
