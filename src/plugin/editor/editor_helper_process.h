// The editor's UI helper as a child process: started with one end of a socketpair as its
// descriptor 3, its output (stdout and stderr) read line by line on its own thread into the
// log, and stopped with the editor. Nothing of the host's leaks into it: descriptors above 3
// are closed in the child. The helper also ends by itself when its socket closes or this
// process dies (it asks the kernel for a signal on the parent's death).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/editor/editor_channel.h"

namespace editor_link {

// The descriptor number the helper finds its socket on.
constexpr int c_helper_socket_fd = 3;

/// Why the editor cannot show its page in a helper on this display (empty: it can try).
/// `display`, `wayland_display`: the DISPLAY and WAYLAND_DISPLAY values (null when unset).
std::string display_unavailable_reason(const char* display, const char* wayland_display);

/// The helper executable named `name` in the folder of the loaded image that holds `anchor`
/// (the plug-in's own binary inside its bundle). Empty when the image cannot be found.
std::string path_beside_image(const void* anchor, const char* name);

/// In the helper, first thing: ask for SIGTERM when the parent goes, and exit at once if it
/// is already gone (`parent_pid` no longer our parent). The parent's pid comes from
/// "--parent-pid=<pid>"; 0 skips the check of the current parent.
void helper_follow_parent(pid_t parent_pid);
/// The pid in "--parent-pid=<pid>" among `argv`, 0 when absent.
pid_t helper_parent_pid_arg(int argc, char** argv);

class editor_helper_process_t {
 public:
  /// Main thread: starts `executable` with `args` (argv[0] is added), passing one end of a
  /// new socketpair as descriptor 3 and "--parent-pid=<this pid>". Null, with a one-line
  /// reason, when the file is not executable or the process cannot be started.
  static std::unique_ptr<editor_helper_process_t> start(const std::string& executable,
                                                        const std::vector<std::string>& args, std::string& reason);
  /// Main thread: stops the helper (see stop).
  ~editor_helper_process_t();
  editor_helper_process_t(const editor_helper_process_t&) = delete;
  editor_helper_process_t& operator=(const editor_helper_process_t&) = delete;

  editor_channel_t& channel() { return *channel_; }
  pid_t pid() const { return pid_; }
  /// Main thread: true while the child has not exited (reaps it once it has).
  bool running();
  /// Main thread: sends "quit", closes the socket and waits up to `grace_ms` for the helper
  /// to exit; then SIGTERM, and SIGKILL after another `grace_ms`. Reaps the child and joins
  /// the output reader. Idempotent.
  void stop(int grace_ms = 1000);
  /// Lines the helper wrote so far (kept for tests and the fallback's reason), last 64.
  std::vector<std::string> output_tail() const;

 private:
  editor_helper_process_t() = default;
  void read_output();
  bool wait_exit(int timeout_ms);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<editor_channel_t> channel_;
  int output_fd_ = -1;      // read end of the child's stdout/stderr pipe
  int stop_reader_fd_ = -1; // write end: wakes the reader to finish
  int stop_reader_rd_ = -1;
  std::thread reader_;
  mutable std::mutex tail_mutex_;
  std::vector<std::string> tail_;
};

}  // namespace editor_link
