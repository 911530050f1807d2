/*
 * Runs audio blocks on a thread of its own, one for each allocation or free hook call on the
 * control thread. requested_ and done_ are counters shared by both threads, and the hook waits
 * until done_ catches up with its own request.
 */
#include "support/lock_probe.h"

#include "support/alloc_counter.h"

namespace test_support {

lock_probe_t::lock_probe_t(std::function<void()> audio_block, std::chrono::milliseconds patience)
    : audio_block_(std::move(audio_block)), patience_(patience), audio_([this] { run_audio(); }) {}

lock_probe_t::~lock_probe_t() {
  stop_.store(true);
  audio_.join();
}

void lock_probe_t::run_audio() {
  while (!stop_.load()) {
    if (done_.load() < requested_.load()) {
      audio_block_();
      done_.fetch_add(1);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  // Runs blocks still owed after stop, so done_ ends equal to requested_ before join returns.
  while (done_.load() < requested_.load()) {  // blocks asked for but not run yet
    audio_block_();
    done_.fetch_add(1);
  }
}

// On the control thread, inside operator new or delete: allocates nothing.
void lock_probe_t::on_allocation(void* self_pointer) {
  auto* self = static_cast<lock_probe_t*>(self_pointer);
  // Example: requested_ is 3, so fetch_add returns 3 and target is 4; the wait ends once done_
  // reaches 4.
  const int target = self->requested_.fetch_add(1) + 1;
  const auto deadline = std::chrono::steady_clock::now() + self->patience_;
  while (self->done_.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A block that has not finished within patience_ counts as a stall, and the control thread
      // goes on.
      self->stalls_.fetch_add(1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void lock_probe_t::watch(const std::function<void()>& control) {
  allocation_hook_scope_t hook(&lock_probe_t::on_allocation, this);
  control();
}

}  // namespace test_support
