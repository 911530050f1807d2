// One task posted to a main loop after a delay: the engine's deadline for a device that was
// asked for a sample rate and has not answered. Arming again replaces the pending task; the
// task itself always runs on the main loop, never on the timer's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/main_loop.h"

class delayed_post_t {
 public:
  /// Main. `main_loop` must outlive this object.
  explicit delayed_post_t(main_loop_it& main_loop);
  /// Main: drops a pending task and joins the timer thread.
  ~delayed_post_t();
  delayed_post_t(const delayed_post_t&) = delete;
  delayed_post_t& operator=(const delayed_post_t&) = delete;

  /// Main: posts `task` to the main loop once `delay` has passed, unless cancelled or re-armed.
  void arm(std::chrono::milliseconds delay, std::function<void()> task);
  /// Main: drops the pending task (one already posted still runs; tasks check their own state).
  void cancel();
  /// Main: whether a task is waiting for its time.
  bool armed() const;

 private:
  void run();

  main_loop_it& main_loop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> task_;
  std::chrono::steady_clock::time_point due_{};
  bool quit_ = false;
  std::thread thread_;
};
