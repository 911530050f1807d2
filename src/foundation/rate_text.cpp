#include "foundation/rate_text.h"

#include <cmath>
#include <cstdio>

namespace shared {

std::string khz_text(double rate_hz) {
  // The small nudge keeps a rate that is a whole number of tenths from flooring one below.
  const double tenths = std::floor(rate_hz / 100.0 + 1e-9);
  char khz[32];
  std::snprintf(khz, sizeof khz, "%.1f", tenths / 10.0);
  return khz;
}

}  // namespace shared
