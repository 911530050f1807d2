// Audio is right, not only flowing: a 12-channel bed played by a sim input device comes out
// of the render device exactly as the render core renders it offline (same profile, same
// block size), late by the render bridge's cushion.
#include <gtest/gtest.h>

#include "component/channel_layout.h"
#include "mixer/mixer_test_support.h"
#include "render/headless_processor.h"
#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

constexpr int c_block = 512;
constexpr int c_cycles = 48;

class render_correctness_test : public engine_test {
 protected:
  render_correctness_test() { use_fake_mixer_ = false; }
  void SetUp() override {
    engine_test::SetUp();
    mixer_test::use_config();
  }
};

TEST_F(render_correctness_test, live_render_equals_offline_render_shifted_by_the_cushion) {
  const auto in = add(device("Bed", {12}, {}));
  const auto out = add(device("Phones", {}, {2}));
  make_engine();
  ASSERT_TRUE(engine->has_mixer());
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  std::vector<float> live_left, live_right;
  for (int i = 0; i < c_cycles; ++i) {
    sim->step(in, 1);
    sim->step(out, 1);
    const auto l = output_channel(out, 0), r = output_channel(out, 1);
    live_left.insert(live_left.end(), l.begin(), l.end());
    live_right.insert(live_right.end(), r.begin(), r.end());
  }

  // Offline: the mixer sees the bed as it arrives; the rendered stereo waits in the render
  // bridge's cushion.
  const int64_t render_cushion = engine->render_bridge_cushion();
  ASSERT_EQ(render_cushion, 1024);
  headless_processor_t offline;
  offline.prepare(48000, c_block, 12, au::layout_tag_atmos_7_1_4, engine->rendering_profile());
  std::vector<float> off_left, off_right;
  std::vector<std::vector<float>> bed(12, std::vector<float>(c_block));
  std::vector<const float*> ptrs(12);
  std::vector<float> l(c_block), r(c_block);
  for (int b = 0; b < c_cycles; ++b) {
    for (uint32_t c = 0; c < 12; ++c) {
      for (int i = 0; i < c_block; ++i) bed[c][static_cast<size_t>(i)] = input(c, b * c_block + i);
      ptrs[c] = bed[c].data();
    }
    ASSERT_EQ(offline.process(ptrs.data(), l.data(), r.data(), c_block), au::no_err);
    off_left.insert(off_left.end(), l.begin(), l.end());
    off_right.insert(off_right.end(), r.begin(), r.end());
  }

  float peak = 0;
  for (int64_t t = 0; t < static_cast<int64_t>(live_left.size()); ++t) {
    const size_t i = static_cast<size_t>(t);
    const float want_l = t < render_cushion ? 0.0f : off_left[static_cast<size_t>(t - render_cushion)];
    const float want_r = t < render_cushion ? 0.0f : off_right[static_cast<size_t>(t - render_cushion)];
    ASSERT_NEAR(live_left[i], want_l, 1e-5) << "frame " << t;
    ASSERT_NEAR(live_right[i], want_r, 1e-5) << "frame " << t;
    peak = std::max(peak, std::abs(want_l));
  }
  EXPECT_GT(peak, 0.1f) << "the bed must reach the ears";
}

}  // namespace
}  // namespace standalone_test
