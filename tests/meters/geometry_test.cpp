// Bars, peak markers and peak-hold texts laid out without a GPU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meters/glyph_atlas.h"
#include "meters/meter_geometry.h"

namespace {

constexpr uint32_t c_white = 0xffffffffu, c_red = 0xff0000ffu, c_yellow = 0xfffb50ffu, c_green = 0xc2eb65ffu;

// Compares each edge of the rectangle within 1e-3 and the colour after the same meter_colour
// conversion the geometry uses, so a table row can give the colour as a packed RRGGBBAA word;
// `what` labels every failure with the case it came from.
void expect_rect(const meter_rect_t& r, float x0, float y0, float x1, float y1, uint32_t colour, const std::string& what) {
  EXPECT_NEAR(r.x0, x0, 1e-3) << what;
  EXPECT_NEAR(r.y0, y0, 1e-3) << what;
  EXPECT_NEAR(r.x1, x1, 1e-3) << what;
  EXPECT_NEAR(r.y1, y1, 1e-3) << what;
  EXPECT_EQ(r.colour, meter_colour(colour)) << what;
}

// Starts from stream 0 of a 2-channel layout, so it keeps 2 channels, then swaps in a small
// vertical geometry: bars 100 points long from y 20 down to y 120, 4 thick, 8 apart, over a -60 to
// 0 dB range. A bar fills from y 120 upward, so -30 dB covers y 70 to 120, and row 1 sits at x 10
// + 8 = 18.
metal_meter_stream_descriptor_t vertical_descriptor() {
  metal_meter_stream_descriptor_t d = metal_meter_stream_descriptors(2, 0, 0)[0];
  d.vertical = true;
  d.bar_x = 10;
  d.bar_y = 20;
  d.length = 100;
  d.thickness = 4;
  d.spacing = 8;
  d.min_db = -60;
  d.max_db = 0;
  d.text_x = 5;
  d.text_y = 130;
  return d;
}

// Arguments 12, 18 and 40 give the channel count and an x and y offset. The offset is added to
// every position: bar_x 29 = 18 + 11, bar_y 43 = 40 + 3 and text_x 323 = 18 + 305. The post stream
// always has 2 channels and starts below the pre stream's 12 rows of 12 points plus 118.
TEST(meter_descriptors, layouts_every_ui_uses) {
  const auto d = metal_meter_stream_descriptors(12, 18, 40);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].stream, 0u);
  EXPECT_EQ(d[0].channels, 12);
  EXPECT_FLOAT_EQ(d[0].bar_x, 29);
  EXPECT_FLOAT_EQ(d[0].bar_y, 43);
  EXPECT_FLOAT_EQ(d[0].text_x, 323);
  EXPECT_FLOAT_EQ(d[0].text_y, 40);
  EXPECT_FLOAT_EQ(d[0].length, 284);
  EXPECT_EQ(d[1].stream, 1u);
  EXPECT_EQ(d[1].channels, 2);
  EXPECT_EQ(d[1].bar_colour, c_green);
  EXPECT_EQ(d[1].text_warning_colour, c_yellow);
  EXPECT_FLOAT_EQ(d[1].bar_x, 18);
  EXPECT_FLOAT_EQ(d[1].bar_y, 12 * 12 + 118 + 40);
  EXPECT_FLOAT_EQ(d[1].text_x, 413);
  EXPECT_FLOAT_EQ(d[1].length, 382);
  // Packed colours are read as RRGGBBAA, so the low byte is alpha: 0x80 becomes 128 / 255.
  EXPECT_EQ(meter_colour(0xc2eb6580u), (meter_rgba_t{0xc2 / 255.0f, 0xeb / 255.0f, 0x65 / 255.0f, 0x80 / 255.0f}));
}

// With no offset, the pre stream's bars run from x 11 across 284 points and cover -72 to +12 dB,
// which is 84 dB. Each row is 6 points thick and sits 12 below the one before it. -30 dB is 42 /
// 84 of the length, which gives 142 points and ends at 153. Levels above 0 dB turn red, and rows
// past the end of the level list stay zero width.
TEST(meter_stripes, bars_by_level_table) {
  struct bar_case {
    const char* name;
    metal_meter_stream_descriptor_t d;
    std::vector<float> levels;
    float scale;
    int row;
    float x0, y0, x1, y1;
    uint32_t colour;
  };
  const auto pre = metal_meter_stream_descriptors(12, 0, 0)[0];
  const auto post = metal_meter_stream_descriptors(12, 0, 0)[1];
  // The end of a bar at +12 dB, the top of the range: bar_x plus the whole length.
  const float full = 11 + 284;
  const bar_case cases[] = {
      {"half scale", pre, {-30}, 1, 0, 11, 3, 11 + 142, 9, c_white},
      {"0 dB is not over", pre, {-72, 0}, 1, 1, 11, 15, 11 + 284 * 72.0f / 84, 21, c_white},
      {"0.1 dB is over", pre, {0.1f}, 1, 0, 11, 3, 11 + 284 * 72.1f / 84, 9, c_red},
      {"+12 dB full and red", pre, {12}, 1, 0, 11, 3, full, 9, c_red},
      {"-72 dB empty", pre, {-72}, 1, 0, 11, 3, 11, 9, c_white},
      {"row without a value is empty", pre, {12, 12}, 1, 5, 11, 63, 11, 69, c_white},
      {"scale 2 doubles pixels", pre, {-72, -30}, 2, 1, 22, 30, 2 * (11 + 142), 42, c_white},
      {"post stream colour", post, {-30, -72}, 1, 0, 0, 12 * 12 + 118, 191, 12 * 12 + 124, c_green},
      {"vertical grows up", vertical_descriptor(), {-60, -30}, 1, 1, 18, 70, 22, 120, c_white},
      {"vertical over", vertical_descriptor(), {0.5f}, 1, 0, 10, 20, 14, 120, c_red},
  };
  // With no peak values, each row gives exactly one rectangle, so the list holds one per channel
  // whatever the number of levels.
  for (const auto& c : cases) {
    std::vector<meter_rect_t> rects;
    const int per = meter_stripe_rects(c.d, c.levels, {}, c.scale, rects);
    ASSERT_EQ(per, 1) << c.name;
    ASSERT_EQ(rects.size(), static_cast<size_t>(c.d.channels)) << c.name;
    expect_rect(rects[static_cast<size_t>(c.row)], c.x0, c.y0, c.x1, c.y1, c.colour, c.name);
  }
}

// Twelve rows but only two levels. Row 0 at +6 dB is red, row 1 at -12 dB has width, and rows 2 to
// 11 are still emitted as zero-width white bars, so the rectangle count always equals the channel
// count.
TEST(meter_stripes, twelve_rows_two_values_draws_ten_empty_bars) {
  const auto pre = metal_meter_stream_descriptors(12, 0, 0)[0];
  std::vector<meter_rect_t> rects;
  meter_stripe_rects(pre, {6, -12}, {}, 1, rects);
  ASSERT_EQ(rects.size(), 12u);
  EXPECT_EQ(rects[0].colour, meter_colour(c_red));
  EXPECT_GT(rects[1].x1, rects[1].x0);
  for (size_t j = 2; j < 12; ++j) {
    EXPECT_FLOAT_EQ(rects[j].x1, rects[j].x0) << j;
    EXPECT_EQ(rects[j].colour, meter_colour(c_white)) << j;
  }
  std::vector<float> xy;
  meter_append_rect_positions(rects[0], xy);
  // The positions are x, y pairs for six vertices. Vertex 0 is the top-left corner and vertex 4,
  // at floats 8 and 9, is the opposite corner.
  ASSERT_EQ(xy.size(), 12u);  // two triangles covering the rectangle
  EXPECT_EQ((std::vector<float>{xy[0], xy[1], xy[8], xy[9]}), (std::vector<float>{rects[0].x0, rects[0].y0, rects[0].x1, rects[0].y1}));
}

// With peak values, each row gives two rectangles, bar then marker, so the markers are at indices
// 1, 3 and 5. Each marker is centred on the peak's position: -30 dB falls at 11 + 142 = 153, so a
// 4-wide marker spans 151 to 155. A row with no peak value gets its marker at the bar's start, x
// 11.
TEST(meter_stripes, peak_marker_centred_on_the_peak) {
  auto pre = metal_meter_stream_descriptors(3, 0, 0)[0];
  pre.peak_marker_width = 4;
  std::vector<meter_rect_t> rects;
  ASSERT_EQ(meter_stripe_rects(pre, {-40, -40, -40}, {-30, 6}, 1, rects), 2);
  ASSERT_EQ(rects.size(), 6u);
  expect_rect(rects[1], 151, 3, 155, 9, c_white, "peak -30 dB");
  expect_rect(rects[3], 11 + 284 * 78.0f / 84 - 2, 15, 11 + 284 * 78.0f / 84 + 2, 21, c_red, "peak over 0 dB");
  expect_rect(rects[5], 9, 27, 13, 33, c_white, "no peak value: at the start");

  auto v = vertical_descriptor();
  v.peak_marker_width = 2;
  rects.clear();
  // Vertical markers run across the bar's thickness (x 10 to 14) and are centred along its length:
  // -30 dB is y 70 in that layout, so a width of 2 gives 69 to 71.
  meter_stripe_rects(v, {-60, -60}, {-30, -60}, 1, rects);
  expect_rect(rects[1], 10, 69, 14, 71, c_white, "vertical marker");
}

// Glyph indices as these cases show them: 0 to 9 are digits, 10 is the point, 11 is '+', 12 is '-'
// and 13 is the whole "-Inf". Values at -72 dB or below print as "-Inf"; all others as a sign, two
// digits, a point and one digit. The colour turns yellow from -6.0 dB inclusive and red only above
// 0 dB, so 0.0 stays yellow.
TEST(meter_text, peak_glyphs_and_colours_table) {
  struct text_case {
    float peak_db;
    std::vector<int> glyphs;
    uint32_t colour;
  };
  const text_case cases[] = {
      {-72, {13}, c_white},                 // "-Inf"
      {-90, {13}, c_white},                 // below the floor too
      {-71.9f, {12, 7, 1, 10, 9}, c_white}, // "-71.9"
      {-6.1f, {12, 0, 6, 10, 1}, c_white},  // below the warning threshold
      {-6.0f, {12, 0, 6, 10, 0}, c_yellow}, // at the warning threshold
      {0.0f, {11, 0, 0, 10, 0}, c_yellow},  // "+00.0"
      {0.1f, {11, 0, 0, 10, 1}, c_red},     // at the over threshold
      {12.0f, {11, 1, 2, 10, 0}, c_red},    // "+12.0"
  };
  const auto pre = metal_meter_stream_descriptors(1, 0, 0)[0];
  for (const auto& c : cases) {
    std::vector<meter_text_run_t> runs;
    meter_text_runs(pre, {c.peak_db}, runs);
    ASSERT_EQ(runs.size(), 1u) << c.peak_db;
    // Only the first glyph_count entries of the run are used; the rest are ignored.
    const std::vector<int> glyphs(runs[0].glyphs.begin(), runs[0].glyphs.begin() + runs[0].glyph_count);
    EXPECT_EQ(glyphs, c.glyphs) << c.peak_db;
    EXPECT_EQ(runs[0].colour, meter_colour(c.colour)) << c.peak_db;
  }
}

TEST(meter_text, quads_follow_rows_and_atlas_cells) {
  const auto pre = metal_meter_stream_descriptors(12, 0, 0)[0];
  std::vector<meter_text_run_t> runs;
  // Texts follow the values, not the rows: the ten rows with no value get no run.
  meter_text_runs(pre, {-72, -6.0f}, runs);  // 12 rows, 2 values: 2 texts
  ASSERT_EQ(runs.size(), 2u);
  const auto atlas = meter_atlas_layout_t::for_scale(1);
  // The scale-1 atlas is thirteen 8-pixel cells followed by one 32-pixel cell for "-Inf", so it is
  // 136 wide, and it is 16 pixels high.
  EXPECT_EQ(atlas.width_px, 13 * 8 + 32);
  EXPECT_EQ(atlas.height_px, 16);
  std::vector<meter_text_vertex_t> v;
  meter_text_vertices(pre, runs, 1, atlas, v);
  // Six vertices per glyph quad: one quad for "-Inf" plus five for "-06.0".
  ASSERT_EQ(v.size(), 6u * (1 + 5));
  // "-Inf" on row 0: one 32-point cell at (305, -3), the atlas's last cell.
  EXPECT_FLOAT_EQ(v[0].x, 305);
  EXPECT_FLOAT_EQ(v[0].y, -3);
  // The quad is the full cell size, 32 by 16, so the opposite corner is at (337, 13) and its u
  // reaches the atlas's right edge.
  EXPECT_FLOAT_EQ(v[4].x, 337);
  EXPECT_FLOAT_EQ(v[4].y, 13);
  EXPECT_FLOAT_EQ(v[0].u, 104.0f / 136);
  EXPECT_FLOAT_EQ(v[4].u, 1.0f);
  // Row 1, third character ('6'): left at 305 + 12, top at 12 - 3; cell 6 of the atlas.
  const meter_text_vertex_t& six = v[6 + 2 * 6];
  // Characters step 6 points apart, so the third one starts 12 points in. Rows step by the
  // 12-point row spacing and begin 3 points above the row's text_y.
  EXPECT_FLOAT_EQ(six.x, 317);
  EXPECT_FLOAT_EQ(six.y, 9);
  // u is the cell's left pixel over the atlas width: cell 6 starts at 6 x 8 = 48.
  EXPECT_FLOAT_EQ(six.u, 48.0f / 136);
  EXPECT_EQ(six.colour, meter_colour(c_yellow));

  const auto atlas2 = meter_atlas_layout_t::for_scale(2);
  EXPECT_EQ(atlas2.width_px, 13 * 16 + 64);
  EXPECT_EQ(atlas2.height_px, 32);
  v.clear();
  meter_text_vertices(pre, runs, 2, atlas2, v);
  // At scale 2 every point doubles: 305 becomes 610, and row 1's top at 9 becomes 18.
  EXPECT_FLOAT_EQ(v[6].x, 610);
  EXPECT_FLOAT_EQ(v[6].y, 18);

  auto vertical = vertical_descriptor();
  runs.clear();
  meter_text_runs(vertical, {-72, -20}, runs);
  v.clear();
  meter_text_vertices(vertical, runs, 1, atlas, v);
  EXPECT_FLOAT_EQ(v[6].x, 5 + 8);   // row 1 shifted right by the spacing
  // Vertical layout: text_y 130 less 3 points.
  EXPECT_FLOAT_EQ(v[6].y, 127);
}

// The atlas is one byte of coverage per pixel. A cell counts as holding a glyph when it has at
// least one pixel above 127, and this is checked for every cell at both scales.
TEST(meter_glyph_atlas, every_cell_holds_a_glyph_at_both_scales) {
  for (const float scale : {1.0f, 2.0f}) {
    meter_glyph_atlas_t atlas;
    std::string error;
    ASSERT_TRUE(meter_build_glyph_atlas(scale, atlas, error)) << error;
    ASSERT_EQ(atlas.pixels.size(), static_cast<size_t>(atlas.layout.width_px * atlas.layout.height_px));
    std::vector<int> ink(c_meter_glyph_count, 0);
    for (int g = 0; g < c_meter_glyph_count; ++g) {
      for (int y = 0; y < atlas.layout.height_px; ++y) {
        for (int x = atlas.layout.cell_x(g); x < atlas.layout.cell_x(g) + atlas.layout.cell_width(g); ++x) {
          ink[static_cast<size_t>(g)] += atlas.pixels[static_cast<size_t>(y * atlas.layout.width_px + x)] > 127;
        }
      }
      EXPECT_GT(ink[static_cast<size_t>(g)], 0) << "glyph " << g << " at scale " << scale;
    }
    // Compares the wide "-Inf" cell with the lone '-' cell, which shows the last cell holds the
    // whole word rather than a single sign.
    EXPECT_GT(ink[13], 2 * ink[12]) << "\"-Inf\" holds more than \"-\"";
  }
}

}  // namespace
