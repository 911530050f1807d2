// Meter frames drawn off-screen with Mesa (no display): scale-factor changes and clipping.
#include <gtest/gtest.h>

#include <vector>

#include "meters/meter_view.h"
#include "meters/offscreen_gl.h"

namespace {

struct level_provider_t final : metal_meter_data_provider_it {
  void metal_load_meters(std::vector<float>& out, int which, bool) override {
    if (which == 0) out = {-30.0f};
    if (which == 1) out = {-72.0f, -72.0f};
  }
};

// Within the bars' columns (the peak texts start at 305 points).
int last_drawn_column(const std::vector<uint8_t>& frame, int width, int y) {
  int last = -1;
  const int bars_end = width > 430 ? 600 : 300;
  for (int x = 0; x < bars_end; ++x) {
    if (frame[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4 + 3] > 0) last = x;
  }
  return last;
}

TEST(meters_offscreen, scale_change_rebuilds_atlas_once_and_scales_bars_and_scissor) {
  constexpr int w = 430, h = 296;
  meters_test::offscreen_gl_t gl(2 * w, 2 * h);
  if (!gl.ready()) GTEST_SKIP() << "no off-screen OpenGL 3.2 context";
  level_provider_t provider;
  meter_view_t view(w, h, metal_meter_stream_descriptors(12, 0, 0), &provider,
                    {metal_rendering_slot_stripes, metal_rendering_slot_text});
  ASSERT_TRUE(view.gl_realize());

  view.gl_render(w, h, 1.0f);
  view.gl_render(w, h, 1.0f);
  EXPECT_EQ(view.atlas_builds(), 1);
  auto frame = gl.read(w, h);
  EXPECT_EQ(last_drawn_column(frame, w, 6), 152) << "-30 dB: half of 284 points from x 11";

  view.gl_render(2 * w, 2 * h, 2.0f);  // moved to a screen of scale 2
  view.gl_render(2 * w, 2 * h, 2.0f);
  EXPECT_EQ(view.atlas_builds(), 2);
  frame = gl.read(2 * w, 2 * h);
  EXPECT_EQ(last_drawn_column(frame, 2 * w, 12), 305);

  view.set_clipping_rect(0, 0, 100, h);  // scissor: 200 pixels wide at scale 2
  view.gl_render(2 * w, 2 * h, 2.0f);
  frame = gl.read(2 * w, 2 * h);
  EXPECT_EQ(last_drawn_column(frame, 2 * w, 12), 199);

  view.gl_render(w, h, 1.0f);
  EXPECT_EQ(view.atlas_builds(), 3);
  frame = gl.read(w, h);
  EXPECT_EQ(last_drawn_column(frame, w, 6), 99) << "the scissor follows the scale";
  view.gl_unrealize();
}

}  // namespace
