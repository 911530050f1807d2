/*
 * Backs main_queue_t with a mutex-guarded deque: post and wake change state under the lock and
 * then notify, and run_pending and wait_and_run drain it on the owning thread.
 */
#include "foundation/main_loop.h"

void main_queue_t::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

size_t main_queue_t::run_pending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the lock released, so a task may post more work, and that work runs in this same
    // call.
    task();
    ++ran;
  }
}

size_t main_queue_t::wait_and_run(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !tasks_.empty() || woken_; });
    woken_ = false;
  }
  return run_pending();
}

void main_queue_t::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}
