// A private X server for one test process: Xvfb on a display number it picks itself
// (-displayfd), no TCP listener, its own folder for logs. Programs the test starts on that
// display (the application, xdotool, xeyes) are children of this object and are stopped by PID
// when it goes (and die with the test process if that crashes).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

class x_session_t {
 public:
  /// Starts Xvfb (waits up to 10 s for it) and points DISPLAY of this process at it.
  x_session_t();
  /// Stops every child still running, Xvfb last.
  ~x_session_t();
  x_session_t(const x_session_t&) = delete;
  x_session_t& operator=(const x_session_t&) = delete;

  bool ready() const { return !display_.empty(); }
  const std::string& why_not() const { return error_; }
  /// ":N"
  const std::string& display() const { return display_; }
  const temp_dir_t& dir() const { return dir_; }

  /// Starts a program in the background with stdout and stderr in `log_name` (in dir());
  /// returns its PID (or -1).
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log_name);
  /// Runs a program to its end (killed after `timeout_ms`); its exit status, or -1 on timeout.
  int run(const std::vector<std::string>& argv, int timeout_ms = 5000, const std::string& log_name = "tool.log");
  /// Waits up to `timeout_ms` for a spawned child to end: its exit status (128 + signal when
  /// killed), or -1 if it still runs. A child that ended is forgotten.
  int wait_exit(pid_t pid, int timeout_ms);
  /// Stops a spawned child: `signal` first, SIGKILL if it lingers 3 s.
  void stop(pid_t pid, int signal);
  /// Text of a file in dir() ("" when missing).
  std::string read(const std::string& name) const;

 private:
  temp_dir_t dir_;
  std::vector<pid_t> pids_;  // in start order; stopped in reverse
  pid_t server_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace test_support
