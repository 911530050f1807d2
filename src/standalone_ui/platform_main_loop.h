// The engine's main loop (main_loop_it) on the UI platform's main thread, so engine work posted
// from device notification threads runs where the controller and the pages live.
#pragma once

#include <functional>
#include <utility>

#include "foundation/main_loop.h"
#include "ui/ui_platform.h"

class platform_main_loop_t final : public main_loop_it {
 public:
  explicit platform_main_loop_t(ui_platform_it& platform) : platform_(platform) {}
  /// Any thread.
  void post(std::function<void()> task) override { platform_.post_to_main_thread(std::move(task)); }

 private:
  ui_platform_it& platform_;
};
