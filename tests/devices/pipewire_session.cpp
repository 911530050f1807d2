/*
 * Sets up a private PipeWire session for one test process. The constructor creates run and home
 * folders in the temp dir and points the XDG, HOME and D-Bus environment variables into them. It
 * then starts dbus-daemon, pipewire and wireplumber in that order, waiting for each daemon's
 * socket file before starting the next. spawn forks each child with its output sent to a log file
 * and records its PID in pids_; run and stop take a PID off that list once they reap it, and the
 * destructor stops whatever is left. ready_ is set only after both sockets appear; otherwise
 * error_ names the step that failed.
 */
#include "pipewire_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace devices_test {

namespace {

using clock_type = std::chrono::steady_clock;

// The overwrite flag of 1 replaces any value inherited from the caller's environment.
void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

// Waits up to timeout_ms for the child to end; its exit status, or -1 if it is still running.
int wait_for_exit(pid_t pid, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls every 5 ms
    // until the deadline.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // A signal death maps to 128 plus the signal, e.g. SIGTERM (15) gives 143, which keeps it
    // apart from -1 and -2.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // -2 when waitpid fails, e.g. the PID is not a child of this process or was already reaped.
    if (done < 0) return -2;
    if (clock_type::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

pipewire_session_t::pipewire_session_t() {
  const std::string run_dir = dir_.file("run");
  const std::string home = dir_.file("home");
  mkdir(run_dir.c_str(), 0700);
  mkdir(home.c_str(), 0700);
  // Everything this process and its children use points into the private folders.
  set_env("XDG_RUNTIME_DIR", run_dir);
  set_env("PIPEWIRE_RUNTIME_DIR", run_dir);
  set_env("HOME", home);
  set_env("XDG_CONFIG_HOME", home + "/.config");
  set_env("XDG_STATE_HOME", home + "/.local/state");
  set_env("XDG_DATA_HOME", home + "/.local/share");
  set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run_dir + "/bus");
  // Removed so that an inherited remote name cannot steer tools away from the pipewire-0 socket in
  // the private runtime folder.
  unsetenv("PIPEWIRE_REMOTE");
  // --nofork keeps the daemon in the forked child itself, so the PID recorded in pids_ is the
  // daemon's and stop can signal it.
  spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + run_dir + "/bus"}, "dbus.log");
  if (!wait_for_file(run_dir + "/bus", 5000)) {
    // Returning here leaves ready_ false; dbus-daemon stays in pids_ and the destructor stops it.
    error_ = "the D-Bus session bus did not start";
    return;
  }
  spawn({"pipewire"}, "pipewire.log");
  if (!wait_for_file(run_dir + "/pipewire-0", 5000)) {
    error_ = "pipewire did not start";
    return;
  }
  // Nothing waits for wireplumber, so ready_ only vouches for the two sockets.
  spawn({"wireplumber"}, "wireplumber.log");
  ready_ = true;
}

pipewire_session_t::~pipewire_session_t() {
  while (!pids_.empty()) stop(pids_.back(), SIGTERM);
}

pid_t pipewire_session_t::spawn(const std::vector<std::string>& argv, const std::string& log_name) {
  const std::string log = dir_.file(log_name);
  // Captured before fork so the child can tell whether its parent is still the test process.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal was never armed, so the child
    // exits instead of living on.
    if (getppid() != parent) _exit(127);
    // O_TRUNC restarts the log on each spawn, and every run writes to tool.log. If open fails, the
    // child keeps the parent's stdout and stderr.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, e.g. the program is not on PATH, so the parent sees exit
    // status 127.
    _exit(127);
  }
  // A failed fork (-1) is not recorded and is handed back to the caller.
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

int pipewire_session_t::run(const std::vector<std::string>& argv, int timeout_ms) {
  const pid_t pid = spawn(argv, "tool.log");
  if (pid <= 0) return -1;
  const int status = wait_for_exit(pid, timeout_ms);
  // Dropped from pids_ before any kill so the destructor does not try to stop it again.
  pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

int pipewire_session_t::stop(pid_t pid, int signal, int grace_ms) {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  // -2 for a PID that spawn never started or that was already stopped or run.
  if (it == pids_.end()) return -2;
  pids_.erase(it);
  kill(pid, signal);
  const int status = wait_for_exit(pid, grace_ms);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

bool pipewire_session_t::wait_for_file(const std::string& path, int timeout_ms) const {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  // Only whether the path exists is checked; its type and contents are not.
  struct stat st {};
  while (stat(path.c_str(), &st) != 0) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace devices_test
