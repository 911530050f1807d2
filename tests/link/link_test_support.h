// Small fixtures shared by the link tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/cmd_endpoint.h"
#include "support/temp_dir.h"

namespace link_test {

/// Polls `condition` every millisecond until it holds or `timeout` passes; returns it.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

/// A shared memory name no other test run uses; the object is removed at destruction.
class shm_name_t {
 public:
  shm_name_t();
  ~shm_name_t();
  shm_name_t(const shm_name_t&) = delete;
  shm_name_t& operator=(const shm_name_t&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// A connected pair of local stream sockets, closed at destruction.
class socket_pair_t {
 public:
  socket_pair_t();
  ~socket_pair_t();
  socket_pair_t(const socket_pair_t&) = delete;
  socket_pair_t& operator=(const socket_pair_t&) = delete;
  int near_fd() const { return fds_[0]; }
  int far_fd() const { return fds_[1]; }
  /// Closes the far end, as a peer that goes away.
  void close_far();
  /// Writes all bytes to the far end.
  void write_far(const void* data, size_t len);

 private:
  int fds_[2] = {-1, -1};
};

ipc::cmd_hdr_t make_cmd(uint32_t size, uint16_t opcode, uint32_t ticket);

/// Records what an endpoint delivers. Thread-safe.
class recording_sink_t : public ipc::cmd_endpoint_sink_it {
 public:
  void on_cmd(const ipc::cmd_hdr_t* cmd, ipc::cmd_endpoint_t* endpoint) override;
  void on_cmd_connection_broken(ipc::cmd_endpoint_t* endpoint) override;
  void on_cmd_thread_started() override;
  void on_cmd_thread_will_end() override;

  std::vector<std::vector<uint8_t>> commands() const;
  size_t command_count() const;
  int broken_count() const;
  bool thread_ended() const;
  std::string thread_name() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> commands_;
  int broken_ = 0;
  bool ended_ = false;
  std::string thread_name_;
};

/// Sends the logger to a private file for the lifetime of the object.
class log_capture_t {
 public:
  log_capture_t();
  ~log_capture_t();
  std::string text() const;
  /// How often `needle` occurs in the log so far.
  size_t count(const std::string& needle) const;

 private:
  test_support::temp_dir_t dir_;
  std::string path_;
};

/// Catches system log lines for the lifetime of the object (one at a time).
class syslog_capture_t {
 public:
  syslog_capture_t();
  ~syslog_capture_t();
  std::vector<std::string> lines() const;
};

/// Threads of this process whose name starts with `prefix` (Linux keeps 15 characters).
int threads_named(const std::string& prefix);

}  // namespace link_test
