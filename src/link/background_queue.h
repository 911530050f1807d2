// A worker thread that runs submitted tasks in order. The link uses it to destroy closed
// connections away from their own threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class background_queue_t {
 public:
  explicit background_queue_t(std::string thread_name);
  /// Runs what is still queued, then ends the worker.
  ~background_queue_t();
  background_queue_t(const background_queue_t&) = delete;
  background_queue_t& operator=(const background_queue_t&) = delete;

  /// Any thread except the worker's own: queues a task (allocates; not for audio threads).
  void submit(std::function<void()> task);
  /// Any thread except the worker's own: runs what is queued and ends the worker; idempotent.
  void stop();

 private:
  void run();

  std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};
