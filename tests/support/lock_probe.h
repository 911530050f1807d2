// Shows whether an audio thread can go on while a control thread allocates or frees: the
// control work runs on the calling thread, which is paused at every allocation and free
// while a thread of the probe's own runs one audio block. A block that cannot finish within
// the patience waits on a lock the control thread holds while it allocates or frees.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

class lock_probe_t {
 public:
  explicit lock_probe_t(std::function<void()> audio_block,
                        std::chrono::milliseconds patience = std::chrono::milliseconds(2000));
  ~lock_probe_t();
  lock_probe_t(const lock_probe_t&) = delete;
  lock_probe_t& operator=(const lock_probe_t&) = delete;

  /// Runs `control` on the calling thread, with an audio block at each allocation and free.
  void watch(const std::function<void()>& control);
  /// Audio blocks run from allocations and frees so far.
  int probes() const { return requested_.load(); }
  /// Audio blocks that had to wait for the control thread.
  int stalls() const { return stalls_.load(); }

 private:
  static void on_allocation(void* self);
  void run_audio();

  std::function<void()> audio_block_;
  std::chrono::milliseconds patience_;
  std::atomic<int> requested_{0};
  std::atomic<int> done_{0};
  std::atomic<int> stalls_{0};
  std::atomic<bool> stop_{false};
  std::thread audio_;
};

}  // namespace test_support
