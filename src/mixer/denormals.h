// Flush-to-zero for the duration of a render call. Room tails, the LFE filter and the gain
// smoother decay towards zero; without it their states pass through denormal numbers, which
// the CPU handles many times slower, so silent stretches would cost more than loud ones.
// The plug-in host may set the same mode itself; outside a host (offline renderer,
// benchmarks, the standalone engine) nobody else does.
#pragma once

#include <cstdint>

namespace mixer {

/// Audio thread: sets flush-to-zero and denormals-are-zero for this thread while it lives and
/// restores the previous mode when it goes.
class scoped_flush_denormals_t {
 public:
  scoped_flush_denormals_t();
  ~scoped_flush_denormals_t();
  scoped_flush_denormals_t(const scoped_flush_denormals_t&) = delete;
  scoped_flush_denormals_t& operator=(const scoped_flush_denormals_t&) = delete;

 private:
  uint64_t saved_ = 0;
};

/// This thread's floating-point mode flushes denormals (results and inputs) to zero.
bool denormals_flushed();

}  // namespace mixer
