/*
 * Starts a private Xvfb server and runs helper programs against it as child processes, each with
 * its output appended to a log file in the session folder. The constructor forks Xvfb with the
 * write end of a pipe left open for -displayfd, reads the display number from the read end, then
 * sets DISPLAY, removes WAYLAND_DISPLAY and sets GDK_BACKEND to x11 for this process and every
 * child started later. spawn records each child's PID in pids_, and wait_exit and stop remove it
 * once the child is reaped. run pairs spawn with a bounded wait. The destructor stops the recorded
 * children newest first, then the server.
 */
#include "support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

using clock_type = std::chrono::steady_clock;

/// fork + exec with the output in `log`; `keep_fd` (≥ 0) stays open in the child.
pid_t start_child(const std::vector<std::string>& argv, const std::string& log, int keep_fd) {
  // The parent's PID is taken before the fork so the child can tell whether the parent died before
  // prctl took effect.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The kernel sends SIGKILL to the child when its parent goes, so a crashed test leaves no Xvfb
    // or tool running; the getppid check below covers a parent that was already gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Append mode lets several runs that share a log name add to one file; if the open fails, the
    // child keeps the test's own stdout and stderr.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    // The pipe was made with O_CLOEXEC; clearing FD_CLOEXEC on this one descriptor lets it survive
    // execvp so Xvfb can write its display number into it.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH; if it returns, _exit(127) reports "could not run", which wait_exit
    // passes on as 127, and it skips the atexit handlers and stdio buffers copied from the parent.
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A normal exit gives its code; a signal death gives 128 plus the signal, e.g. SIGTERM (15) gives
// 143.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

x_session_t::x_session_t() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  server_ = start_child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-nolisten", "local",
                         "-screen", "0", "1280x1024x24", "-noreset"},
                        dir_.file("xvfb.log"), fds[1]);
  // Once the parent's copy of the write end is closed, the read sees end of file if Xvfb exits
  // without writing, instead of waiting out the full 10 s.
  close(fds[1]);
  // Xvfb writes the display number it took, then a newline, once it accepts clients.
  std::string number;
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  // Polls in 100 ms steps so the deadline is checked often; the number may arrive in several
  // pieces and is complete only at the newline.
  while (clock_type::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[16];
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    // 0 means Xvfb closed its end (it exited); a negative value is a read error. Either way no
    // number is coming.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start: " + read("xvfb.log");
    return;
  }
  // E.g. "99\n" gives ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
  setenv("DISPLAY", display_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
}

x_session_t::~x_session_t() {
  while (!pids_.empty()) stop(pids_.back(), SIGTERM);
  // server_ stays -1 when the pipe could not be made or the fork failed.
  if (server_ > 0) {
    kill(server_, SIGTERM);
    const auto deadline = clock_type::now() + std::chrono::seconds(3);
    int status = 0;
    // Gives Xvfb 3 s to end after SIGTERM, checking every 10 ms, then kills it and reaps it with a
    // blocking wait.
    while (waitpid(server_, &status, WNOHANG) == 0) {
      if (clock_type::now() > deadline) {
        kill(server_, SIGKILL);
        waitpid(server_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

pid_t x_session_t::spawn(const std::vector<std::string>& argv, const std::string& log_name) {
  const pid_t pid = start_child(argv, dir_.file(log_name), -1);
  // Recorded whenever the fork succeeds, even if exec later fails; that child then ends with
  // status 127.
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

int x_session_t::run(const std::vector<std::string>& argv, int timeout_ms, const std::string& log_name) {
  const pid_t pid = spawn(argv, log_name);
  if (pid <= 0) return -1;
  const int status = wait_exit(pid, timeout_ms);
  // On timeout the child is still in pids_ (wait_exit removes only reaped children), so stop finds
  // it and kills it.
  if (status == -1) stop(pid, SIGKILL);
  return status;
}

int x_session_t::wait_exit(pid_t pid, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // 0 means still running; pid means reaped; a negative value means waitpid failed (e.g. not a
    // child of this process), reported as -2 so it differs from the timeout's -1.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
      return exit_status(status);
    }
    if (done < 0) return -2;
    if (clock_type::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void x_session_t::stop(pid_t pid, int signal) {
  // An unknown or already reaped PID is ignored, so a second stop of the same child does nothing.
  if (std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) return;
  kill(pid, signal);
  // A child that ends within 3 s is reaped and forgotten by wait_exit; otherwise it is killed,
  // reaped with a blocking wait and forgotten here.
  if (wait_exit(pid, 3000) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  }
}

std::string x_session_t::read(const std::string& name) const {
  // A missing file leaves the stream unopened, so nothing is copied and the result is "".
  std::ifstream in(dir_.file(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
