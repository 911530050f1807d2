/*
 * Starts and stops the editor's UI helper as a child process. start checks the executable, makes a
 * socket pair for an editor_channel_t and a pipe for the child's stdout and stderr, spawns the
 * child, and starts a reader thread that logs each output line and keeps the newest 64 for
 * output_tail. A second pipe lets stop wake that thread. stop sends "quit", closes the socket,
 * waits, escalates to SIGTERM and then SIGKILL, and finally joins the reader and closes the
 * descriptors; the destructor calls stop. helper_follow_parent and helper_parent_pid_arg serve the
 * helper itself, reading the "--parent-pid=" argument that start appends.
 */
#include "plugin/editor/editor_helper_process.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <cstring>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/lgr.h"

extern char** environ;

namespace editor_link {

// A non-empty DISPLAY always counts as available and yields an empty string; otherwise the text
// says why no X11 display can be used.
std::string display_unavailable_reason(const char* display, const char* wayland_display) {
  const bool has_x11 = display != nullptr && display[0] != '\0';
  const bool has_wayland = wayland_display != nullptr && wayland_display[0] != '\0';
  if (has_x11) return {};
  if (has_wayland) return "Wayland-only session: the editor page needs X11 (start the host under XWayland)";
  return "No X11 display (DISPLAY is not set)";
}

// dladdr names the loaded object that contains anchor, and name is joined to that object's folder.
// For example, "/usr/lib/x/plugin.so" with "helper" gives "/usr/lib/x/helper". The folder is "."
// when the path has no slash, and the result is empty when dladdr fails.
std::string path_beside_image(const void* anchor, const char* name) {
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string image = info.dli_fname;
  const auto slash = image.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : image.substr(0, slash);
  return folder + "/" + name;
}

void helper_follow_parent(pid_t parent_pid) {
  // The kernel sends SIGTERM when the parent dies. The getppid check covers a parent that died
  // before prctl ran, in which case the helper has already been reparented and exits at once.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (parent_pid > 0 && getppid() != parent_pid) _exit(0);
}

pid_t helper_parent_pid_arg(int argc, char** argv) {
  static constexpr std::string_view c_prefix = "--parent-pid=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // atol returns 0 for non-numeric text, the same as an absent argument, and
    // helper_follow_parent skips its parent check for 0.
    if (arg.starts_with(c_prefix)) return static_cast<pid_t>(std::atol(argv[i] + c_prefix.size()));
  }
  return 0;
}

namespace {

// Wrapping the file actions means every return path from start destroys them.
struct spawn_files_t {
  posix_spawn_file_actions_t actions;
  spawn_files_t() { posix_spawn_file_actions_init(&actions); }
  ~spawn_files_t() { posix_spawn_file_actions_destroy(&actions); }
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<editor_helper_process_t> editor_helper_process_t::start(const std::string& executable,
                                                                         const std::vector<std::string>& args,
                                                                         std::string& reason) {
  // The X_OK check turns a missing or non-executable helper into a readable reason before any
  // descriptor is created.
  if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
    reason = "Editor helper not found: " + (executable.empty() ? std::string("(no path)") : executable);
    return nullptr;
  }
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    reason = "Cannot create the editor socket: " + std::string(std::strerror(errno));
    return nullptr;
  }
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    reason = "Cannot create the editor helper's output pipe: " + std::string(std::strerror(errno));
    close(sockets[0]);
    close(sockets[1]);
    return nullptr;
  }

  std::vector<std::string> argv_text{executable};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The parent pid goes last, after the caller's arguments.
  argv_text.push_back("--parent-pid=" + std::to_string(getpid()));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // In the child: the socket as descriptor 3, stdout and stderr into the pipe, stdin from
  // /dev/null, and every other descriptor the host has open closed.
  spawn_files_t files;
  posix_spawn_file_actions_adddup2(&files.actions, sockets[1], c_helper_socket_fd);
  posix_spawn_file_actions_adddup2(&files.actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&files.actions, output[1], 2);
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  // Every descriptor above the helper socket is closed in the child, including host descriptors
  // that lack close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, c_helper_socket_fd + 1);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, executable.c_str(), &files.actions, nullptr, argv.data(), environ);
  // The parent drops the child's ends whether or not the spawn worked. The helper's own exit then
  // shows as end of stream on the socket and, unless the helper's children still hold it, as EOF
  // on the pipe.
  close(sockets[1]);
  close(output[1]);
  if (rc != 0) {
    reason = "Cannot start the editor helper: " + std::string(std::strerror(rc));
    close(sockets[0]);
    close(output[0]);
    return nullptr;
  }

  std::unique_ptr<editor_helper_process_t> process(new editor_helper_process_t());
  process->pid_ = pid;
  process->channel_ = std::make_unique<editor_channel_t>(sockets[0]);
  process->output_fd_ = output[0];
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC) == 0) {
    process->stop_reader_rd_ = stop_pipe[0];
    process->stop_reader_fd_ = stop_pipe[1];
  }
  // The thread holds a raw pointer. stop, which the destructor calls, joins the thread before the
  // object goes away.
  process->reader_ = std::thread([p = process.get()] { p->read_output(); });
  lgr_msg(lgr_area_ui, "editor_helper_process_t::start - helper %s started with pid %d", executable.c_str(),
          static_cast<int>(pid));
  return process;
}

editor_helper_process_t::~editor_helper_process_t() { stop(); }

// Output reader thread: logs what the helper writes, line by line, until the pipe closes or
// stop() wakes it (the helper's own children may keep the pipe open after it has gone).
void editor_helper_process_t::read_output() {
  line_splitter_t splitter(4096);
  char buffer[4096];
  bool draining = false;  // stop() asked: read what is there now, then finish
  for (;;) {
    pollfd fds[2] = {{output_fd_, POLLIN, 0}, {stop_reader_rd_, POLLIN, 0}};
    // Normally this blocks on both pipes. Once draining, it polls only the output pipe with a zero
    // timeout, so the loop ends as soon as nothing more is readable. While stop_reader_rd_ is
    // negative, only the output pipe is watched.
    const int n = poll(fds, stop_reader_rd_ >= 0 && !draining ? 2 : 1, draining ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Activity without output readiness can only come from the stop pipe.
    if (fds[0].revents == 0) {
      draining = true;
      continue;
    }
    const ssize_t got = read(output_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of zero means every writer of the pipe has closed it.
    if (got <= 0) break;
    splitter.feed(buffer, static_cast<size_t>(got), [this](std::string_view line) {
      const std::string text(line);
      lgr_msg(lgr_area_ui, "editor helper: %s", text.c_str());
      std::lock_guard lock(tail_mutex_);
      tail_.push_back(text);
      // The oldest line is dropped, so the tail holds at most the 64 newest lines.
      if (tail_.size() > 64) tail_.erase(tail_.begin());
    });
  }
}

std::vector<std::string> editor_helper_process_t::output_tail() const {
  std::lock_guard lock(tail_mutex_);
  return tail_;
}

bool editor_helper_process_t::running() {
  if (reaped_ || pid_ < 0) return false;
  int status = 0;
  // With WNOHANG, 0 means still running. Our pid means the child was just reaped, and ECHILD means
  // there is no such child to wait for. reaped_ keeps later calls from waiting on a pid that may
  // be reused; other errors count as running.
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool editor_helper_process_t::wait_exit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The child's state is checked every 2 ms until the deadline; true as soon as it is gone.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void editor_helper_process_t::stop(int grace_ms) {
  if (channel_) {
    // This frame may be dropped when the queue is full, which is why closing the socket follows.
    channel_->send("quit");
    channel_.reset();  // closes the socket: a helper that missed "quit" sees end of stream
  }
  // Each step gets its own grace period, so SIGKILL comes after about two of them. The blocking
  // waitpid then reaps the child.
  if (pid_ >= 0 && !wait_exit(grace_ms)) {
    lgr_err(lgr_area_ui, "editor_helper_process_t::stop - helper %d did not quit, terminating it", static_cast<int>(pid_));
    kill(pid_, SIGTERM);
    if (!wait_exit(grace_ms)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  if (reader_.joinable()) {
    if (stop_reader_fd_ >= 0) {
      const char wake = 1;
      // One byte wakes the reader's poll. The result is ignored because the reader also ends at
      // EOF.
      [[maybe_unused]] const ssize_t w = write(stop_reader_fd_, &wake, 1);
    }
    reader_.join();
  }
  // close_fd sets each descriptor to -1, so a second stop, such as the destructor's after an
  // explicit call, closes nothing twice.
  close_fd(output_fd_);
  close_fd(stop_reader_fd_);
  close_fd(stop_reader_rd_);
}

}  // namespace editor_link
