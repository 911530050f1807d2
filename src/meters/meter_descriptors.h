// What the meter view draws: one descriptor per meter stream (bars and peak-hold texts) and the
// waveform strip's look, with the layouts every UI uses.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Slots a meter view may have; it draws the ones it has in this order.
enum metal_rendering_slot_e : int {
  metal_rendering_slot_stripes = 0,
  metal_rendering_slot_text = 1,
  metal_rendering_slot_waveform = 2,
};

// One meter stream. Lengths in points (scaled to pixels when drawn); colours 0xRRGGBBAA.
struct metal_meter_stream_descriptor_t {
  uint32_t stream = 0;  // provider record: 0 pre-render, 1 post-render
  int32_t channels = 0;
  uint32_t bar_colour = 0;
  uint32_t bar_over_colour = 0;
  uint32_t text_colour = 0;
  uint32_t text_warning_colour = 0;
  uint32_t text_over_colour = 0;
  float warning_threshold_db = 0;
  float over_threshold_db = 0;
  float bar_x = 0, bar_y = 0;
  float text_x = 0, text_y = 0;
  float length = 0;
  float thickness = 0;
  float spacing = 0;
  float peak_marker_width = 0;  // 0: no peak marker
  float min_db = 0, max_db = 0;
  bool vertical = false;  // false: bars grow right, rows go down; true: bars grow up, rows go right
};
static_assert(sizeof(metal_meter_stream_descriptor_t) == 80);

/// The pre-render (n channels) and post-render (2 channels) descriptors, shifted by (dx, dy) points.
std::vector<metal_meter_stream_descriptor_t> metal_meter_stream_descriptors(int n, float dx, float dy);

// The waveform strip's look.
struct metal_waveform_stream_descriptor_t {
  int32_t channels = 0;  // lanes drawn
  uint32_t colour0 = 0, colour1 = 0, colour2 = 0;
  float shader_scalar = 0;
  float lane_origin_x = 0, lane_origin_y = 0;  // points
  float lane_step = 0;                         // points between lanes
  int32_t lane_width = 0;                      // 0 draws nothing
  int32_t points = 0;                          // history pixels drawn per lane
};
static_assert(sizeof(metal_waveform_stream_descriptor_t) == 40);

inline constexpr metal_waveform_stream_descriptor_t cs_waveform_descriptor{
    12, 0xc2eb62ffu, 0xc2eb62ffu, 0xc2eb6200u, 0.5f, 19.0f, 0.0f, 38.0f, 37, 56};

using meter_rgba_t = std::array<float, 4>;

/// 0xRRGGBBAA to RGBA floats in [0, 1].
constexpr meter_rgba_t meter_colour(uint32_t rgba) {
  return {static_cast<float>((rgba >> 24) & 0xff) / 255.0f, static_cast<float>((rgba >> 16) & 0xff) / 255.0f,
          static_cast<float>((rgba >> 8) & 0xff) / 255.0f, static_cast<float>(rgba & 0xff) / 255.0f};
}
