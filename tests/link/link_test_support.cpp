/*
 * Implements the helpers shared by the link tests: a deadline-bounded poll, shared memory names
 * unlinked before and after use, and socket pairs. It also provides a recording sink that copies
 * each command's bytes under one mutex, a log capture that redirects the logger to a private file
 * and counts substrings, and a syslog capture that collects lines through a process-wide hook.
 * Thread names are counted from /proc. The two captures change global state at construction and
 * reset it at destruction, so only one of each should be alive at a time.
 */
#include "link/link_test_support.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/lgr.h"
#include "foundation/utils.h"
#include "link/system_log.h"

namespace link_test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checks once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

shm_name_t::shm_name_t() {
  // The process id, a per-process counter and a random number keep names apart across processes,
  // within a process and across runs that reuse a pid.
  static std::atomic<int> counter{0};
  std::random_device random;
  name_ = "/tavlin_test_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
          std::to_string(random());
  // Removes any object left under this name by an earlier run.
  shm_unlink(name_.c_str());
}

shm_name_t::~shm_name_t() { shm_unlink(name_.c_str()); }

socket_pair_t::socket_pair_t() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
}

socket_pair_t::~socket_pair_t() {
  for (const int fd : fds_)
    if (fd != -1) close(fd);
}

void socket_pair_t::close_far() {
  // Marked -1 so the destructor does not close it again.
  if (fds_[1] != -1) close(fds_[1]);
  fds_[1] = -1;
}

void socket_pair_t::write_far(const void* data, size_t len) {
  // Throws unless the full length is reported written.
  if (shared::fd_write_all(fds_[1], data, static_cast<int>(len)) != static_cast<int>(len))
    throw std::runtime_error("write to socket pair failed");
}

ipc::cmd_hdr_t make_cmd(uint32_t size, uint16_t opcode, uint32_t ticket) { return {size, opcode, 0, ticket}; }

void recording_sink_t::on_cmd(const ipc::cmd_hdr_t* cmd, ipc::cmd_endpoint_t*) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(cmd);
  std::lock_guard lock(mutex_);
  // Copies cmd->size bytes from the header on, so the size must cover the header and any payload.
  commands_.emplace_back(bytes, bytes + cmd->size);
}

void recording_sink_t::on_cmd_connection_broken(ipc::cmd_endpoint_t*) {
  std::lock_guard lock(mutex_);
  ++broken_;
}

void recording_sink_t::on_cmd_thread_started() {
  // Linux thread names hold at most 15 characters plus the terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::lock_guard lock(mutex_);
  thread_name_ = name;
}

void recording_sink_t::on_cmd_thread_will_end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

std::vector<std::vector<uint8_t>> recording_sink_t::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

size_t recording_sink_t::command_count() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

int recording_sink_t::broken_count() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

bool recording_sink_t::thread_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string recording_sink_t::thread_name() const {
  std::lock_guard lock(mutex_);
  return thread_name_;
}

log_capture_t::log_capture_t() : path_(dir_.file("log.txt")) {
  // Debug level and all areas, so every line a test looks for reaches the file.
  lgr_init({path_, lgr_lod_dbg, lgr_area_all, false});
}

log_capture_t::~log_capture_t() { lgr_init({"", lgr_lod_err, lgr_area_all, false}); }

std::string log_capture_t::text() const {
  // Flushes pending log lines before the file is read.
  lgr_sync();
  std::ifstream in(path_);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

size_t log_capture_t::count(const std::string& needle) const {
  const std::string all = text();
  size_t found = 0;
  // Each search resumes past the previous match, so overlaps are not counted: "aa" in "aaa" counts
  // once.
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++found;
  return found;
}

namespace {
// File-scope state because the hook is a plain function with no context argument.
std::mutex s_syslog_mutex;
std::vector<std::string> s_syslog_lines;
void catch_syslog_line(const char* line) {
  std::lock_guard lock(s_syslog_mutex);
  s_syslog_lines.emplace_back(line);
}
}  // namespace

syslog_capture_t::syslog_capture_t() {
  std::lock_guard lock(s_syslog_mutex);
  // Cleared so that lines() shows only what arrived during this capture.
  s_syslog_lines.clear();
  kv_set_syslog_hook(catch_syslog_line);
}

syslog_capture_t::~syslog_capture_t() { kv_set_syslog_hook(nullptr); }

std::vector<std::string> syslog_capture_t::lines() const {
  std::lock_guard lock(s_syslog_mutex);
  return s_syslog_lines;
}

int threads_named(const std::string& prefix) {
  int found = 0;
  DIR* tasks = opendir("/proc/self/task");
  // Returns -1 without /proc, which matches no expected count.
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // rfind from position 0 tests whether the name starts with the prefix.
    if (name.rfind(prefix, 0) == 0) ++found;
  }
  closedir(tasks);
  return found;
}

}  // namespace link_test
