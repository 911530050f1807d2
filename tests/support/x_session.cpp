#include "support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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

/// fork + exec in `folder` with the output in `log`; `keep_fd` (≥ 0) stays open in the child.
pid_t start_child(const std::vector<std::string>& argv, const std::string& folder, const std::string& log, int keep_fd) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    // Whatever the program writes beside itself (log files) stays in the private folder.
    if (chdir(folder.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

x_session_t::x_session_t() {
  // Xvfb's own choice (-displayfd) is not safe here: several servers started at once all took
  // display 0. A display number is ours while we hold an exclusive lock on a file named after
  // it (released by the kernel even if the test crashes) and no socket of that number exists.
  const int first = 100 + static_cast<int>(getpid() % 800);
  int number = -1;
  for (int i = 0; i < 800 && number < 0; ++i) {
    const int n = 100 + (first - 100 + i) % 800;
    const std::string lock = "/tmp/tavlin-test-x" + std::to_string(n) + ".lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0 ||
        access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) {
      close(fd);
      continue;
    }
    lock_fd_ = fd;
    number = n;
  }
  if (number < 0) {
    error_ = "no free display number";
    return;
  }
  const std::string n = std::to_string(number);
  server_ = start_child({"Xvfb", ":" + n, "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset"},
                        dir_.path(), dir_.file("xvfb.log"), -1);
  // Clients connect through the socket file; it appears once the server listens.
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  const std::string socket_file = "/tmp/.X11-unix/X" + n;
  while (access(socket_file.c_str(), F_OK) != 0) {
    int status = 0;
    if (clock_type::now() > deadline || waitpid(server_, &status, WNOHANG) == server_) {
      error_ = "Xvfb did not start on :" + n + ": " + read("xvfb.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  display_ = ":" + n;
  setenv("DISPLAY", display_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
}

x_session_t::~x_session_t() {
  while (!pids_.empty()) stop(pids_.back(), SIGTERM);
  if (server_ > 0) {
    kill(server_, SIGTERM);
    const auto deadline = clock_type::now() + std::chrono::seconds(3);
    int status = 0;
    while (waitpid(server_, &status, WNOHANG) == 0) {
      if (clock_type::now() > deadline) {
        kill(server_, SIGKILL);
        waitpid(server_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

pid_t x_session_t::spawn(const std::vector<std::string>& argv, const std::string& log_name) {
  const pid_t pid = start_child(argv, dir_.path(), dir_.file(log_name), -1);
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

int x_session_t::run(const std::vector<std::string>& argv, int timeout_ms, const std::string& log_name) {
  const pid_t pid = spawn(argv, log_name);
  if (pid <= 0) return -1;
  const int status = wait_exit(pid, timeout_ms);
  if (status == -1) stop(pid, SIGKILL);
  return status;
}

int x_session_t::wait_exit(pid_t pid, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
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
  if (std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) return;
  kill(pid, signal);
  if (wait_exit(pid, 3000) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  }
}

std::string x_session_t::read(const std::string& name) const {
  std::ifstream in(dir_.file(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
