/*
 * Runs submitted tasks in order on one worker thread that the constructor starts; submit queues
 * under the mutex and wakes the worker, and stop sets the flag, wakes it and joins.
 */
#include "link/background_queue.h"

#include "foundation/utils.h"

background_queue_t::background_queue_t(std::string thread_name) : thread_name_(std::move(thread_name)) {
  worker_ = std::thread([this] { run(); });
}

background_queue_t::~background_queue_t() { stop(); }

void background_queue_t::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void background_queue_t::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void background_queue_t::run() {
  shared::set_thread_name(thread_name_.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    // The queue is empty here only once stopping_ is set, so tasks queued before stop still run
    // first.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The lock is dropped while the task runs so submit never waits on it.
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes here, on this thread, without the lock
    lock.lock();
  }
}
