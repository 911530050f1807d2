// The engine's way onto the main thread. Device notifications arrive on other threads; work
// that touches device selection or the UI is posted here and run by whoever owns the main
// thread: the headless front end drains a main_queue_t, the desktop UI backs it with its
// main loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class main_loop_it {
 public:
  virtual ~main_loop_it() = default;
  /// Any thread: runs `task` later on the main thread, in posting order.
  virtual void post(std::function<void()> task) = 0;
};

/// A plain queue drained by the thread that owns it.
class main_queue_t final : public main_loop_it {
 public:
  /// Any thread.
  void post(std::function<void()> task) override;
  /// Main thread: runs every task posted so far (and those they post); returns how many ran.
  size_t run_pending();
  /// Main thread: waits up to `timeout` for a task, then runs what is pending.
  size_t wait_and_run(std::chrono::milliseconds timeout);
  /// Any thread: wakes a waiting wait_and_run without a task.
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool woken_ = false;
};
