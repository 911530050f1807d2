/*
 * Frames travel as one JSON object per line. encode_frame adds the "t" member and a newline, and
 * decode_frame parses a line back, requiring a non-empty string "t". editor_channel_t owns a
 * socket: send appends encoded frames to out_, and flush writes what the socket takes, with
 * out_sent_ marking the first unsent byte. receive reads until the socket would block and passes
 * the bytes through line_splitter_t, which holds a partial line across reads and hands each
 * complete line to decode_frame. End of stream or a hard error sets closed_, after which no more
 * bytes are read or written.
 */
#include "plugin/editor/editor_channel.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/lgr.h"

namespace editor_link {

std::string encode_frame(const std::string& type, nlohmann::json body) {
  // A null or non-object body becomes an empty object, so every frame is an object carrying "t".
  if (!body.is_object()) body = nlohmann::json::object();
  body["t"] = type;
  // The compact dump has no indentation, and JSON escapes newlines inside strings, so the frame's
  // only raw newline is the one appended. error_handler_t::replace substitutes invalid UTF-8
  // instead of throwing.
  std::string line = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

bool decode_frame(std::string_view line, frame_t& frame, std::string& error) {
  // With exceptions off, malformed text yields a discarded value rather than throwing. Both error
  // texts quote at most the line's first 120 bytes.
  frame.body = nlohmann::json::parse(line, nullptr, false);
  if (frame.body.is_discarded() || !frame.body.is_object()) {
    error = "not a JSON object: " + std::string(line.substr(0, 120));
    return false;
  }
  const auto type = frame.body.find("t");
  if (type == frame.body.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
    error = "no frame type: " + std::string(line.substr(0, 120));
    return false;
  }
  frame.type = type->get<std::string>();
  return true;
}

void line_splitter_t::feed(const char* data, size_t size, const std::function<void(std::string_view)>& on_line) {
  const char* const end = data + size;
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    // chunk runs to the next newline, or to the end of the buffer when this read holds none.
    const size_t chunk = static_cast<size_t>((newline ? newline : end) - data);
    if (!discarding_) {
      // With a 4096-byte limit, 4000 buffered bytes plus a 200-byte chunk switch to discarding;
      // the buffer is freed and the rest of the line is skipped up to its newline.
      if (partial_.size() + chunk > max_line_bytes_) {
        discarding_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.append(data, chunk);
      }
    }
    // Without a newline the chunk stays in partial_ and is continued by the next feed.
    if (!newline) return;
    if (discarding_) {
      ++dropped_lines_;
      discarding_ = false;
    } else {
      // on_line gets a view into partial_, valid only while the callback runs, since partial_ is
      // cleared next.
      on_line(partial_);
    }
    partial_.clear();
    data = newline + 1;
  }
}

editor_channel_t::editor_channel_t(int fd) : fd_(fd) {
  const int flags = fcntl(fd_, F_GETFL);
  // A failure here is only logged; send and recv still pass MSG_DONTWAIT on every call.
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    lgr_err(lgr_area_ipc_fd, "editor_channel_t - cannot make the socket non-blocking, err: %d", errno);
  }
}

editor_channel_t::~editor_channel_t() {
  if (fd_ >= 0) close(fd_);
}

bool editor_channel_t::send(const std::string& type, nlohmann::json body) {
  if (closed_) return false;
  // The check comes before the new frame is queued, so out_ may pass the limit by one frame.
  if (pending_out_bytes() > c_max_pending_out_bytes) {
    if (!out_stall_logged_) {
      lgr_err(lgr_area_ipc, "editor_channel_t::send - the helper reads nothing, dropping frames (first: %s)",
              type.c_str());
      out_stall_logged_ = true;
    }
    return false;
  }
  out_ += encode_frame(type, std::move(body));
  return flush();
}

bool editor_channel_t::flush() {
  while (!closed_ && out_sent_ < out_.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. EINTR retries, EAGAIN leaves the
    // bytes queued for a later flush, and a zero return or any other error closes the channel.
    const ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      closed_ = true;
    }
  }
  // Once everything is sent, the buffer empties and the stall log is re-armed. Otherwise the sent
  // prefix is erased only after 64 KiB, so a partial write does not copy the whole buffer each
  // time.
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
    out_stall_logged_ = false;
  } else if (out_sent_ > (size_t{1} << 16)) {
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  return !closed_;
}

std::vector<frame_t> editor_channel_t::receive() {
  std::vector<frame_t> frames;
  // dropped_lines only grows, so the difference counts the over-long lines dropped during this
  // call.
  const size_t too_long_before = splitter_.dropped_lines();
  char buffer[16384];
  while (!closed_) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      splitter_.feed(buffer, static_cast<size_t>(n), [&](std::string_view line) {
        frame_t frame;
        std::string error;
        if (decode_frame(line, frame, error)) {
          frames.push_back(std::move(frame));
        } else {
          ++dropped_in_;
          lgr_err(lgr_area_ipc, "editor_channel_t::receive - dropped a malformed frame: %s", error.c_str());
        }
      });
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      closed_ = true;  // end of stream or a hard error
    }
  }
  if (splitter_.dropped_lines() != too_long_before) {
    lgr_err(lgr_area_ipc, "editor_channel_t::receive - dropped %zu frame(s) longer than %zu bytes",
            splitter_.dropped_lines() - too_long_before, c_max_frame_bytes);
  }
  return frames;
}

}  // namespace editor_link
