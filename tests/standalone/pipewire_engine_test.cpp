// The engine on a real PipeWire session (private, started and stopped by the test): a
// 12-channel source fed by pw-play through pw-loopback, rendered to a stereo null sink; the
// graph's rate forced from outside; the render sink removed while running.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "component/testing/fake_spatial_mixer.h"
#include "standalone/pipewire_bed.h"

namespace standalone_test {
namespace {

using namespace std::chrono_literals;
using devices_test::pipewire_session_t;

// Each test gets an engine whose processor is already started in SetUp, on the session shared by
// the whole suite; the test picks the devices and starts playback itself.
class pipewire_engine_test : public pipewire_engine_fixture_t {
 protected:
  // Sixty seconds of tone at amplitude 0.2 per channel go into "bedin", so every check that needs
  // sound must finish while it plays.
  static void SetUpTestSuite() { session = start_tone_bed_session(60, 0.2); }
  void SetUp() override {
    au::testing::install_fake_spatial_mixer();  // renders the sum of its inputs: audio shows on the meters
    pipewire_engine_fixture_t::SetUp();
    // When the base SetUp failed (no session, or "bed" and "phones" never listed), no engine is
    // built and gtest skips the test body.
    if (HasFatalFailure()) return;
    engine = std::make_unique<standalone_processor_t>(adm, queue, link_names_t{session->dir().file("link.sock"),
                                                                                "/tavlin_standalone_pw_test"});
    engine->set_settings_path("");
    engine->start_processor(&gui);
  }
  void TearDown() override {
    pipewire_engine_fixture_t::TearDown();
    au::testing::uninstall_spatial_mixer();
  }
  // Meter 1 is the post-render meter; an empty result counts as -72 dB, otherwise the louder of
  // the first two (left and right) peaks.
  float post_peak_db() {
    std::vector<float> peaks;
    engine->metal_load_meters(peaks, 1, false);
    return peaks.empty() ? -72.0f : std::max(peaks[0], peaks[1]);
  }
  // A post-render peak above -40 dB shows the tone actually passes through to the output, not just
  // that the states read ready.
  bool rendering() { return engine->is_playing() && engine->render_state() == device_ready && post_peak_db() > -40.0f; }
};

TEST_F(pipewire_engine_test, renders_follows_forced_rates_and_survives_the_sink_leaving) {
  engine->set_input_device(uid_id(true, "bed"));
  engine->set_render_device(uid_id(false, "phones"));
  engine->start_playback();
  ASSERT_TRUE(eventually([&] { return rendering(); })) << post_peak_db();

  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "96000"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->sample_rate() == 96000 && engine->input_state() == device_ready && rendering(); }))
      << engine->sample_rate() << " " << engine->input_state() << " " << engine->render_state();

  // 44100 Hz is not accepted for "Phones": the render device is refused, playback stops and the
  // GUI gets a rate warning.
  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->render_state() == device_refused && !engine->is_playing(); }));
  EXPECT_GE(gui.count("rate warning Phones 44100"), 1u);

  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "48000"}), 0);
  // The test does not call start_playback again, so the engine must resume on its own once the
  // rate is back to 48000 Hz.
  EXPECT_TRUE(eventually([&] { return engine->render_state() == device_ready && rendering(); }))
      << engine->sample_rate() << " " << engine->render_state() << " " << engine->is_playing();

  // With the render sink gone, only the render choice is cleared; the input stays selected and the
  // GUI is told the new selection.
  ASSERT_EQ(session->run({"pw-cli", "destroy", "phones"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->get_render_device_id() == 0; }));
  EXPECT_FALSE(engine->is_playing());
  EXPECT_NE(engine->get_input_device_id(), 0u);
  EXPECT_GE(gui.count("selected 2 0 0"), 1u);
}

}  // namespace
}  // namespace standalone_test
