// Per-channel level meters: a level that rises at once and falls at 11.8 dB/s, and a
// peak hold that stays 0.8 s and then steps down by 11.8 dB.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace mtr {

struct channel {
  float peak_hold = -72.0f;
  float level = -72.0f;
  uint64_t peak_hold_time = 0;  // µs
  uint64_t last_update = 0;     // µs; 0 = not updated since the reset
};

struct meter_info_t {
  static constexpr float min_db_level = -72.0f;
  static constexpr float max_db_level = 12.0f;
  static constexpr double floor_amplitude = 0.00025118864315095795;
  static constexpr float fall_db_per_s = 11.8f;
  static constexpr uint64_t hold_time_us = 800000;
  static constexpr float hold_step_db = 11.8f;

  mutable std::mutex lock;
  std::vector<channel> channels;
  double sample_rate = 44100.0;
  int channel_count = 0;
};

/// Control thread.
void set_sample_rate(meter_info_t& info, double rate);
/// Control thread.
void set_num_channels(meter_info_t& info, int n);
/// Control thread.
void set_channels_size(meter_info_t& info, int n);
/// Control thread.
void reset_all(meter_info_t& info);

/// Any thread: copies the channel array into `out` (whose storage is grown outside the lock,
/// so a reused `out` copies without allocating) and the channel count into `count`.
size_t copy_channels(const meter_info_t& info, std::vector<channel>& out, int& count);

/// Audio thread: measures one block. `values[i]` feeds channel i; null entries are silent.
/// Skips the block when a reader holds the record (it never waits).
void update_meters(meter_info_t& info, const float* const* values, int count, int first, int frames);
/// The same with the clock reading given (µs); lets tests drive time.
void update_meters_at(meter_info_t& info, const float* const* values, int count, int first, int frames,
                      uint64_t now_us);

/// Any thread: {"meter_info": {"peaks": [...], "values": [...]}} in linear amplitude.
nlohmann::json to_json(const meter_info_t& info);

/// Largest absolute sample value of a block (the running max and min both start at 0).
float block_peak(const float* samples, int frames);
/// Reference version of block_peak kept plain for testing the optimised one.
float block_peak_reference(const float* samples, int frames);

}  // namespace mtr
