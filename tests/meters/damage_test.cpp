// Which parts of a meter frame a host must copy: per-stream boxes joined with the last frame's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "meters/meter_damage.h"
#include "meters/meter_view.h"
#include "meters/offscreen_gl.h"
#include "meters/waveform_feed.h"

// gtest calls this to print rects when an EXPECT_EQ on them fails.
void PrintTo(const meter_pixel_rect_t& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << "}";
}

namespace {

struct box_t {
  float x0, y0, x1, y1;
};
// x1 below x0 and y1 below y0; in the table such a box adds no damage of its own.
constexpr box_t c_none{0, 0, -1, -1};

// before and now are the boxes drawn in two frames in a row; everything goes to the second
// end_frame; expected rects are x, y, width, height.
struct damage_case_t {
  const char* name;
  std::vector<box_t> before, now;
  bool everything;
  std::vector<meter_pixel_rect_t> expected;
};

// Each box widens by one pixel on every side and rounds outward: 10.5 to 20.5 becomes 9 to 22,
// width 13. Boxes are joined and cut to 100 by 50.
TEST(meter_damage, boxes_of_both_frames_table) {
  const std::vector<damage_case_t> cases = {
      {"size or streams changed: the whole drawable", {{10, 10, 20, 20}}, {{10, 10, 20, 20}}, true, {{0, 0, 100, 50}}},
      {"a bar that shrank: its longer extent of the frame before",
       {{10, 10, 60, 20}},
       {{10, 10, 30, 20}},
       false,
       {{9, 9, 52, 12}}},
      {"a stream that drew nothing now: where it was", {{10, 10, 20, 20}, {40, 5, 50, 8}}, {c_none, {40, 5, 50, 8}}, false,
       {{9, 9, 12, 12}, {39, 4, 12, 5}}},
      {"nothing drawn in either frame: nothing to copy", {c_none}, {c_none}, false, {}},
      {"overlapping boxes become one", {{10, 10, 30, 20}, {25, 15, 40, 30}}, {{10, 10, 30, 20}, {25, 15, 40, 30}}, false,
       {{9, 9, 32, 22}}},
      {"cut to the drawable", {{-20, 40, 20, 80}}, {{-20, 40, 20, 80}}, false, {{0, 39, 21, 11}}},
      {"a new stream: the whole drawable", {{10, 10, 20, 20}}, {{10, 10, 20, 20}, {30, 30, 40, 40}}, false,
       {{0, 0, 100, 50}}},
      {"fractional bounds widen to whole pixels", {{10.5f, 10.2f, 20.5f, 19.8f}}, {{10.5f, 10.2f, 20.5f, 19.8f}}, false,
       {{9, 9, 13, 12}}},
  };
  for (const auto& c : cases) {
    meter_damage_t damage;
    damage.begin_frame();
    for (const auto& b : c.before) damage.add_drawn_bounds(b.x0, b.y0, b.x1, b.y1);
    // The first frame ends without everything set, so only its boxes carry over into the second
    // frame's damage.
    damage.end_frame(false, 100, 50);
    damage.begin_frame();
    for (const auto& b : c.now) damage.add_drawn_bounds(b.x0, b.y0, b.x1, b.y1);
    damage.end_frame(c.everything, 100, 50);
    EXPECT_EQ(damage.damage(), c.expected) << c.name;
  }
}

// Levels, peaks and their texts change every frame; the waveform scrolls with audio that
// clips now and then.
struct moving_provider_t final : metal_meter_data_provider_it {
  int frame = 0;
  void metal_load_meters(std::vector<float>& out, int which, bool peaks) override {
    // which 0 gets 12 values and any other which gets 2.
    out.resize(which == 0 ? 12 : 2);
    for (size_t i = 0; i < out.size(); ++i) {
      // Values swing between -78 and -2, and peaks sit 3 above, so bars and texts change each
      // frame.
      out[i] = -40.0f + 38.0f * std::sin(0.7f * static_cast<float>(frame) + static_cast<float>(i)) + (peaks ? 3.0f : 0.0f);
    }
    if (frame % 5 == 0) out[0] = -100.0f;  // "-Inf" and an empty bar
  }
};

// A host that copies only the damage keeps the same picture as one that copies every frame.
TEST(meters_offscreen, copying_only_the_damage_keeps_the_whole_frame) {
  for (const int scale : {1, 2}) {
    // The view stays 480 by 500 in logical units, and the drawable is that times scale.
    const int w = 480 * scale, h = (12 * 12 + 356) * scale;
    meters_test::offscreen_gl_t gl(w, h);
    if (!gl.ready()) GTEST_SKIP() << "no off-screen OpenGL 3.2 context";
    moving_provider_t provider;
    meter_view_t view(480, 12 * 12 + 356, metal_meter_stream_descriptors(12, 0, 204), &provider,
                      {metal_rendering_slot_stripes, metal_rendering_slot_text, metal_rendering_slot_waveform});
    view.set_waveform_descriptor(cs_waveform_descriptor);
    auto feed = view.waveform_feed();
    feed->reset(12, 48000);
    feed->pre_heat(512);
    ASSERT_TRUE(view.gl_realize());
    std::vector<float> block(512);
    std::vector<const float*> channels(12, block.data());

    // Starts all zero and receives only the damaged rects, four bytes per pixel. Any changed pixel
    // outside the damage makes it differ from the full read below.
    std::vector<uint8_t> kept(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int frame = 0; frame < 40; ++frame) {
      provider.frame = frame;
      // Every seventh frame goes beyond 1.0. Otherwise amplitude grows slowly, for example 0.5 at
      // frame 10.
      const float amplitude = frame % 7 == 3 ? 1.6f : 0.3f + 0.02f * static_cast<float>(frame);
      // The phase runs on with frame * 512, so the waveform continues across blocks. All 12
      // channels point at this one block.
      for (size_t i = 0; i < block.size(); ++i) block[i] = amplitude * std::sin(0.05f * static_cast<float>(i + frame * 512));
      feed->process_waveform(channels.data(), 12, 512);
      view.frame_needed();
      view.gl_render(w, h, static_cast<float>(scale));
      for (const auto& rect : view.last_frame_damage()) gl.read_into(rect, h, kept.data(), w * 4);
      const auto whole = gl.read_native(w, h);
      ASSERT_EQ(std::memcmp(kept.data(), whole.data(), whole.size()), 0) << "scale " << scale << ", frame " << frame;
    }
    // After 40 frames the final frame's damage must still be fewer than 8 rects.
    EXPECT_LT(view.last_frame_damage().size(), 8u);
    view.gl_unrealize();
  }
}

}  // namespace
