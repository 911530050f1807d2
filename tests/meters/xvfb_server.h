// A private Xvfb for window tests: picks a free display itself (-displayfd), logs into a
// temporary folder, and is stopped by its PID (it also dies with the test process).
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace meters_test {

class xvfb_server_t {
 public:
  /// Starts Xvfb with one screen of width x height x 24 and waits (bounded) until it accepts clients.
  xvfb_server_t(int width, int height);
  ~xvfb_server_t();
  xvfb_server_t(const xvfb_server_t&) = delete;
  xvfb_server_t& operator=(const xvfb_server_t&) = delete;

  bool ready() const { return !display_.empty(); }
  /// ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }
  /// Runs a program with DISPLAY set (e.g. xdotool), bounded in time; its exit status or -1.
  int run(const char* const* argv, int timeout_ms) const;

 private:
  test_support::temp_dir_t dir_;
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace meters_test
