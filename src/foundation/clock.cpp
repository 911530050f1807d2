/*
 * Reads the wall clock for nanosecond and microsecond stamps and the monotonic clock for host
 * time, each folding a timespec into one integer count.
 */
#include "foundation/clock.h"

#include <ctime>

namespace adp {

int128_t clock_timestamp_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int128_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int128_t clock_timestamp_us() { return clock_timestamp_ns() / 1000; }

}  // namespace adp

namespace shared {

uint64_t host_time_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace shared
