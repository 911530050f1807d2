/*
 * Copies one meter's per-channel decibels into a caller-owned vector for a meter view, growing the
 * vector outside the meter's lock so the audio thread never waits on that allocation.
 */
#include <algorithm>

#include "render/base_processor.h"

void base_processor_t::metal_load_meters(std::vector<float>& out, int which, bool peaks) {
  const mtr::meter_info_t* info = which == 0 ? pre_meter_.get() : which == 1 ? post_meter_.get() : nullptr;
  // Resized outside the lock the audio thread takes; copied under it.
  while (info != nullptr) {
    size_t n = 0;
    {
      std::lock_guard lock(info->lock);
      n = static_cast<size_t>(std::max(info->channel_count, 0));
    }
    out.resize(n);
    std::lock_guard lock(info->lock);
    if (static_cast<size_t>(std::max(info->channel_count, 0)) != n) continue;  // re-sized meanwhile
    for (size_t i = 0; i < n && i < info->channels.size(); ++i) {
      out[i] = peaks ? info->channels[i].peak_hold : info->channels[i].level;
    }
    break;
  }
  // Clamping also covers an unknown `which`, where `out` is left as it was, and channels past the
  // array, which keep whatever `out` held.
  for (float& v : out) v = std::clamp(v, mtr::meter_info_t::min_db_level, mtr::meter_info_t::max_db_level);
}
