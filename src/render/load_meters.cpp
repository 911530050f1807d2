#include <algorithm>

#include "render/base_processor.h"

void base_processor_t::metal_load_meters(std::vector<float>& out, int which, bool peaks) {
  const mtr::meter_info_t* info = which == 0 ? pre_meter_.get() : which == 1 ? post_meter_.get() : nullptr;
  if (info != nullptr) {
    std::lock_guard lock(info->lock);
    const size_t n = static_cast<size_t>(std::max(info->channel_count, 0));
    out.resize(n);
    for (size_t i = 0; i < n && i < info->channels.size(); ++i) {
      out[i] = peaks ? info->channels[i].peak_hold : info->channels[i].level;
    }
  }
  for (float& v : out) v = std::clamp(v, mtr::meter_info_t::min_db_level, mtr::meter_info_t::max_db_level);
}
