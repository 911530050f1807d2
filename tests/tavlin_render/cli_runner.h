// Runs the tavlin-render executable as a child process in a folder, with its own environment,
// standard output and error captured, bounded in time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli_test {

struct run_result_t {
  int exit_code = -1;    // when it exited
  int signal = 0;        // when a signal ended it
  std::string out, err;  // what it wrote to standard output and error
};

/// The executable under test: $TAVLIN_RENDER_EXE when set (to try another build), else this build's.
std::string executable();

/// Runs `exe args…` in `folder`. `env` entries replace or (empty value) remove variables.
/// `while_running` is called with the child's pid after the start; it may signal the child.
run_result_t run(const std::string& exe, const std::vector<std::string>& args, const std::string& folder,
                 const std::map<std::string, std::string>& env,
                 const std::function<void(pid_t)>& while_running = nullptr, int timeout_s = 60);

}  // namespace cli_test
