#include "render/meter.h"
#include "foundation/target_clones.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/clock.h"

namespace mtr {

void set_sample_rate(meter_info_t& info, double rate) {
  std::lock_guard lock(info.lock);
  info.sample_rate = rate;
}

namespace {

/// Resizes the channel array as vector::resize would (new entries reset, the rest kept), but
/// builds the new array before taking the lock that the audio thread takes, and frees the old
/// one after releasing it. `set_count`: the channel count becomes n as well.
void replace_channels(meter_info_t& info, int n, bool set_count) {
  std::vector<channel> fresh(static_cast<size_t>(std::max(n, 0)));
  {
    std::lock_guard lock(info.lock);
    std::copy_n(info.channels.begin(), std::min(info.channels.size(), fresh.size()), fresh.begin());
    info.channels.swap(fresh);
    if (set_count) info.channel_count = std::max(n, 0);
  }
}

}  // namespace

void set_num_channels(meter_info_t& info, int n) { replace_channels(info, n, true); }

void set_channels_size(meter_info_t& info, int n) { replace_channels(info, n, false); }

size_t copy_channels(const meter_info_t& info, std::vector<channel>& out, int& count) {
  for (;;) {
    size_t size = 0;
    {
      std::lock_guard lock(info.lock);
      size = info.channels.size();
    }
    if (out.capacity() < size) out.reserve(size);
    std::lock_guard lock(info.lock);
    if (info.channels.size() > out.capacity()) continue;  // grew meanwhile
    out.assign(info.channels.begin(), info.channels.end());
    count = info.channel_count;
    return out.size();
  }
}

void reset_all(meter_info_t& info) {
  std::lock_guard lock(info.lock);
  std::fill(info.channels.begin(), info.channels.end(), channel{});
}

float block_peak_reference(const float* samples, int frames) {
  float maximum = 0.0f;
  float minimum = 0.0f;
  for (int n = 0; n < frames; ++n) {
    maximum = std::max(maximum, samples[n]);
    minimum = std::min(minimum, samples[n]);
  }
  return std::max(std::fabs(maximum), std::fabs(minimum));
}

// Audio thread. The x86-64-v3 clone (AVX2) runs on any such CPU; the baseline runs the same
// vectors as SSE2 pairs.
TAVLIN_CLONES_X86_64_V3 float block_peak(const float* samples, int frames) {
  // Two 8-wide vectors each for the running max and min.
  using v8sf = float __attribute__((vector_size(32)));
  v8sf hi_a{}, hi_b{}, lo_a{}, lo_b{};
  int n = 0;
  for (; n + 16 <= frames; n += 16) {
    v8sf a, b;
    std::memcpy(&a, samples + n, sizeof a);
    std::memcpy(&b, samples + n + 8, sizeof b);
    hi_a = a > hi_a ? a : hi_a;
    hi_b = b > hi_b ? b : hi_b;
    lo_a = a < lo_a ? a : lo_a;
    lo_b = b < lo_b ? b : lo_b;
  }
  float hi = 0.0f;
  float lo = 0.0f;
  for (int l = 0; l < 8; ++l) {
    hi = std::max({hi, hi_a[l], hi_b[l]});
    lo = std::min({lo, lo_a[l], lo_b[l]});
  }
  for (; n < frames; ++n) {
    hi = std::max(hi, samples[n]);
    lo = std::min(lo, samples[n]);
  }
  return std::max(std::fabs(hi), std::fabs(lo));
}

namespace {

float block_level_db(float peak) {
  if (peak <= meter_info_t::floor_amplitude) return meter_info_t::min_db_level;
  const auto db = static_cast<float>(20.0 * std::log10(static_cast<double>(peak)));
  return std::min(db, meter_info_t::max_db_level);
}

void update_channel(channel& ch, float block_db, uint64_t now_us, int frames, double sample_rate) {
  const uint64_t elapsed_us = ch.last_update != 0
                                  ? static_cast<uint64_t>(static_cast<double>(now_us - ch.last_update))
                                  : static_cast<uint64_t>(frames / sample_rate * 1000000.0);
  const float decayed = ch.level - meter_info_t::fall_db_per_s * static_cast<float>(elapsed_us / 1000000.0);
  ch.level = std::max(block_db, decayed);
  const uint64_t t = ch.last_update + elapsed_us;
  if (t - ch.peak_hold_time > meter_info_t::hold_time_us) {
    ch.peak_hold -= meter_info_t::hold_step_db;
    ch.peak_hold_time = t;
  }
  if (ch.level > ch.peak_hold) {
    ch.peak_hold = ch.level;
    ch.peak_hold_time = t;
  }
  ch.last_update = now_us;
}

}  // namespace

void update_meters_at(meter_info_t& info, const float* const* values, int count, int first, int frames,
                      uint64_t now_us) {
  if (frames <= 0 || count <= 0) return;
  // A reader copying the record costs this block's update, not a wait: the next update
  // measures the time since the last one that took place.
  std::unique_lock lock(info.lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const int end = std::min(static_cast<int>(info.channels.size()), first + count);
  for (int i = std::max(first, 0); i < end; ++i) {
    const float* samples = values != nullptr ? values[i] : nullptr;
    const float peak = samples != nullptr ? block_peak(samples, frames) : 0.0f;
    update_channel(info.channels[static_cast<size_t>(i)], block_level_db(peak), now_us, frames, info.sample_rate);
  }
}

void update_meters(meter_info_t& info, const float* const* values, int count, int first, int frames) {
  if (frames <= 0 || count <= 0) return;
  update_meters_at(info, values, count, first, frames, static_cast<uint64_t>(adp::clock_timestamp_us()));
}

nlohmann::json to_json(const meter_info_t& info) {
  // Reused per thread so that the copy under the lock does not allocate after the first call.
  thread_local std::vector<channel> snapshot;
  int count = 0;
  copy_channels(info, snapshot, count);
  const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), snapshot.size());
  auto peaks = nlohmann::json::array();
  auto values = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) {
    peaks.push_back(static_cast<double>(std::pow(10.0f, snapshot[i].peak_hold / 20.0f)));
    values.push_back(static_cast<double>(std::pow(10.0f, snapshot[i].level / 20.0f)));
  }
  return {{"meter_info", {{"peaks", peaks}, {"values", values}}}};
}

}  // namespace mtr
