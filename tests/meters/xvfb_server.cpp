/*
 * Runs a private Xvfb as a child process and runs helper programs against it, each bounded in
 * time. The constructor starts Xvfb through spawn with a pipe passed to -displayfd, reads the
 * display number it writes and keeps ":N"; run starts a tool with DISPLAY set to that value. Both
 * log into files in the object's temporary folder. wait_for_exit polls rather than blocks, so a
 * timed-out child can be killed and then reaped; the destructor sends SIGTERM, allows 3 s, then
 * SIGKILL.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace meters_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Polls every 5 ms. Returns the exit code or 128 + signal (SIGTERM gives 143), -2 if waitpid
// fails, and -1 on timeout, leaving the child running for the caller to kill.
int wait_for_exit(pid_t pid, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -2;
    if (clock_type::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// In the child, PR_SET_PDEATHSIG kills it if the test process dies. The getppid check covers a
// parent that died before prctl took effect. If the log cannot be opened, output stays on the
// inherited streams; exec failure exits with 127.
pid_t spawn(const char* const* argv, const std::string& log, int keep_fd, const std::string& display) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // The parent gets the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Clears FD_CLOEXEC on the one descriptor the child must keep across exec, here the write end of
  // the display pipe.
  if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  execvp(argv[0], const_cast<char* const*>(argv));
  _exit(127);
}

}  // namespace

xvfb_server_t::xvfb_server_t(int width, int height) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of every program run later; the write end is reopened for Xvfb
  // alone in spawn.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string fd_text = std::to_string(pipe_fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                        "+extension", "GLX", "-noreset", nullptr};
  pid_ = spawn(argv, dir_.file("xvfb.log"), pipe_fds[1], "");
  // Closing the parent's copy lets read return 0 if Xvfb exits without writing, ending the loop
  // early.
  close(pipe_fds[1]);
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd p{pipe_fds[0], POLLIN, 0};
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  // Waits at most 10 s in 100 ms polls, collecting text until a newline arrives.
  while (clock_type::now() < deadline) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[16];
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(pipe_fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    error_ = "Xvfb did not start (see its log)";
    return;
  }
  display_ = ":" + number;
}

xvfb_server_t::~xvfb_server_t() {
  // pid_ stays -1 when the pipe failed, and spawn's -1 on a failed fork also stops here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Only a timeout leads to SIGKILL and a blocking reap; an exit or a waitpid error ends there.
  if (wait_for_exit(pid_, 3000) == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int xvfb_server_t::run(const char* const* argv, int timeout_ms) const {
  // Passes -1 so no descriptor is kept open across exec.
  const pid_t pid = spawn(argv, dir_.file("tools.log"), -1, display_);
  if (pid <= 0) return -1;
  const int status = wait_for_exit(pid, timeout_ms);
  if (status == -1) {
    // A timed-out tool is killed and reaped, and -1 is still returned.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

}  // namespace meters_test
