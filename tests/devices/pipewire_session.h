// A private PipeWire session for one test process: its own runtime and home folders, its own
// D-Bus session bus, pipewire and wireplumber. Every process it starts is stopped by PID when
// the object goes (and dies with the test process if that crashes).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace devices_test {

class pipewire_session_t {
 public:
  pipewire_session_t();
  ~pipewire_session_t();
  pipewire_session_t(const pipewire_session_t&) = delete;
  pipewire_session_t& operator=(const pipewire_session_t&) = delete;

  /// Whether the daemon's socket showed up in time.
  bool ready() const { return ready_; }
  const std::string& why_not() const { return error_; }
  const test_support::temp_dir_t& dir() const { return dir_; }

  /// Starts a tool of this session in the background; returns its PID.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log_name);
  /// Runs a tool to its end (killed after `timeout_ms`); returns its exit status or -1.
  int run(const std::vector<std::string>& argv, int timeout_ms = 5000);
  /// Stops a process started by spawn: `signal` first, SIGKILL if it lingers past `grace_ms`.
  /// Returns its exit status (128 + signal when a signal ended it), -1 when it had to be killed.
  int stop(pid_t pid, int signal, int grace_ms = 2000);

 private:
  bool wait_for_file(const std::string& path, int timeout_ms) const;

  test_support::temp_dir_t dir_;
  std::vector<pid_t> pids_;  // in start order; stopped in reverse
  bool ready_ = false;
  std::string error_;
};

}  // namespace devices_test
