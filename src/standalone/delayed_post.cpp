/*
 * Runs one timer thread that sleeps on a condition variable until the armed deadline, then hands
 * the task to the main loop. arm, cancel and the destructor change the shared task, deadline and
 * quit flag under the mutex and wake the thread, which rechecks them after every wake.
 */
#include "standalone/delayed_post.h"

#include "foundation/utils.h"

delayed_post_t::delayed_post_t(main_loop_it& main_loop) : main_loop_(main_loop), thread_([this] { run(); }) {}

delayed_post_t::~delayed_post_t() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    task_ = nullptr;
  }
  cv_.notify_all();
  thread_.join();
}

void delayed_post_t::arm(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    due_ = std::chrono::steady_clock::now() + delay;
  }
  cv_.notify_all();
}

void delayed_post_t::cancel() {
  std::lock_guard lock(mutex_);
  task_ = nullptr;
}

bool delayed_post_t::armed() const {
  std::lock_guard lock(mutex_);
  return task_ != nullptr;
}

void delayed_post_t::run() {
  shared::set_thread_name("engine_timer");
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (!task_) {
      cv_.wait(lock);
      continue;
    }
    if (cv_.wait_until(lock, due_) == std::cv_status::no_timeout) continue;  // re-armed, cancelled or quitting
    if (!task_ || std::chrono::steady_clock::now() < due_) continue;
    auto task = std::move(task_);
    task_ = nullptr;
    // The task is already taken out, so posting without the lock lets arm or cancel proceed
    // meanwhile without dropping it.
    lock.unlock();
    main_loop_.post(std::move(task));
    lock.lock();
  }
}
