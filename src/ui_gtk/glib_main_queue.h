// Work handed to the GLib main loop from any thread, run there in posting order. One idle
// source drains the queue, so a burst of posts costs one wake-up of the main loop.
#pragma once

#include <functional>
#include <memory>

#include "foundation/main_loop.h"

struct glib_main_queue_state_t;

class glib_main_queue_t final : public main_loop_it {
 public:
  /// Main thread (the thread that runs the default GLib main context).
  glib_main_queue_t();
  /// Main thread. Tasks still queued are dropped; posts after this are ignored.
  ~glib_main_queue_t() override;
  glib_main_queue_t(const glib_main_queue_t&) = delete;
  glib_main_queue_t& operator=(const glib_main_queue_t&) = delete;

  /// Any thread: runs `task` later on the main thread, after everything posted before it.
  void post(std::function<void()> task) override;

 private:
  std::shared_ptr<glib_main_queue_state_t> state_;
};
