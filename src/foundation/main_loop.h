// The one way onto the main thread, for the engine and the UI controllers alike. Device
// notifications, audio-side events and helper threads post work here; whoever owns the main
// thread runs it: the headless front end and tests drain a main_queue_t, the desktop
// application backs it with the GLib main loop, the plug-in editor with the host's message
// thread. Work that must not outlive its target is posted guarded by the target's
// shared::lifetime_token_t.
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
