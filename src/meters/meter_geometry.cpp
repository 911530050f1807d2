/*
 * Turns a meter stream descriptor and the dB values a provider returned into pixel geometry: bar
 * and peak-marker rectangles, their triangle positions, and peak-hold texts as glyph quads that
 * sample a scaled atlas. Bars map dB linearly between the descriptor's min_db and max_db and take
 * their over colour above 0 dB. Texts take their colour from the descriptor's warning and over
 * thresholds instead. Text is built in two steps, meter_text_runs then meter_text_vertices. The
 * second step needs the meter_atlas_layout_t that for_scale built for the same scale factor the
 * text is drawn at.
 */
#include "meters/meter_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Linear position of db between min_db and max_db, clamped to [0, 1]; an empty or inverted range
// gives 0. With min -60 and max 6, -27 dB gives 33 / 66 = 0.5.
float fraction(const metal_meter_stream_descriptor_t& d, float db) {
  const float range = d.max_db - d.min_db;
  if (range <= 0.0f) return 0.0f;
  return std::clamp((db - d.min_db) / range, 0.0f, 1.0f);
}

// Switches to the over colour strictly above 0 dB, whatever the descriptor's text thresholds are.
meter_rgba_t bar_colour(const metal_meter_stream_descriptor_t& d, float db) {
  return meter_colour(db > 0.0f ? d.bar_over_colour : d.bar_colour);
}

meter_rect_t scaled(float x0, float y0, float x1, float y1, meter_rgba_t colour, float scale) {
  return {x0 * scale, y0 * scale, x1 * scale, y1 * scale, colour};
}

// The rectangle from the bar's start to fraction f, or (marker) of width w centred on f.
meter_rect_t bar_rect(const metal_meter_stream_descriptor_t& d, int row, float f, float marker_w,
                      meter_rgba_t colour, float scale) {
  // Offset across the bars: each row moves by spacing, downwards for horizontal bars and
  // rightwards for vertical ones.
  const float across = (d.vertical ? d.bar_x : d.bar_y) + static_cast<float>(row) * d.spacing;
  if (!d.vertical) {
    const float end = d.bar_x + f * d.length;
    const float x0 = marker_w > 0 ? end - marker_w / 2 : d.bar_x;
    const float x1 = marker_w > 0 ? end + marker_w / 2 : end;
    return scaled(x0, across, x1, across + d.thickness, colour, scale);
  }
  // Vertical bars grow up from the bottom edge bar_y + length. With bar_y 10, length 100 and f
  // 0.25 the top is 85, so the bar spans 85 to 110, and a 4-point marker spans 83 to 87.
  const float top = d.bar_y + d.length * (1.0f - f);
  const float y0 = marker_w > 0 ? top - marker_w / 2 : top;
  const float y1 = marker_w > 0 ? top + marker_w / 2 : d.bar_y + d.length;
  return scaled(across, y0, across + d.thickness, y1, colour, scale);
}

// Any character other than a digit, '.' or '+' maps to the '-' glyph.
int glyph_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '.') return 10;
  if (c == '+') return 11;
  return 12;  // '-'
}

}  // namespace

int meter_stripe_rects(const metal_meter_stream_descriptor_t& d, const std::vector<float>& levels,
                       const std::vector<float>& peaks, float scale, std::vector<meter_rect_t>& out) {
  const bool markers = d.peak_marker_width > 0.0f;
  // Rows past the end of levels are drawn as empty bars in the normal colour; levels beyond
  // channels are ignored.
  const int with_values = std::min(static_cast<int>(levels.size()), d.channels);
  for (int j = 0; j < d.channels; ++j) {
    const float level = j < with_values ? levels[static_cast<size_t>(j)] : d.min_db;
    const float f = j < with_values ? fraction(d, level) : 0.0f;
    const meter_rgba_t colour = j < with_values ? bar_colour(d, level) : meter_colour(d.bar_colour);
    // For each channel the bar comes before its marker; the stripe slot relies on that order to
    // pick the bar and marker colours.
    out.push_back(bar_rect(d, j, f, 0.0f, colour, scale));
    if (!markers) continue;
    const bool has_peak = j < static_cast<int>(peaks.size());
    const float peak = has_peak ? peaks[static_cast<size_t>(j)] : d.min_db;
    const meter_rgba_t peak_colour = has_peak ? bar_colour(d, peak) : meter_colour(d.bar_colour);
    out.push_back(bar_rect(d, j, has_peak ? fraction(d, peak) : 0.0f, d.peak_marker_width, peak_colour, scale));
  }
  return markers ? 2 : 1;
}

void meter_append_rect_positions(const meter_rect_t& r, std::vector<float>& xy) {
  const float v[12] = {r.x0, r.y0, r.x1, r.y0, r.x0, r.y1, r.x1, r.y0, r.x1, r.y1, r.x0, r.y1};
  xy.insert(xy.end(), std::begin(v), std::end(v));
}

int meter_peak_glyphs(float peak_db, std::array<uint8_t, c_meter_max_glyphs_per_text>& glyphs) {
  // The comparison is negated so that NaN also shows "-Inf".
  if (!(peak_db > -72.0f)) {
    glyphs[0] = c_meter_glyph_minus_inf;
    return 1;
  }
  char text[16];
  // The sign is always printed and the text is zero-padded to width 5: -3.5 gives "-03.5" and 12
  // gives "+12.0". At 100 dB or more the text has six characters and is cut to its first five; a
  // negative return from snprintf gives no glyphs.
  const int n = std::snprintf(text, sizeof text, "%+#05.1f", static_cast<double>(peak_db));
  const int count = std::clamp(n, 0, c_meter_max_glyphs_per_text);
  for (int k = 0; k < count; ++k) glyphs[static_cast<size_t>(k)] = static_cast<uint8_t>(glyph_of(text[k]));
  return count;
}

uint32_t meter_text_colour(const metal_meter_stream_descriptor_t& d, float peak_db) {
  // Over is tested first, so a value that reaches both thresholds gets the over colour; both
  // comparisons include equality.
  if (peak_db >= d.over_threshold_db) return d.text_over_colour;
  if (peak_db >= d.warning_threshold_db) return d.text_warning_colour;
  return d.text_colour;
}

void meter_text_runs(const metal_meter_stream_descriptor_t& d, const std::vector<float>& peaks,
                     std::vector<meter_text_run_t>& out) {
  // Only rows with a peak value get a run, so fewer peaks than channels leaves the later rows
  // without text.
  const int n = std::min(static_cast<int>(peaks.size()), d.channels);
  for (int j = 0; j < n; ++j) {
    const float peak = peaks[static_cast<size_t>(j)];
    meter_text_run_t run;
    run.channel = j;
    run.glyph_count = meter_peak_glyphs(peak, run.glyphs);
    run.colour = meter_colour(meter_text_colour(d, peak));
    out.push_back(run);
  }
}

meter_atlas_layout_t meter_atlas_layout_t::for_scale(float scale) {
  meter_atlas_layout_t a;
  // With scale 1.5: 12-pixel cells, a 48-pixel wide cell, 13 x 12 + 48 = 204 pixels wide and 24
  // high.
  a.cell_px = static_cast<int>(std::ceil(8.0f * scale));
  a.wide_cell_px = static_cast<int>(std::ceil(32.0f * scale));
  a.width_px = 13 * a.cell_px + a.wide_cell_px;
  a.height_px = static_cast<int>(std::ceil(16.0f * scale));
  return a;
}

void meter_text_vertices(const metal_meter_stream_descriptor_t& d, const std::vector<meter_text_run_t>& runs,
                         float scale, const meter_atlas_layout_t& atlas, std::vector<meter_text_vertex_t>& out) {
  // At least 1, so a layout that was never built divides by 1 rather than 0.
  const float atlas_w = static_cast<float>(std::max(atlas.width_px, 1));
  for (const auto& run : runs) {
    const float row = static_cast<float>(run.channel) * d.spacing;
    // Rows step right for vertical meters and down for horizontal ones, as the bars do.
    const float x = d.text_x + (d.vertical ? row : 0.0f);
    const float y = d.text_y + (d.vertical ? 0.0f : row);
    for (int k = 0; k < run.glyph_count; ++k) {
      const int glyph = run.glyphs[static_cast<size_t>(k)];
      const float width_pt = glyph == c_meter_glyph_minus_inf ? 32.0f : 8.0f;
      // Characters advance 6 points while cells are 8 wide, so neighbouring quads overlap by 2
      // points; the top sits 3 points above text_y.
      const float x0 = (x + 6.0f * static_cast<float>(k)) * scale, x1 = x0 + width_pt * scale;
      const float y0 = (y - 3.0f) * scale, y1 = y0 + 16.0f * scale;
      const float u0 = static_cast<float>(atlas.cell_x(glyph)) / atlas_w;
      const float u1 = static_cast<float>(atlas.cell_x(glyph) + atlas.cell_width(glyph)) / atlas_w;
      const meter_text_vertex_t tl{x0, y0, u0, 0, run.colour}, tr{x1, y0, u1, 0, run.colour};
      const meter_text_vertex_t bl{x0, y1, u0, 1, run.colour}, br{x1, y1, u1, 1, run.colour};
      // Two triangles per glyph, in the same corner order as meter_append_rect_positions.
      const meter_text_vertex_t quad[6] = {tl, tr, bl, tr, br, bl};
      out.insert(out.end(), std::begin(quad), std::end(quad));
    }
  }
}
