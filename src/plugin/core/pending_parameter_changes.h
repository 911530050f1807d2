// Parameter values recorded on one thread (typically the host's audio thread) and applied
// later on another. Only the latest value per parameter matters, so a fixed slot per
// parameter and one bit mask of "changed" slots suffice: recording never allocates, locks or
// waits, and a burst of automation collapses into one application per parameter.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

class pending_parameter_changes_t {
 public:
  static constexpr int c_capacity = 64;  // one bit of the mask per slot

  /// Any thread, any number of threads: remembers `value` as the latest for slot `index`.
  /// Wait-free and allocation-free. Returns false (and records nothing) for a slot out of range.
  bool record(int index, float value) noexcept {
    if (index < 0 || index >= c_capacity) return false;
    values_[static_cast<size_t>(index)].store(value, std::memory_order_relaxed);
    // Release: whoever sees the bit also sees the value stored before it.
    dirty_.fetch_or(uint64_t{1} << index, std::memory_order_release);
    return true;
  }

  /// Any thread: true when nothing is waiting.
  bool empty() const noexcept { return dirty_.load(std::memory_order_acquire) == 0; }

  /// One applying thread at a time: calls `apply(index, value)` for every slot recorded since
  /// the last drain, in slot order, with its latest value, and returns how many it applied.
  /// A value recorded while this runs is applied now or by the next drain, never lost.
  template <typename F>
  int drain(F&& apply) {
    uint64_t mask = dirty_.exchange(0, std::memory_order_acquire);
    int applied = 0;
    while (mask != 0) {
      const int index = std::countr_zero(mask);
      mask &= mask - 1;
      apply(index, values_[static_cast<size_t>(index)].load(std::memory_order_relaxed));
      ++applied;
    }
    return applied;
  }

 private:
  static_assert(std::atomic<float>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
                "recording must not fall back to a lock");

  std::array<std::atomic<float>, c_capacity> values_{};
  std::atomic<uint64_t> dirty_{0};
};
