// Both live paths as a desktop runs them, on a private PipeWire session: a real client
// (pw-play) plays into the input device "bed" (a pw-loopback) or into "Sonovane Link", and
// `tavlin-standalone --headless` renders to the null sink "phones". A probe sink records, in one
// stream and so on one clock, what the player sent (left) and what reached the phones (right).
// - An impulse gives each path's latency at several graph quanta, against the latency the
//   engine reports.
// - Noise through each path is checked window by window against the offline render of what
//   was recorded going in: a dropout or a repeat shows as a window that matches at no lag or as
//   a step of the lag. Halfway through, the engine is stopped for a second (SIGSTOP); the path
//   must come back to the latency it had, not keep the cushion it rebuilt.
// TAVLIN_LIVE_RUN_S sets the noise's length (default 30 s; the figures in the README come from
// 600 s runs).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include "engine_status.h"
#include "pipewire_session.h"
#include "support/eventually.h"
#include "support/signal_match.h"
#include "support/wav_reader.h"
#include "support/wav_writer.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr int c_rate = 48000;
// The bed's positions in the loopback and the order tavlin-render reads them in.
constexpr const char* c_bed_positions = "[FL FR FC LFE RL RR SL SR TFL TFR TRL TRR]";
constexpr const char* c_render_order = "L R C LFE Rls Rrs Lss Rss Ltf Rtf Ltr Rtr";
constexpr int c_centre = 2;  // the centre's place in both

float peak(std::span<const float> x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

struct path_t {
  const char* name;
  const char* engine_input;  // --input of the engine
  const char* play_target;   // where pw-play sends
};
constexpr path_t c_device_path{"input_device", "bed", "bedin"};
constexpr path_t c_link_path{"sonovane_link", "Sonovane Link", "sonovane-link"};

class live_paths_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.why_not();
    link_socket = session.dir().file("link.sock");
    link_region = "/tavlin_live_paths." + std::to_string(getpid());
    setenv("TAVLIN_LINK_SOCKET", link_socket.c_str(), 1);
    setenv("TAVLIN_LINK_SHARED_DATA", link_region.c_str(), 1);
    for (const char* sink : {"phones", "probe"}) {
      ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                             std::string("{ factory.name=support.null-audio-sink node.name=") + sink +
                                 " media.class=Audio/Sink object.linger=true audio.channels=2 audio.position=[FL FR] }"}),
                0);
    }
    // The loopback stands in for a sound card, whose node runs on the server's realtime thread.
    setenv("PIPEWIRE_CONFIG_NAME", "client-rt.conf", 1);
    session.spawn({"pw-loopback",
                   std::string("--capture-props=media.class=Audio/Sink node.name=bedin audio.channels=12 audio.position=") +
                       c_bed_positions,
                   std::string("--playback-props=media.class=Audio/Source node.name=bed audio.channels=12 "
                               "audio.position=") +
                       c_bed_positions},
                  "loopback.log");
    unsetenv("PIPEWIRE_CONFIG_NAME");
    daemon = session.spawn({SONOVANE_LINK_APP, "--storage", session.dir().file("storage.json")}, "sonovane-link.log");
    ASSERT_TRUE(eventually([&] { return session.run({"sh", "-c", "pw-dump | grep -q '\"Sonovane Link\"'"}) == 0; },
                           10000ms));
    ASSERT_TRUE(eventually([&] { return !port("-o", "bed", "_FC").empty(); }, 5000ms));
    ASSERT_TRUE(eventually([&] { return session.run({"pw-link", "phones:monitor_FL", "probe:playback_FR"}) == 0; },
                           5000ms));
  }
  void TearDown() override {
    stop_engine();
    if (!memory_dir_.empty()) std::filesystem::remove_all(memory_dir_);
    session.stop(daemon, SIGTERM);
    shm_unlink(link_region.c_str());
  }

  /// The engine rendering `path`'s input to "phones" at `quantum` frames, ready to play.
  void start_engine(const path_t& path, int quantum) {
    stop_engine();
    engine_log = "engine-" + std::string(path.name) + "-" + std::to_string(quantum) + ".log";
    engine = session.spawn({TAVLIN_STANDALONE_APP, "--headless", "--json", "--input", path.engine_input, "--render",
                            "phones", "--profile", "1", "--rate", "48000", "--buffer", std::to_string(quantum),
                            "--settings", session.dir().file("settings.json")},
                           engine_log);
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(eventually(
        [&] {
          const nlohmann::json s = engine_status();
          return s.value("input", "") == "ready" && s.value("render", "") == "ready" && s.value("buffer", 0) == quantum;
        },
        15000ms))
        << engine_status().dump() << "\n" << log(engine_log);
    std::this_thread::sleep_for(500ms);  // the bridges settle on their cushions
  }
  void stop_engine() {
    if (engine > 0) session.stop(engine, SIGTERM);
    engine = -1;
  }

  /// Records the probe while pw-play plays `mono` (the centre channel) into `path`; the player's
  /// own output goes to the probe's left, so the recording holds what went in and what came out.
  test_support::stereo_wav_t play_and_record(const path_t& path, const std::string& mono, const std::string& name,
                           const std::function<void(double seconds_in)>& during = {}) {
    // In memory: pw-record writes from its realtime thread, and a disk busy with other work (a
    // build) delays it past the cycle, a gap in both channels that is the probe's, not the path's.
    const std::string rec = memory_dir() + "/" + name + "-probe.wav";
    const pid_t recorder = session.spawn({"pw-record", "--target", "probe", "-P", "stream.capture.sink=true", "--rate",
                                          "48000", "--channels", "2", "--format", "f32", rec},
                                         name + "-record.log");
    std::this_thread::sleep_for(500ms);
    const std::string player_name = name + "_player";
    const pid_t player = session.spawn({"pw-play", "-P", "{ node.name=" + player_name + " channelmix.upmix=false }", "--target", path.play_target,
                                        "--channels", "1", "--channel-map", "FC", "--rate", "48000", mono},
                                       name + "-play.log");
    // The probe hears the player itself on the device path's far side of the loopback, so that
    // the loopback's own delay is not counted as the engine's.
    const bool via_loopback = std::string(path.play_target) == "bedin";
    EXPECT_TRUE(eventually([&] { return linked(via_loopback ? port("-o", "bed", "_FC") : player_name + ":output_FC",
                                               "probe:playback_FL"); },
                           3000ms));
    const auto start = std::chrono::steady_clock::now();
    while (waitpid(player, nullptr, WNOHANG) != player) {
      if (during) during(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(700ms);
    session.stop(recorder, SIGINT);
    return test_support::read_stereo_float_wav(rec);
  }

  /// tavlin-render's left ear for `centre` placed in the bed's centre channel (the engine's profile).
  std::vector<float> render_offline(const std::vector<float>& centre, const std::string& name) {
    const std::string bed = session.dir().file(name + "-bed.wav"), out = session.dir().file(name + "-offline.wav");
    EXPECT_TRUE(test_support::write_wav(
        bed, 12, c_rate, static_cast<uint32_t>(centre.size()),
        [&](uint32_t f, int c) { return c == c_centre ? centre[f] : 0.0f; }, test_support::wav_encoding_t::pcm16));
    EXPECT_EQ(session.run({TAVLIN_RENDER_APP, bed, out, "--profile", "1", "--no-tail", "--order", c_render_order},
                          600000),
              0)
        << log("tool.log");
    std::filesystem::remove(bed);
    return test_support::read_stereo_float_wav(out).left;
  }

  nlohmann::json engine_status() { return driver_test::last_status_line(log(engine_log)); }
  std::string log(const std::string& name) {
    std::ifstream in(session.dir().file(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  /// Links two ports unless they are linked already.
  bool linked(const std::string& out, const std::string& in) {
    if (session.run({"pw-link", out, in}) == 0) return true;
    return log("tool.log").find("File exists") != std::string::npos;
  }
  /// The full name of the one port whose name holds both `node` and `suffix` (pw-link -o / -i).
  std::string port(const char* list_flag, const std::string& node, const std::string& suffix) {
    session.run({"pw-link", list_flag});
    std::ifstream in(session.dir().file("tool.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(node + ":", 0) == 0 && line.size() >= suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return line;
      }
    }
    return {};
  }

  /// A private folder in /dev/shm, made on first use.
  const std::string& memory_dir() {
    if (memory_dir_.empty()) {
      char name[] = "/dev/shm/tavlin-live-XXXXXX";
      if (mkdtemp(name) != nullptr) memory_dir_ = name;
      EXPECT_FALSE(memory_dir_.empty()) << "mkdtemp in /dev/shm: " << std::strerror(errno);
    }
    return memory_dir_;
  }

  devices_test::pipewire_session_t session;
  std::string memory_dir_;
  std::string link_socket, link_region, engine_log = "engine.log";
  pid_t daemon = -1, engine = -1;
};

// Latency, input to headphones, per path and graph quantum: the impulse's onset at the phones
// against its onset in the offline render of what went in (so the render core's own delay to
// the onset, a few dozen frames, is not counted). Goal: three quanta, and within a quantum of
// what the engine reports (its --json latency_frames, which the link also hands to
// players).
TEST_F(live_paths_test, impulse_latency_per_path_and_quantum_matches_the_reported_latency) {
  const std::string impulse = memory_dir() + "/impulse.wav";
  ASSERT_TRUE(test_support::write_wav(impulse, 1, c_rate, c_rate * 2,
                                      [](uint32_t f, int) { return f == c_rate ? 0.9f : 0.0f; }));
  std::ostringstream table;
  table << "[ figures ] path           quantum  path latency (frames, ms, quanta)  reported  render core\n";
  for (const path_t& path : {c_device_path, c_link_path}) {
    for (int quantum : {128, 256, 1024}) {
      SCOPED_TRACE(std::string(path.name) + " at quantum " + std::to_string(quantum));
      start_engine(path, quantum);
      const std::string name = std::string("impulse_") + path.name + std::to_string(quantum);
      const test_support::stereo_wav_t probe = play_and_record(path, impulse, name);
      const std::vector<float> offline = render_offline(probe.left, name);
      const long in = test_support::first_onset(probe.left, 0.5f);
      const long out = test_support::first_onset(probe.right, 0.1f * peak(probe.right));
      const long rendered = test_support::first_onset(offline, 0.1f * peak(offline));
      ASSERT_GE(in, 0) << "the impulse never reached the probe";
      ASSERT_GE(rendered, in);
      ASSERT_GT(out, in) << "the impulse never reached the phones\n" << log(engine_log);
      const long measured = out - rendered, reported = engine_status().value("latency_frames", 0);
      table << "[ figures ] " << std::left << std::setw(15) << path.name << std::setw(9) << quantum << measured << ", "
            << 1000.0 * double(measured) / c_rate << " ms, " << double(measured) / quantum << "              "
            << reported << "       " << rendered - in << "\n";
      // Three quanta is the goal and what nearly every start gives; some starts keep a fourth,
      // when the cycle's order puts the render device's pull before the input's push and the
      // cushion filled with one block more (the bridge only gives back a surplus above one block).
      EXPECT_LE(measured, 4L * quantum);
      if (measured > 3L * quantum) std::cout << "[ figures ] one quantum over the goal at this start\n";
      EXPECT_LE(std::labs(measured - reported), quantum);
    }
  }
  std::cout << table.str();
}

/// How a recording of a path followed the offline render of what went in, window by window.
struct follow_t {
  struct step_t {
    double at_s;
    int from_lag, to_lag;
  };
  struct miss_t {
    double at_s;
    double best_correlation;
    int best_lag;
    bool source_gap;  // the recorded input itself has a gap there
  };
  int windows = 0;
  std::vector<miss_t> misses;
  std::vector<step_t> steps;
  int first_lag = -1, last_lag = -1;
};

/// Whether `in` holds a run of at least a quantum's worth of exact zeros in [from, to): the
/// stand-in source (pw-play into a pw-loopback) missed a cycle, which no renderer can follow
/// more closely than the probe saw it.
bool has_source_gap(std::span<const float> in, long from, long to) {
  from = std::max(0L, from);
  to = std::min(long(in.size()), to);
  long run = 0;
  for (long i = from; i < to; ++i) {
    run = in[size_t(i)] == 0.0f ? run + 1 : 0;
    if (run >= 128) return true;
  }
  return false;
}

/// Lines `out` up with `reference` (what `in` renders to) in windows of 0.1 s: each window is tried
/// at the lag the previous one matched at, and searched for anew when it does not match there.
follow_t follow(std::span<const float> in, std::span<const float> reference, std::span<const float> out, long from,
                long to) {
  constexpr long c_window = c_rate / 10;
  constexpr int c_search = 16384;
  constexpr double c_match = 0.999;
  constexpr size_t c_most_searched = 300;  // beyond that nothing matches: searching on takes minutes
  follow_t f;
  int lag = -1;
  for (long at = from; at + c_window <= to; at += c_window) {
    const auto ref = reference.subspan(size_t(at), c_window);
    ++f.windows;
    if (lag >= 0 && size_t(at + lag + c_window) <= out.size() &&
        test_support::normalised_correlation(ref, out.subspan(size_t(at + lag), c_window)) >= c_match) {
      continue;
    }
    const size_t avail = std::min(out.size() - size_t(std::min<long>(at, long(out.size()))), size_t(c_window + c_search));
    if (avail < size_t(c_window)) break;
    test_support::aligned_match_t m;
    if (f.misses.size() < c_most_searched) {
      m = test_support::best_aligned_match(ref, out.subspan(size_t(at), avail), int(avail - c_window));
    }
    if (m.correlation < c_match) {
      f.misses.push_back({double(at) / c_rate, m.correlation, m.lag_frames,
                          has_source_gap(in, at - c_window, at + c_window + std::max(lag, 0))});
      continue;
    }
    if (lag >= 0) f.steps.push_back({double(at) / c_rate, lag, m.lag_frames});
    if (f.first_lag < 0) f.first_lag = m.lag_frames;
    lag = m.lag_frames;
  }
  f.last_lag = lag;
  return f;
}

// Noise through each path at quantum 256: no dropout or repeat before the stall, and after it
// the path settles back to the lag it had.
TEST_F(live_paths_test, noise_passes_each_path_without_dropouts_and_the_latency_returns_after_a_stall) {
  const char* env = std::getenv("TAVLIN_LIVE_RUN_S");
  const int seconds = env != nullptr ? std::max(10, std::atoi(env)) : 30;
  constexpr int c_quantum = 256;
  const std::string noise = memory_dir() + "/noise.wav";  // pw-play reads it on its realtime thread
  std::mt19937 random(29);
  std::uniform_real_distribution<float> uniform(-0.2f, 0.2f);
  ASSERT_TRUE(test_support::write_wav(
      noise, 1, c_rate, uint32_t(c_rate) * uint32_t(seconds + 1),
      [&](uint32_t f, int) { return f < uint32_t(c_rate) ? 0.0f : uniform(random); }, test_support::wav_encoding_t::pcm16));
  const double stall_at_s = 1.0 + 0.6 * seconds;
  for (const path_t& path : {c_device_path, c_link_path}) {
    SCOPED_TRACE(path.name);
    start_engine(path, c_quantum);
    const long reported = engine_status().value("latency_frames", 0);
    bool stalled = false;
    double stall_started_s = 0;
    const test_support::stereo_wav_t probe = play_and_record(path, noise, std::string("noise_") + path.name, [&](double t) {
      if (!stalled && t >= stall_at_s) {
        stalled = true;
        stall_started_s = t;
        kill(engine, SIGSTOP);
        std::this_thread::sleep_for(1000ms);
        kill(engine, SIGCONT);
      }
    });
    ASSERT_TRUE(stalled);
    const long onset = test_support::first_onset(probe.left, 0.01f);
    ASSERT_GE(onset, 0) << "the noise never reached the probe";
    const std::vector<float> reference = render_offline(probe.left, std::string("noise_") + path.name);
    ASSERT_EQ(reference.size(), probe.left.size());
    // Recording time of the stall: the player started with the recording 0.5 s in, after its 1 s
    // of silence; the stall zone is generous because pw-play's start moves with the machine's load.
    const double onset_s = double(onset) / c_rate;
    const double stall_s = onset_s + stall_started_s - 1.0;
    const long start = onset + c_rate / 10, end = long(probe.left.size()) - c_rate;
    const follow_t f = follow(probe.left, reference, probe.right, start, end);

    const auto in_stall_zone = [&](double t) { return t >= stall_s - 1.5 && t <= stall_s + 4.0; };
    int engine_misses = 0, source_gaps = 0, steps_outside = 0;
    std::ostringstream misses;
    for (const auto& m : f.misses) {
      if (in_stall_zone(m.at_s)) continue;
      source_gaps += m.source_gap;
      engine_misses += !m.source_gap;
      if (!m.source_gap && engine_misses <= 8) {
        misses << " " << m.at_s << " s (best " << m.best_correlation << " at lag " << m.best_lag << ")";
      }
    }
    const int lag_before_stall = f.first_lag;
    for (const auto& s : f.steps) {
      if (!in_stall_zone(s.at_s)) ++steps_outside;
      std::cout << "[ figures ] " << path.name << ": lag " << s.from_lag << " -> " << s.to_lag << " frames at " << s.at_s
                << " s\n";
    }
    std::cout << "[ figures ] " << path.name << ", " << seconds << " s of noise at quantum " << c_quantum << ": "
              << f.windows << " windows of 0.1 s; outside the stall at " << stall_s << " s: " << engine_misses
              << " unmatched, " << source_gaps << " unmatched where the recorded input has a gap, " << steps_outside
              << " lag steps; lag " << lag_before_stall << " frames before the stall, " << f.last_lag
              << " at the end; the engine reports " << reported << "\n";
    if (engine_misses > 0) std::cout << "[ figures ] " << path.name << ": first unmatched windows:" << misses.str() << "\n";
    EXPECT_GE(f.windows, (seconds - 2) * 10);
    // On the idle build machine both counts are mostly 0 over 30 s, and a cycle is lost every one
    // to two minutes over ten (the README's figures), as the test's own realtime players lose
    // theirs: a shared 2-core VM without a realtime kernel holds even realtime threads up now
    // and then. A rare lost cycle is tolerated; a path that loses cycles as a habit (an
    // ordinary-priority audio thread did every few seconds) or keeps the extra cushion is not.
    EXPECT_LE(engine_misses, std::max(3, f.windows / 50));
    EXPECT_LE(steps_outside, 2);
    EXPECT_LE(std::abs(f.last_lag - lag_before_stall), c_quantum) << "the path kept the cushion the stall built";
    // Three quanta, or four after a start that kept a block more (see the impulse test).
    EXPECT_LE(lag_before_stall, 4 * c_quantum);
  }
}

}  // namespace
