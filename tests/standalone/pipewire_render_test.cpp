// The engine with the real spatial mixer on a private PipeWire session (started and stopped by
// the test): a 12-channel bed played through pw-loopback into the source "bed", rendered to the
// stereo null sink "phones". The recorded monitor matches the offline render of the same bed;
// an impulse measures the latency from the input device to the render device; the executable
// gives back the graph quantum it forced when it ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "component/channel_layout.h"
#include "mixer/head_tracker.h"
#include "mixer/mixer_test_support.h"
#include "mixer/spatial_mixer.h"
#include "render/headless_processor.h"
#include "standalone/pipewire_bed.h"
#include "support/signal_match.h"

namespace standalone_test {
namespace {

using namespace std::chrono_literals;
using devices_test::pipewire_session_t;

constexpr uint32_t c_rate = c_bed_rate;
constexpr int c_channels = c_bed_channels;

using bed_t = std::vector<std::vector<float>>;  // [channel][frame], the values pw-play sends

/// Writes `bed` as 16-bit PCM; the bed is rounded in place to what the file holds.
void write_rounded_bed_wav(const std::string& path, bed_t& bed) {
  write_bed_wav(path, static_cast<uint32_t>(bed[0].size()),
                [&](int c, uint32_t i) { return bed[static_cast<size_t>(c)][i]; });
  for (auto& channel : bed) {
    for (float& v : channel) v = static_cast<float>(pcm16(v)) / 32768.0f;
  }
}

/// The render core's offline render of `bed` in blocks of `block` frames.
mixer_test::stereo_t render_offline(const bed_t& bed, int block, int profile) {
  headless_processor_t offline;
  offline.prepare(c_rate, block, c_channels, au::layout_tag_atmos_7_1_4, profile);
  mixer_test::stereo_t out;
  std::vector<const float*> ptrs(c_channels);
  std::vector<float> l(static_cast<size_t>(block)), r(static_cast<size_t>(block));
  std::vector<std::vector<float>> part(c_channels, std::vector<float>(static_cast<size_t>(block)));
  for (size_t at = 0; at < bed[0].size(); at += static_cast<size_t>(block)) {
    for (int c = 0; c < c_channels; ++c) {
      for (size_t i = 0; i < part[c].size(); ++i) part[c][i] = at + i < bed[c].size() ? bed[c][at + i] : 0.0f;
      ptrs[static_cast<size_t>(c)] = part[c].data();
    }
    EXPECT_EQ(offline.process(ptrs.data(), l.data(), r.data(), block), au::no_err);
    out.left.insert(out.left.end(), l.begin(), l.end());
    out.right.insert(out.right.end(), r.begin(), r.end());
  }
  return out;
}

float peak(std::span<const float> x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

class pipewire_render_test : public pipewire_engine_fixture_t {
 protected:
  static void SetUpTestSuite() {
    session = new pipewire_session_t();
    if (!session->ready()) return;
    mixer_test::use_config();  // before anything is spawned: the executable inherits it
    spawn_bed_loopback(*session);
    for (const char* sink : {"phones", "probe"}) create_null_sink(*session, sink, sink);
  }
  /// The engine rendering bed → phones with the real mixer, at `quantum` frames when given.
  void start_engine(int quantum = 0) {
    engine.reset();
    queue.run_pending();
    engine = std::make_unique<standalone_processor_t>(adm, queue, link_names_t{session->dir().file("link.sock"),
                                                                                "/tavlin_standalone_pw_render_test"});
    engine->set_settings_path("");
    engine->start_processor(&gui);
    ASSERT_TRUE(engine->has_mixer());
    engine->set_input_device(uid_id(true, "bed"));
    engine->set_render_device(uid_id(false, "phones"));
    if (quantum != 0) engine->set_buffer_size(quantum);
    engine->start_playback();
    ASSERT_TRUE(eventually([&] {
      return engine->is_playing() && engine->input_state() == device_ready && engine->render_state() == device_ready;
    })) << engine->input_state() << " " << engine->render_state();
    std::this_thread::sleep_for(300ms);  // the bridges settle on their cushions
  }
  /// Plays `bed` into the loopback while recording the monitor of `sink` (2 channels, f32).
  std::string play_and_record(bed_t& bed, const std::string& sink, const std::string& name) {
    const std::string wav = session->dir().file(name + ".wav"), rec = session->dir().file(name + "-rec.wav");
    write_rounded_bed_wav(wav, bed);
    const pid_t recorder = session->spawn({"pw-record", "--target", sink, "-P", "{ stream.capture.sink=true }", "--rate",
                                           "48000", "--channels", "2", "--channel-map", "FL,FR", "--format", "f32", rec},
                                          name + "-record.log");
    std::this_thread::sleep_for(500ms);
    session->spawn({"pw-play", "--target", "bedin", wav}, name + "-play.log");
    const auto seconds = std::chrono::duration<double>(static_cast<double>(bed[0].size()) / c_rate);
    eventually([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(seconds) + 1500ms);
    session->stop(recorder, SIGINT);
    return rec;
  }
  /// The full name of the one port whose name holds both `node` and `suffix` (pw-link -o / -i).
  std::string port(const char* list_flag, const std::string& node, const std::string& suffix) {
    session->run({"pw-link", list_flag});
    std::ifstream in(session->dir().file("tool.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(node + ":", 0) == 0 && line.size() >= suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return line;
      }
    }
    return {};
  }
  /// The value of a key of the "settings" metadata ("" when unset).
  std::string graph_setting(const std::string& key) {
    session->run({"pw-metadata", "-n", "settings", "0", key});
    std::ifstream in(session->dir().file("tool.log"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str(), mark = "value:'";
    const size_t at = s.find(mark);
    return at == std::string::npos ? "" : s.substr(at + mark.size(), s.find('\'', at + mark.size()) - at - mark.size());
  }

  struct latency_t {
    std::string missing;  // why nothing could be measured, else empty
    long measured = 0, predicted = 0;
    bool within(int quantum) const { return missing.empty() && measured >= predicted - quantum && measured <= predicted + quantum; }
  };
  latency_t measure_impulse_latency(int quantum);
};

TEST_F(pipewire_render_test, recorded_render_matches_the_offline_render_per_ear) {
  start_engine();
  bed_t bed;
  for (int c = 0; c < c_channels; ++c) bed.push_back(mixer_test::noise(3 * c_rate, 100 + static_cast<uint32_t>(c), 0.05f));
  const std::string rec = play_and_record(bed, "phones", "noise");
  const mixer_test::stereo_t want = render_offline(bed, engine->buffer_size(), engine->rendering_profile());

  for (int ear = 0; ear < 2; ++ear) {
    SCOPED_TRACE(ear == 0 ? "left ear" : "right ear");
    const std::vector<float> got = read_wav_channel(rec, ear, 2);
    const std::vector<float>& ref = ear == 0 ? want.left : want.right;
    const float threshold = 0.5f * peak(ref);
    const long got_onset = test_support::first_onset(got, threshold), ref_onset = test_support::first_onset(ref, threshold);
    ASSERT_GE(got_onset, 0) << "the bed never reached the recording (" << got.size() << " frames)";
    ASSERT_GE(ref_onset, 0);
    // Half-second windows every quarter second. On a loaded machine PipeWire may skip a cycle
    // of the engine's input or render stream, which drops or repeats one quantum and moves the
    // chain by it; the render must match exactly between such skips, so each window is lined
    // up on its own (the lag within ±8192 frames of the onsets' guess on its first 50 ms, then
    // within ±32 frames over the window), the best window counts and the rest are reported.
    constexpr long c_window = c_rate / 2, c_step = c_rate / 4, c_search = 8192, c_probe = c_rate / 20;
    double best = -1.0;
    int matching = 0, windows = 0;
    for (long from = c_step; from + c_window <= static_cast<long>(ref.size()); from += c_step) {
      const long guess = from + got_onset - ref_onset - c_search;
      if (guess < 0 || guess + 2 * c_search + c_window > static_cast<long>(got.size())) continue;
      const auto coarse = test_support::best_aligned_match(std::span(ref).subspan(static_cast<size_t>(from), c_probe),
                                                           std::span(got).subspan(static_cast<size_t>(guess)), 2 * c_search);
      const long start = guess + coarse.lag_frames - 32;
      const auto m = test_support::best_aligned_match(std::span(ref).subspan(static_cast<size_t>(from), c_window),
                                                      std::span(got).subspan(static_cast<size_t>(start)), 64);
      best = std::max(best, m.correlation);
      matching += m.correlation >= 0.99;
      ++windows;
    }
    std::printf("%s ear: best correlation %.5f with the offline render; %d of %d half-second windows >= 0.99\n",
                ear == 0 ? "left" : "right", best, matching, windows);
    EXPECT_GE(windows, 8);
    EXPECT_GE(best, 0.99) << "onsets " << got_onset << " / " << ref_onset;
  }
}

// The latency from the input device's sample to the render device's sample: the probe sink
// records the input device's FL and the render device's left ear in one stream, so both are
// on one time line. Prediction: the engine's render-path latency (the render bridge's cushion
// and the render block, as a playback stream's buffer filled in one cycle goes out in the
// next) plus the render core's own delay to the impulse's peak (measured offline): three quanta
// and the core's delay. When the input stream's first block reaches the bridge before the render
// stream's first pull, the ring keeps one block more for as long as it runs (a quantum over).
TEST_F(pipewire_render_test, impulse_latency_from_input_to_render_device) {
  const std::string bed_fl = port("-o", "bed", "_FL"), phones_fl = port("-o", "phones", "monitor_FL");
  const std::string probe_fl = port("-i", "probe", "playback_FL"), probe_fr = port("-i", "probe", "playback_FR");
  ASSERT_FALSE(bed_fl.empty() || phones_fl.empty() || probe_fl.empty() || probe_fr.empty());
  ASSERT_EQ(session->run({"pw-link", bed_fl, probe_fl}), 0);
  ASSERT_EQ(session->run({"pw-link", phones_fl, probe_fr}), 0);
  for (int quantum : {1024, 512, 256, 128}) {
    SCOPED_TRACE("quantum " + std::to_string(quantum));
    // Once more when the first try missed: on a loaded machine a skipped cycle at start can
    // lose the click or a cushion; a real fault misses both times.
    latency_t latency = measure_impulse_latency(quantum);
    if (!latency.within(quantum)) latency = measure_impulse_latency(quantum);
    ASSERT_TRUE(latency.missing.empty()) << latency.missing;
    // The cushion holds unless a skipped input cycle (a loaded machine) took one quantum off; a
    // cushion grown by a re-layout or an overrun shows as more than a quantum over the prediction.
    EXPECT_GE(latency.measured, latency.predicted - quantum);
    EXPECT_LE(latency.measured, latency.predicted + quantum);
  }
}

pipewire_render_test::latency_t pipewire_render_test::measure_impulse_latency(int quantum) {
  start_engine(quantum);
  latency_t latency;
  if (engine->buffer_size() != quantum) {
    latency.missing = "the engine runs at " + std::to_string(engine->buffer_size()) + " frames";
    return latency;
  }
  bed_t bed(c_channels, std::vector<float>(c_rate, 0.0f));
  bed[0][c_rate / 4] = 0.9f;  // one click on FL
  const std::string rec = play_and_record(bed, "probe", "impulse" + std::to_string(quantum));
  const std::vector<float> in = read_wav_channel(rec, 0, 2), out = read_wav_channel(rec, 1, 2);
  const long in_onset = test_support::first_onset(in, 0.5f * peak(in));
  const long out_onset = test_support::first_onset(out, 0.5f * peak(out));
  if (in_onset < 0) latency.missing = "the impulse never reached the input device";
  if (peak(out) <= 0.01f) latency.missing = "the impulse never reached the render device";
  if (!latency.missing.empty()) return latency;

  const mixer_test::stereo_t offline = render_offline(bed, engine->buffer_size(), engine->rendering_profile());
  const long core_delay = test_support::first_onset(offline.left, 0.5f * peak(offline.left)) - c_rate / 4;
  latency.measured = out_onset - in_onset;
  latency.predicted = engine->render_path_latency_frames() + core_delay;
  std::printf("impulse latency input -> render device: measured %ld frames (%.2f ms, %.2f quanta); predicted %ld "
              "frames (%.2f ms: cushion %u + render block, render core %ld); quantum %d\n",
              latency.measured, 1000.0 * latency.measured / c_rate,
              static_cast<double>(latency.measured) / quantum, latency.predicted, 1000.0 * latency.predicted / c_rate,
              engine->render_bridge_cushion(), core_delay, quantum);
  RecordProperty("measured_frames", static_cast<int>(latency.measured));
  RecordProperty("predicted_frames", static_cast<int>(latency.predicted));
  return latency;
}

// The executable forces the quantum it is given and gives it back when SIGTERM ends it.
// Head tracking chosen while no tracker sends: the recorded centre source stays centred. An
// OSC /ypr sender started after the engine, the head turned by 60°: the engine's poll applies
// the choice and the recorded centre source moves to one ear.
TEST_F(pipewire_render_test, a_tracker_started_after_the_engine_turns_the_recorded_render) {
  spatial_mixer_register({.head_tracking = true});  // as the application's front ends
  start_engine();
  auto tracker = mixer::head_tracker_t::shared();
  ASSERT_GT(tracker->osc_port(), 0);
  engine->choose_hrtf_switches(true, false);
  bed_t bed(c_channels, std::vector<float>(2 * c_rate, 0.0f));
  bed[2] = mixer_test::noise(2 * c_rate, 7, 0.1f);  // FC only
  auto right_over_left_db = [&](const std::string& name) {
    const std::string rec = play_and_record(bed, "phones", name);
    const double l = mixer_test::rms(read_wav_channel(rec, 0, 2)), r = mixer_test::rms(read_wav_channel(rec, 1, 2));
    EXPECT_GT(std::max(l, r), 1e-3) << name << ": the centre source never reached the recording";
    return 20.0 * std::log10(r / l);
  };
  const double centred = right_over_left_db("centre");
  EXPECT_LT(std::abs(centred), 1.0);
  EXPECT_FALSE(engine->head_tracking_applied());

  mixer_test::ypr_sender_t sender(tracker->osc_port(), 60.0f);
  ASSERT_TRUE(eventually([&] { return engine->head_tracking_applied(); }, 5000ms));
  const double turned = right_over_left_db("turned");
  std::printf("centre source: %.1f dB right over left centred, %.1f dB with the head turned by 60 degrees\n", centred,
              turned);
  EXPECT_GT(std::abs(turned), 6.0);
  sender.stop();
  engine.reset();
  queue.run_pending();
  spatial_mixer_register();
}

TEST_F(pipewire_render_test, executable_gives_back_the_forced_quantum_on_sigterm) {
  const std::string before = graph_setting("clock.force-quantum");
  ASSERT_TRUE(before.empty() || before == "0") << "a quantum was still forced: " << before;
  const pid_t app = session->spawn({TAVLIN_STANDALONE_EXE, "--headless", "--input", "bed", "--render", "phones", "--buffer",
                                    "256", "--settings", session->dir().file("app-settings.json")},
                                   "app.log");
  EXPECT_TRUE(eventually([&] { return graph_setting("clock.force-quantum") == "256"; }))
      << graph_setting("clock.force-quantum");
  // On a loaded machine stopping the devices and saving the settings can take seconds; the
  // test is about what happens on the way out, so it is given time to get there.
  const int status = session->stop(app, SIGTERM, 15000);
  std::ifstream log_file(session->dir().file("app.log"));
  const std::string app_log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << "the application did not end cleanly on SIGTERM; its log:\n" << app_log;
  EXPECT_TRUE(eventually([&] { return graph_setting("clock.force-quantum") == "0"; }, 3000ms))
      << graph_setting("clock.force-quantum") << "\napplication log:\n" << app_log;
}

}  // namespace
}  // namespace standalone_test
