// Wall-clock readings used for logging and for meter/waveform timing.
#pragma once

#include <cstdint>

namespace adp {

using int128_t = __int128;

/// CLOCK_REALTIME in nanoseconds since the Unix epoch.
int128_t clock_timestamp_ns();
/// The same instant in microseconds (truncating).
int128_t clock_timestamp_us();

}  // namespace adp

namespace shared {

/// Monotonic host clock in nanoseconds (timebase 1/1), for IO time stamps.
uint64_t host_time_ns();

}  // namespace shared
