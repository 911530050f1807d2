// Meter frames drawn off-screen with Mesa (no display): scale-factor changes and clipping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meters/gl_program.h"
#include "meters/meter_view.h"
#include "meters/offscreen_gl.h"
#include "meters/waveform_feed.h"

namespace {

// One value for stream 0 and two at the -72 dB floor for stream 1, so only row 0 of the pre stream
// shows a bar.
struct level_provider_t final : metal_meter_data_provider_it {
  void metal_load_meters(std::vector<float>& out, int which, bool) override {
    if (which == 0) out = {-30.0f};
    if (which == 1) out = {-72.0f, -72.0f};
  }
};

// Within the bars' columns (the peak texts start at 305 points).
int last_drawn_column(const std::vector<uint8_t>& frame, int width, int y) {
  int last = -1;
  // The bars end before 300 pixels at scale 1 and before 600 at scale 2, which keeps the peak
  // texts out of the count.
  const int bars_end = width > 430 ? 600 : 300;
  for (int x = 0; x < bars_end; ++x) {
    if (frame[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4 + 3] > 0) last = x;
  }
  return last;
}

TEST(meters_offscreen, scale_change_rebuilds_atlas_once_and_scales_bars_and_scissor) {
  constexpr int w = 430, h = 296;
  // Sized for the scale-2 frame so every render in the test fits; smaller viewports draw into its
  // bottom-left corner.
  meters_test::offscreen_gl_t gl(2 * w, 2 * h);
  if (!gl.ready()) GTEST_SKIP() << "no off-screen OpenGL 3.2 context";
  level_provider_t provider;
  meter_view_t view(w, h, metal_meter_stream_descriptors(12, 0, 0), &provider,
                    {metal_rendering_slot_stripes, metal_rendering_slot_text});
  ASSERT_TRUE(view.gl_realize());

  view.gl_render(w, h, 1.0f);
  // A second render at the same scale reuses the atlas.
  view.gl_render(w, h, 1.0f);
  EXPECT_EQ(view.atlas_builds(), 1);
  auto frame = gl.read(w, h);
  EXPECT_EQ(last_drawn_column(frame, w, 6), 152) << "-30 dB: half of 284 points from x 11";

  // A new scale means one new atlas, however many frames follow.
  view.gl_render(2 * w, 2 * h, 2.0f);  // moved to a screen of scale 2
  view.gl_render(2 * w, 2 * h, 2.0f);
  EXPECT_EQ(view.atlas_builds(), 2);
  frame = gl.read(2 * w, 2 * h);
  // y 12 is row 0 at scale 2 (points 3 to 9 become pixels 6 to 18). The bar ends at 2 x 153 = 306,
  // so the last pixel is 305.
  EXPECT_EQ(last_drawn_column(frame, 2 * w, 12), 305);

  // The clipping rectangle is in points: 100 points wide becomes a 200-pixel scissor at scale 2,
  // so the last pixel drawn is 199.
  view.set_clipping_rect(0, 0, 100, h);  // scissor: 200 pixels wide at scale 2
  view.gl_render(2 * w, 2 * h, 2.0f);
  frame = gl.read(2 * w, 2 * h);
  EXPECT_EQ(last_drawn_column(frame, 2 * w, 12), 199);

  view.gl_render(w, h, 1.0f);
  // Going back to scale 1 builds a third atlas, so atlases are rebuilt on each change rather than
  // kept per scale.
  EXPECT_EQ(view.atlas_builds(), 3);
  frame = gl.read(w, h);
  EXPECT_EQ(last_drawn_column(frame, w, 6), 99) << "the scissor follows the scale";
  view.gl_unrealize();
}

// Still levels and a waveform that gets no new pixels: nothing to draw. A plug-in editor gets
// its pixels 30 times a second, so its frames follow them rather than the display's rate.
TEST(meters_offscreen, a_waveform_asks_for_frames_only_when_new_pixels_arrive) {
  // 500 pixels high; the descriptors are placed 204 points down, and the waveform lanes use the
  // area above them.
  constexpr int w = 480, h = 12 * 12 + 356;
  meters_test::offscreen_gl_t gl(w, h);
  if (!gl.ready()) GTEST_SKIP() << "no off-screen OpenGL 3.2 context";
  level_provider_t provider;
  meter_view_t view(w, h, metal_meter_stream_descriptors(12, 0, 204), &provider,
                    {metal_rendering_slot_stripes, metal_rendering_slot_waveform});
  view.set_waveform_descriptor(cs_waveform_descriptor);
  auto feed = view.waveform_feed();
  feed->reset(12, 48000);
  // The feed is ready before the view is realised, so the first frame already sees its lanes.
  feed->pre_heat(512);
  ASSERT_TRUE(view.gl_realize());
  ASSERT_TRUE(view.frame_needed()) << "the first frame";
  view.gl_render(w, h, 1.0f);
  EXPECT_FALSE(view.frame_needed()) << "no audio yet, levels still";

  const std::vector<float> block(512, 0.5f);
  // All 12 channels read the same constant block.
  std::vector<const float*> channels(12, block.data());
  for (int i = 0; i < 3; ++i) feed->process_waveform(channels.data(), 12, 512);  // 32 ms: about three pixels
  EXPECT_TRUE(view.frame_needed());
  view.gl_render(w, h, 1.0f);
  // Drawing the pending pixels clears the need; the next frame waits for more audio or a level
  // change.
  EXPECT_FALSE(view.frame_needed()) << "those pixels are drawn";
  view.gl_unrealize();
}

}  // namespace

namespace {

TEST(meters_offscreen, program_errors_come_back_with_the_compiler_log) {
  meters_test::offscreen_gl_t gl(16, 16);
  if (!gl.ready()) GTEST_SKIP() << "no off-screen OpenGL 3.2 context";
  std::string error;
  // Checks that the current context can run the meters before any program is built.
  EXPECT_TRUE(meter_gl_context_usable(error)) << error;
  const char* good_vs = "#version 150\nvoid main() { gl_Position = vec4(0.0); }\n";
  const char* good_fs = "#version 150\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
  const GLuint program = meter_gl_build_program(good_vs, good_fs, error);
  EXPECT_NE(program, 0u) << error;
  // A good pair links to a nonzero program, which is deleted here because nothing uses it.
  glDeleteProgram(program);

  // A failed build returns 0 and sets error to the failing stage's name followed by the compiler
  // log.
  EXPECT_EQ(meter_gl_build_program("#version 150\nvoid main() { undefined_call(); }\n", good_fs, error), 0u);
  EXPECT_NE(error.find("vertex shader: "), std::string::npos) << error;
  EXPECT_GT(error.size(), std::string("vertex shader: ").size()) << "the compiler's log follows";
  // Assigning a plain int to a vec4 is a GLSL type error, so this time the fragment stage fails.
  EXPECT_EQ(meter_gl_build_program(good_vs, "#version 150\nout vec4 c;\nvoid main() { c = 1; }\n", error), 0u);
  EXPECT_NE(error.find("fragment shader: "), std::string::npos) << error;
}

}  // namespace
