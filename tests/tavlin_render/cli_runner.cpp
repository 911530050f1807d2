/*
 * Runs a program in a working folder with fork and execv, sending its standard output and error to
 * two files beside that folder. It reads both files into a run_result_t once the child has ended
 * or has been killed at the time limit. The environment changes are made in the child after the
 * fork, so the test process keeps its own environment. An optional callback runs in the parent
 * right after the fork, so a test can feed or signal the child while it runs.
 */
#include "cli_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace cli_test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string executable() {
  const char* over = std::getenv("TAVLIN_RENDER_EXE");
  // An empty variable counts as unset; TAVLIN_RENDER_EXE is also a macro holding the build's path.
  return over && over[0] ? over : TAVLIN_RENDER_EXE;
}

run_result_t run(const std::string& exe, const std::vector<std::string>& args, const std::string& folder,
                 const std::map<std::string, std::string>& env, const std::function<void(pid_t)>& while_running,
                 int timeout_s) {
  // E.g. folder "/tmp/a/work" gives "/tmp/a/work.stdout", so the capture files never show up in
  // the folder's own listing.
  const std::string out_path = folder + ".stdout", err_path = folder + ".stderr";  // beside the folder
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A child that cannot enter the folder ends with 127 before running anything.
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO), ::dup2(err, STDERR_FILENO);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // The callback runs to its end before the wait starts, so the time limit counts only from its
  // return.
  if (while_running) while_running(pid);
  run_result_t result;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // Polls every 5 ms; past the deadline the child is killed and reaped so no zombie is left
  // behind.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // exit_code stays -1 for a child ended by a signal, and signal stays 0 for one that exited.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Both files are read before they are unlinked, so the results keep the output even though the
  // files are gone.
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return result;
}

}  // namespace cli_test
