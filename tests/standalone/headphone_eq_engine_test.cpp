// The headphones' compensation in the live engine: applied to the rendered pair, kept in the
// settings file, and a file that cannot be used reported without losing the user's choice.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

constexpr int64_t c_render_delay = 1024;  // the render bridge's cushion at 512 frames

class headphone_eq_engine_test : public engine_test {
 protected:
  std::string eq_file(const std::string& name, const std::string& text) {
    const std::string path = home_->dir().file(name);
    std::ofstream(path) << text;
    return path;
  }
  void restart() {
    engine.reset();
    queue.run_pending();
    gui.take();
    make_engine();
  }
  // The stand-in mixer's left ear at frame t: 66 plus twelve times input channel 0.
  static float plain_left(int64_t t) { return 66.0f + 12.0f * input(0, t - c_render_delay); }
};

TEST_F(headphone_eq_engine_test, the_preamp_scales_what_the_render_device_plays) {
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  make_engine();
  std::string error;
  ASSERT_TRUE(engine->set_headphone_eq_file(eq_file("half.txt", "Preamp: -6.0206 dB\n"), &error)) << error;
  EXPECT_NEAR(engine->headphone_eq_preamp_db(), -6.0206, 1e-9);
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  const auto left = run({in, out}, out, 0, 8);
  for (int64_t t = c_render_delay; t < static_cast<int64_t>(left.size()); t += 97) {
    ASSERT_NEAR(left[static_cast<size_t>(t)], 0.5f * plain_left(t), 1e-3) << t;
  }
}

TEST_F(headphone_eq_engine_test, the_choice_survives_a_restart_and_a_bad_file_is_reported_but_kept) {
  add(device("In", {12}, {}));
  make_engine();
  const std::string good = eq_file("phones.txt", "Preamp: -3 dB\nFilter 1: ON PK Fc 1000 Hz Gain 2 dB Q 1\n");
  std::string error;
  ASSERT_TRUE(engine->set_headphone_eq_file(good, &error)) << error;
  engine->set_headphone_eq_on(false);
  restart();
  EXPECT_EQ(engine->headphone_eq_file(), good);
  EXPECT_FALSE(engine->headphone_eq_on());
  EXPECT_DOUBLE_EQ(engine->headphone_eq_preamp_db(), -3.0);

  // The file is spoilt while the application is closed: the start says so, naming the line,
  // and the choice stays in the settings for when the file is mended.
  eq_file("phones.txt", "Preamp: -3 dB\nFilter 1: ON PK Fc banana Hz Gain 2 dB Q 1\n");
  restart();
  ASSERT_EQ(engine->settings_warnings().size(), 1u);
  EXPECT_NE(engine->settings_warnings()[0].find("line 2"), std::string::npos) << engine->settings_warnings()[0];
  EXPECT_EQ(engine->headphone_eq_file(), good);
  restart();
  EXPECT_EQ(engine->headphone_eq_file(), good);

  EXPECT_FALSE(engine->set_headphone_eq_file(home_->dir().file("missing.txt"), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace standalone_test
