/*
 * Admits throttled gain updates at most once per 50 ms under a mutex. Tests can inject a clock,
 * and process_wide holds the one shared instance.
 */
#include "ui/gain_throttle.h"

bool gain_throttle_t::admit(bool throttle) {
  if (!throttle) return true;
  std::lock_guard lock(mutex_);
  const auto now = clock_ ? clock_() : clock_t::now();
  // The first throttled update always goes out.
  if (last_sent_ && now - *last_sent_ < c_min_interval) return false;
  last_sent_ = now;
  return true;
}

void gain_throttle_t::reset(std::function<clock_t::time_point()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  last_sent_.reset();
}

gain_throttle_t& gain_throttle_t::process_wide() {
  static gain_throttle_t throttle;
  return throttle;
}
