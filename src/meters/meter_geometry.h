// Toolkit- and GL-free layout of the meters: bars, peak markers and peak-hold texts as pixel
// rectangles and vertex lists, from descriptors and the values a provider returned. The GL
// slots upload what these functions build; tests check them without a GPU.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "meters/meter_descriptors.h"

// A rectangle in pixels (top-left origin) with its fill colour.
struct meter_rect_t {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  meter_rgba_t colour{};
};

/// Appends channel by channel the bar (and, with a peak marker width, the marker) of every
/// channel row of `d`; returns the rectangles per channel (1 or 2). `levels` and `peaks` are
/// dB values as the provider returns them; rows without a value are drawn empty.
int meter_stripe_rects(const metal_meter_stream_descriptor_t& d, const std::vector<float>& levels,
                       const std::vector<float>& peaks, float scale, std::vector<meter_rect_t>& out);

/// Appends the six vertex positions (x, y pixels; two triangles) of `r`.
void meter_append_rect_positions(const meter_rect_t& r, std::vector<float>& xy);

// Glyph indices in the atlas: '0'-'9' 0-9, '.' 10, '+' 11, '-' 12, "-Inf" 13.
constexpr int c_meter_glyph_count = 14;
constexpr int c_meter_glyph_minus_inf = 13;
constexpr int c_meter_max_glyphs_per_text = 5;

// The peak-hold text of one channel row.
struct meter_text_run_t {
  int channel = 0;
  int glyph_count = 0;
  std::array<uint8_t, c_meter_max_glyphs_per_text> glyphs{};
  meter_rgba_t colour{};
};

/// The glyphs of a peak value: "-Inf" at or below -72 dB, else "%+#05.1f". Returns the count.
int meter_peak_glyphs(float peak_db, std::array<uint8_t, c_meter_max_glyphs_per_text>& glyphs);

/// The text colour of a peak value: over, warning or normal.
uint32_t meter_text_colour(const metal_meter_stream_descriptor_t& d, float peak_db);

/// Appends one text run per channel row that has a peak value.
void meter_text_runs(const metal_meter_stream_descriptor_t& d, const std::vector<float>& peaks,
                     std::vector<meter_text_run_t>& out);

// Where each glyph sits in the single-channel atlas built for a scale factor: 13 cells of
// ceil(8 s) pixels, then the "-Inf" cell of ceil(32 s), all ceil(16 s) high.
struct meter_atlas_layout_t {
  int cell_px = 0;
  int wide_cell_px = 0;
  int width_px = 0;
  int height_px = 0;

  static meter_atlas_layout_t for_scale(float scale);
  int cell_x(int glyph) const { return glyph * cell_px; }
  int cell_width(int glyph) const { return glyph == c_meter_glyph_minus_inf ? wide_cell_px : cell_px; }
};

// One text vertex as the text program reads it: 32 bytes.
struct meter_text_vertex_t {
  float x = 0, y = 0;  // pixels, top-left origin
  float u = 0, v = 0;  // atlas coordinates, v = 0 at the glyph's top row
  meter_rgba_t colour{};
};
static_assert(sizeof(meter_text_vertex_t) == 32);

/// Appends six vertices per glyph of every run of `d` (quads of the glyph's cell width and
/// 16 points high, character k at text x + 6 k, top 3 points above the row).
void meter_text_vertices(const metal_meter_stream_descriptor_t& d, const std::vector<meter_text_run_t>& runs,
                         float scale, const meter_atlas_layout_t& atlas, std::vector<meter_text_vertex_t>& out);
