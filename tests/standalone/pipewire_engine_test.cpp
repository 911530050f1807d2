// The engine on a real PipeWire session (private, started and stopped by the test): a
// 12-channel source fed by pw-play through pw-loopback, rendered to a stereo null sink; the
// graph's rate forced from outside; the render sink removed while running.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>

#include "component/testing/fake_spatial_mixer.h"
#include "devices/backends/pipewire/pw_hal.h"
#include "devices/pipewire_session.h"
#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

using namespace std::chrono_literals;
using devices_test::pipewire_session_t;

const char* c_positions = "[FL FR FC LFE RL RR SL SR TFL TFR TRL TRR]";

/// 12 channels of 16-bit PCM at 48 kHz: a tone per channel.
void write_bed_wav(const std::string& path, int seconds) {
  const uint32_t rate = 48000, channels = 12, frames = rate * static_cast<uint32_t>(seconds);
  const uint32_t data_bytes = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const double v = 0.2 * std::sin(2 * M_PI * (200.0 + 100.0 * c) * i / rate);
      u16(static_cast<uint16_t>(static_cast<int16_t>(v * 32767)));
    }
  }
}

class pipewire_engine_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new pipewire_session_t();
    if (!session->ready()) return;
    const std::string pos = c_positions;
    session->spawn({"pw-loopback",
                    "--capture-props=media.class=Audio/Sink node.name=bedin audio.channels=12 audio.position=" + pos,
                    "--playback-props=media.class=Audio/Source node.name=bed audio.channels=12 audio.position=" + pos},
                   "loopback.log");
    session->run({"pw-cli", "create-node", "adapter",
                  "{ factory.name=support.null-audio-sink node.name=phones node.description=\"Phones\" "
                  "media.class=Audio/Sink object.linger=true audio.channels=2 audio.position=[FL FR] }"});
    const std::string wav = session->dir().file("bed.wav");
    write_bed_wav(wav, 60);
    session->spawn({"pw-play", "--target", "bedin", wav}, "play.log");
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(session->ready()) << session->why_not();
    au::testing::install_fake_spatial_mixer();  // renders the sum of its inputs: audio shows on the meters
    std::string error;
    pw = hal::pw_hal_t::create(error);
    ASSERT_TRUE(pw) << error;
    adm = adm_create(pw);
    ASSERT_TRUE(eventually([&] { return uid_id(true, "bed") && uid_id(false, "phones"); }));
    engine = std::make_unique<standalone_processor_t>(adm, queue, link_names_t{session->dir().file("link.sock"),
                                                                                "/tavlin_standalone_pw_test"});
    engine->set_settings_path("");
    engine->start_processor(&gui);
  }
  void TearDown() override {
    engine.reset();
    queue.run_pending();
    adm.reset();
    pw.reset();
    au::testing::uninstall_spatial_mixer();
  }
  template <typename F>
  bool eventually(F&& condition, std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      queue.run_pending();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  uint32_t uid_id(bool input, const std::string& uid) {
    for (const ad_cx_pt& d : adm_enum(adm, input)) {
      if (ad_instance_uid(d) == uid) return ad_device_id(d);
    }
    return 0;
  }
  float post_peak_db() {
    std::vector<float> peaks;
    engine->metal_load_meters(peaks, 1, false);
    return peaks.empty() ? -72.0f : std::max(peaks[0], peaks[1]);
  }
  bool rendering() { return engine->is_playing() && engine->render_state() == device_ready && post_peak_db() > -40.0f; }

  static pipewire_session_t* session;
  std::shared_ptr<hal::pw_hal_t> pw;
  adm_cx_pt adm;
  main_queue_t queue;
  recording_gui_t gui;
  std::unique_ptr<standalone_processor_t> engine;
};

pipewire_session_t* pipewire_engine_test::session = nullptr;

TEST_F(pipewire_engine_test, renders_follows_forced_rates_and_survives_the_sink_leaving) {
  engine->set_input_device(uid_id(true, "bed"));
  engine->set_render_device(uid_id(false, "phones"));
  engine->start_playback();
  ASSERT_TRUE(eventually([&] { return rendering(); })) << post_peak_db();

  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "96000"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->sample_rate() == 96000 && engine->input_state() == device_ready && rendering(); }))
      << engine->sample_rate() << " " << engine->input_state() << " " << engine->render_state();

  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->render_state() == device_refused && !engine->is_playing(); }));
  EXPECT_GE(gui.count("rate warning Phones 44100"), 1u);

  ASSERT_EQ(session->run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "48000"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->render_state() == device_ready && rendering(); }))
      << engine->sample_rate() << " " << engine->render_state() << " " << engine->is_playing();

  ASSERT_EQ(session->run({"pw-cli", "destroy", "phones"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->get_render_device_id() == 0; }));
  EXPECT_FALSE(engine->is_playing());
  EXPECT_NE(engine->get_input_device_id(), 0u);
  EXPECT_GE(gui.count("selected 2 0 0"), 1u);
}

}  // namespace
}  // namespace standalone_test
