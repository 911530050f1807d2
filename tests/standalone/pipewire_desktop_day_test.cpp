// What users did to the engine on a desktop, on a real (private) PipeWire session with its
// default settings (the graph allows 48000 Hz only): each case ends in sound recorded from
// the headphones' sink, or in the stated refusal with the sound back at the previous rate.
// The fake mixer renders the sum of its inputs, so the recording shows whether audio flows.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "component/testing/fake_spatial_mixer.h"
#include "standalone/pipewire_bed.h"

namespace standalone_test {
namespace {

using namespace std::chrono_literals;
using devices_test::pipewire_session_t;

class pipewire_desktop_day_test : public pipewire_engine_fixture_t {
 protected:
  static void SetUpTestSuite() { session = start_tone_bed_session(120, 0.05); }
  void SetUp() override {
    au::testing::install_fake_spatial_mixer();
    pipewire_engine_fixture_t::SetUp();
  }
  void TearDown() override {
    pipewire_engine_fixture_t::TearDown();
    au::testing::uninstall_spatial_mixer();
  }

  std::string settings_path() const {
    return session->dir().file(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json");
  }
  /// The engine as a front end starts it: settings read (when a file is there), then playback.
  void start_engine(const std::string& shm_name) {
    engine = std::make_unique<standalone_processor_t>(adm, queue, link_names_t{session->dir().file("link.sock"), shm_name});
    engine->set_settings_path(settings_path());
    engine->start_processor(&gui);
  }
  /// As the settings page does.
  void choose(uint32_t input, uint32_t render, uint32_t copy = 0) {
    engine->stop_playback();
    engine->set_input_device(input);
    engine->set_render_device(render);
    engine->set_copy_input_device(copy);
    engine->start_playback();
  }
  bool playing_ready() {
    return engine->is_playing() && engine->input_state() == device_ready && engine->render_state() == device_ready;
  }
  /// The engine's input level (pre-render meter), in dB.
  float input_peak_db() {
    std::vector<float> peaks;
    engine->metal_load_meters(peaks, 0, false);
    return peaks.empty() ? -72.0f : *std::max_element(peaks.begin(), peaks.end());
  }
  /// The engine's rendered output level (post-render meter), in dB.
  float post_peak_db() {
    std::vector<float> peaks;
    engine->metal_load_meters(peaks, 1, false);
    return peaks.empty() ? -72.0f : std::max(peaks[0], peaks[1]);
  }
  /// The peak of the headphones' sink over the last part of a short recording, taken once the
  /// engine renders sound (its stream may take a moment to be linked after it starts).
  float recorded_peak(const std::string& name, const std::string& sink = "phones") {
    if (!eventually([&] { return post_peak_db() > -40.0f; }, 5000ms) && input_peak_db() <= -60.0f) {
      // The test's own player sometimes stalls when the graph's quantum changes under it (the
      // engine then has nothing to render): start it again.
      session->spawn({"pw-play", "--target", "bedin", session->dir().file("bed.wav")}, name + "-replay.log");
      eventually([&] { return post_peak_db() > -40.0f; }, 5000ms);
    }
    const std::string rec = session->dir().file(name + "-rec.wav");
    const pid_t recorder = session->spawn({"pw-record", "--target", sink, "-P", "{ stream.capture.sink=true }",
                                           "--rate", "48000", "--channels", "2", "--format", "f32", rec},
                                          name + "-record.log");
    eventually([] { return false; }, 2000ms);
    session->stop(recorder, SIGINT);
    const std::vector<float> left = read_wav_channel(rec, 0, 2);
    float peak = 0;
    for (size_t i = left.size() / 2; i < left.size(); ++i) peak = std::max(peak, std::fabs(left[i]));
    return peak;
  }
  bool warned(const std::string& text) {
    for (const std::string& line : gui.take()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void write_settings(const nlohmann::json& doc) { std::ofstream(settings_path()) << doc.dump(); }
  nlohmann::json bed_to_phones() {
    return {{"input_device", {{"device_uid", "bed"}, {"device_name", "bed"}}},
            {"render_device", {{"device_uid", "phones"}, {"device_name", "Phones"}}}};
  }
};

constexpr float c_audible = 0.05f;

TEST_F(pipewire_desktop_day_test, a_rate_the_graph_does_not_allow_is_refused_and_the_sound_comes_back) {
  start_engine("/tavlin_pw_day_rate");
  choose(uid_id(true, "bed"), uid_id(false, "phones"));
  ASSERT_TRUE(eventually([&] { return playing_ready(); }));
  engine->set_sample_rate_init(96000);
  EXPECT_TRUE(eventually([&] { return engine->sample_rate() == 48000 && playing_ready(); }))
      << engine->sample_rate() << " " << engine->render_state();
  EXPECT_TRUE(warned("default.clock.allowed-rates"));
  EXPECT_GT(recorded_peak("rate"), c_audible);
  ASSERT_TRUE(engine->save_settings_to_file());
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(settings_path()))["sample_rate"], 48000.0) << "a refused rate is not kept";
}

TEST_F(pipewire_desktop_day_test, a_saved_rate_the_graph_does_not_allow_starts_at_the_rate_it_runs) {
  nlohmann::json doc = bed_to_phones();
  doc["sample_rate"] = 96000;
  write_settings(doc);
  start_engine("/tavlin_pw_day_saved_rate");
  EXPECT_TRUE(eventually([&] { return engine->sample_rate() == 48000 && playing_ready(); }))
      << engine->sample_rate() << " " << engine->input_state() << " " << engine->render_state();
  EXPECT_TRUE(warned("does not run at 96000 Hz"));
  EXPECT_GT(recorded_peak("saved-rate"), c_audible);
}

TEST_F(pipewire_desktop_day_test, the_copy_sink_leaving_keeps_the_headphones_playing) {
  create_null_sink(*session, "rec", "Recorder");
  ASSERT_TRUE(eventually([&] { return uid_id(false, "rec") != 0; }));
  start_engine("/tavlin_pw_day_copy");
  choose(uid_id(true, "bed"), uid_id(false, "phones"), uid_id(false, "rec"));
  ASSERT_TRUE(eventually([&] { return playing_ready() && engine->copy_state() == device_ready; }));
  ASSERT_EQ(session->run({"pw-cli", "destroy", "rec"}), 0);
  EXPECT_TRUE(eventually([&] { return engine->get_copy_input_device_id() == 0; }));
  EXPECT_TRUE(eventually([&] { return playing_ready(); }));
  EXPECT_GT(recorded_peak("copy"), c_audible);
}

TEST_F(pipewire_desktop_day_test, a_buffer_size_the_graph_does_not_offer_takes_the_nearest) {
  start_engine("/tavlin_pw_day_buffer");
  choose(uid_id(true, "bed"), uid_id(false, "phones"));
  ASSERT_TRUE(eventually([&] { return playing_ready(); }));
  engine->set_buffer_size(1000);
  EXPECT_TRUE(eventually([&] { return playing_ready(); }));
  EXPECT_EQ(engine->buffer_size(), 1024);
  EXPECT_TRUE(warned("A buffer of 1000 frames is not offered by the selected devices; using 1024 frames."));
  EXPECT_GT(recorded_peak("buffer"), c_audible);
}

TEST_F(pipewire_desktop_day_test, a_settings_file_with_a_negative_buffer_size_starts_with_the_default) {
  nlohmann::json doc = bed_to_phones();
  doc["buffer_size"] = -1;
  write_settings(doc);
  start_engine("/tavlin_pw_day_settings");
  EXPECT_TRUE(eventually([&] { return playing_ready(); }));
  EXPECT_EQ(engine->buffer_size(), 512);
  EXPECT_TRUE(warned("\"buffer_size\" = -1"));
  EXPECT_GT(recorded_peak("settings"), c_audible);
}

// "System output" follows the session's default sink as the session manager changes it (a
// headset connecting and taken as the default): the sound moves, and the old sink goes quiet.
TEST_F(pipewire_desktop_day_test, the_system_output_follows_the_default_sink) {
  create_null_sink(*session, "headset", "Headset");
  ASSERT_TRUE(eventually([&] { return uid_id(false, "headset") != 0; }));
  auto make_default = [&](const std::string& sink) {
    return session->run({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                         "{ \"name\": \"" + sink + "\" }", "Spa:String:JSON"});
  };
  ASSERT_EQ(make_default("phones"), 0);
  start_engine("/tavlin_pw_day_system");
  choose(uid_id(true, "bed"), c_system_output_device_id);
  ASSERT_TRUE(eventually([&] { return playing_ready() && engine->render_device_in_use_id() == uid_id(false, "phones"); }))
      << engine->render_device_in_use_id();
  EXPECT_GT(recorded_peak("system-phones", "phones"), c_audible);

  const auto changed = std::chrono::steady_clock::now();
  ASSERT_EQ(make_default("headset"), 0);
  ASSERT_TRUE(eventually([&] { return playing_ready() && engine->render_device_in_use_id() == uid_id(false, "headset"); }))
      << engine->render_device_in_use_id();
  eventually([&] { return post_peak_db() > -40.0f; }, 5000ms);
  const double moved_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count();
  std::printf("[ figures ] default sink changed -> engine rendering to the new sink: %.0f ms\n", moved_ms);
  EXPECT_EQ(engine->get_render_device_id(), c_system_output_device_id);
  EXPECT_GT(recorded_peak("system-headset", "headset"), c_audible);
  EXPECT_LT(recorded_peak("system-old", "phones"), 0.001f) << "the old sink no longer gets the sound";
}

// The Link daemon re-publishes its node (a restart, a rate change): the engine takes the new
// "Sonovane Link" as its input again, with no front end choosing it, and a player's sound
// reaches the headphones.
TEST_F(pipewire_desktop_day_test, a_restarted_link_daemon_stays_the_input) {
  const link_names_t link{session->dir().file("day-link.sock"), "/tavlin_pw_day_link." + std::to_string(::getpid())};
  ::setenv("TAVLIN_LINK_SOCKET", link.socket_path.c_str(), 1);
  ::setenv("TAVLIN_LINK_SHARED_DATA", link.shared_data_name.c_str(), 1);
  const std::vector<std::string> daemon_argv = {SONOVANE_LINK_APP, "--storage", session->dir().file("storage.json")};
  pid_t daemon = session->spawn(daemon_argv, "sonovane-link.log");
  ASSERT_TRUE(eventually([&] { return uid_id(false, "sonovane-link") != 0; }));
  engine = std::make_unique<standalone_processor_t>(adm, queue, link);
  engine->set_settings_path(settings_path());
  engine->start_processor(&gui);
  ASSERT_NE(engine->get_sv_driver_device_id(), 0u);
  choose(engine->get_sv_driver_device_id(), uid_id(false, "phones"));
  ASSERT_TRUE(eventually([&] { return playing_ready(); }));
  const uint32_t first_link = engine->get_input_device_id();

  session->stop(daemon, SIGTERM);
  daemon = session->spawn(daemon_argv, "sonovane-link-2.log");
  EXPECT_TRUE(eventually([&] {
    return engine->get_input_device_id() != 0 && engine->get_input_device_id() != first_link &&
           engine->get_input_device_id() == engine->get_sv_driver_device_id() && playing_ready();
  })) << "input " << engine->get_input_device_id() << ", link " << engine->get_sv_driver_device_id() << ", first link "
         << first_link << ", playing " << engine->is_playing() << ", states " << engine->input_state() << " "
         << engine->render_state();

  const std::string tone = session->dir().file("link-tone.wav");
  write_bed_wav(tone, 30 * c_bed_rate, [](int c, uint32_t i) {
    return c == 0 ? static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / c_bed_rate)) : 0.0f;
  });
  const pid_t player = session->spawn({"pw-play", "--target", "sonovane-link", tone}, "link-play.log");
  EXPECT_GT(recorded_peak("link"), c_audible);
  session->stop(player, SIGTERM);
  engine.reset();
  session->stop(daemon, SIGTERM);
  ::shm_unlink(link.shared_data_name.c_str());
}

}  // namespace
}  // namespace standalone_test
