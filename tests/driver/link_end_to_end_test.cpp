// The virtual device end to end on a private PipeWire session: sonovane-link publishes "Sonovane
// Link", a 12-channel file is played into it, `tavlin-standalone --headless` renders it from the
// link to a stereo null sink, and the sink's monitor is recorded and compared with the offline
// render of the same file. The daemon is then killed and restarted under the running engine,
// and extra readers (one reading, one that never reads) are put on the link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "engine_status.h"
#include "pipewire_session.h"
#include "region_test_support.h"
#include "support/eventually.h"
#include "support/signal_match.h"
#include "support/wav_reader.h"
#include "support/wav_writer.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr int c_rate = 48000;
constexpr int c_bed_channels = 12;
constexpr int c_link_channels = 16;
// The bed is played into the link with the link's own 16 positions (the auxiliary pairs silent),
// so that PipeWire's converters pass every channel through one to one. The offline render reads the
// same 12 channels in the mixer's order (sides before rears).
constexpr const char* c_link_map = "FL,FR,FC,LFE,SL,SR,RL,RR,TFL,TFR,TRL,TRR,FLC,FRC,BLC,BRC";

/// A float WAV file of `channels` channels at the test's rate; sample(frame, channel) gives each value.
template <typename F>
void write_wav(const std::string& path, int channels, uint32_t frames, F&& sample) {
  ASSERT_TRUE(test_support::write_wav(path, channels, c_rate, frames, std::forward<F>(sample))) << path;
}

float peak(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

/// What the process's descriptors point at ("socket:[123]", "anon_inode:[eventfd]", paths).
std::vector<std::string> open_fds(pid_t pid) {
  std::error_code ec;
  std::vector<std::string> targets;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    targets.push_back(std::filesystem::read_symlink(it->path(), link_ec).string());
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}
std::string describe(const std::vector<std::string>& fds) {
  std::string text;
  for (const std::string& fd : fds) text += fd + " ";
  return text;
}

/// A reader on the link that counts the blocks it is handed.
class counting_client_t : public kv_tavlin_driver_client_t {
 public:
  using kv_tavlin_driver_client_t::kv_tavlin_driver_client_t;
  ~counting_client_t() override { deactivate_driver_client(); }
  std::atomic<uint64_t> blocks{0};

 protected:
  void process_data_block(const kv_tavlin_driver_client_data_t&) override { ++blocks; }
};

class link_end_to_end_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.why_not();
    link.socket_path = session.dir().file("link.sock");
    link.shared_data_name = "/tavlin_link_e2e." + std::to_string(getpid());
    setenv("TAVLIN_LINK_SOCKET", link.socket_path.c_str(), 1);
    setenv("TAVLIN_LINK_SHARED_DATA", link.shared_data_name.c_str(), 1);
    ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                           "{ factory.name=support.null-audio-sink node.name=phones node.description=\"Phones\" "
                           "media.class=Audio/Sink object.linger=true audio.channels=2 audio.position=[FL FR] }"}),
              0);
    start_daemon();
    engine = session.spawn({TAVLIN_STANDALONE_APP, "--headless", "--input", "Sonovane Link", "--render", "Phones",
                            "--profile", "1", "--rate", "48000", "--settings", session.dir().file("settings.json"),
                            "--json"},
                           "engine.log");
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(eventually([&] { return engine_status().value("input", "") == "ready"; }, 15000ms)) << log("engine.log");
  }
  void TearDown() override {
    session.stop(engine, SIGTERM);
    session.stop(daemon, SIGTERM);
    shm_unlink(link.shared_data_name.c_str());
  }

  /// Starts sonovane-link and waits until its node is listed.
  void start_daemon() {
    daemon = session.spawn({SONOVANE_LINK_APP, "--storage", session.dir().file("storage.json")},
                           "sonovane-link." + std::to_string(++daemon_starts) + ".log");
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return session.run({"sh", "-c", "pw-dump | grep -q '\"Sonovane Link\"'"}) == 0; },
                           10000ms));
  }

  /// The engine's last status line.
  nlohmann::json engine_status() { return driver_test::last_status_line(log("engine.log")); }
  bool engine_renders_audio() {
    const nlohmann::json s = engine_status();
    return s.value("playing", false) && s.value("input", "") == "ready" && s.value("post_peak_db", -100.0) > -40.0;
  }

  /// Plays a file of the link's 16 channels into "Sonovane Link".
  pid_t play(const std::string& file) {
    return session.spawn({"pw-play", "--target", "sonovane-link", "--channels", std::to_string(c_link_channels),
                          "--channel-map", c_link_map, "--rate", std::to_string(c_rate), file},
                         "pw-play.log");
  }
  pid_t record(const std::string& file) {
    return session.spawn({"pw-record", "--target", "phones", "-P", "stream.capture.sink=true", "--rate",
                          std::to_string(c_rate), "--channels", "2", "--format", "f32", file},
                         "pw-record.log");
  }
  /// Waits for a player to end by itself (bounded); stops it otherwise.
  void finish(pid_t player, std::chrono::milliseconds timeout) {
    eventually([&] { return waitpid(player, nullptr, WNOHANG) == player; }, timeout);
    session.stop(player, SIGTERM);
  }

  std::string log(const std::string& name) {
    std::ifstream in(session.dir().file(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// 12 channels of independent noise (0.5 s of silence first), long enough to line up: the
  /// bed file for the offline render, and the same bed in the link's 16 channels to play.
  std::pair<std::string, std::string> write_noise_bed(double seconds) {
    const std::string bed = session.dir().file("noise_bed.wav"), link_bed = session.dir().file("noise_link.wav");
    const uint32_t lead = c_rate / 2, frames = lead + static_cast<uint32_t>(seconds * c_rate);
    std::mt19937 random(17);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> samples(size_t(frames) * c_bed_channels);
    for (size_t i = size_t(lead) * c_bed_channels; i < samples.size(); ++i) samples[i] = noise(random);
    write_wav(bed, c_bed_channels, frames, [&](uint32_t f, int c) { return samples[f * c_bed_channels + c]; });
    write_wav(link_bed, c_link_channels, frames,
              [&](uint32_t f, int c) { return c < c_bed_channels ? samples[f * c_bed_channels + c] : 0.0f; });
    return {bed, link_bed};
  }

  devices_test::pipewire_session_t session;
  link_names_t link;
  pid_t daemon = -1;
  pid_t engine = -1;
  int daemon_starts = 0;
};

TEST_F(link_end_to_end_test, renders_what_is_played_into_the_link_like_the_offline_render_and_survives_restarts) {
  const auto [bed, link_bed] = write_noise_bed(3.0);
  const std::string offline = session.dir().file("offline.wav");
  ASSERT_EQ(session.run({TAVLIN_RENDER_APP, bed, offline, "--profile", "1", "--no-tail", "--order", "L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr"}, 20000), 0)
      << log("tool.log");
  const test_support::stereo_wav_t reference = test_support::read_stereo_float_wav(offline);
  ASSERT_GT(reference.left.size(), size_t(c_rate * 3));

  const std::string recording_file = session.dir().file("recording.wav");
  const pid_t recorder = record(recording_file);
  std::this_thread::sleep_for(300ms);
  finish(play(link_bed), 8000ms);
  std::this_thread::sleep_for(500ms);
  session.stop(recorder, SIGINT);
  const test_support::stereo_wav_t recording = test_support::read_stereo_float_wav(recording_file);
  ASSERT_GT(recording.left.size(), size_t(c_rate * 3)) << log("pw-record.log");

  // Onsets line the two up roughly; the best lag around that gives the correlation, stretch by
  // stretch well inside the noise. A stretch holding an xrun of the loaded graph (the machine is
  // shared) is told apart from a wrong render by counting: most stretches must match.
  constexpr long c_search = 3000, c_skip = c_rate / 4, c_length = c_rate / 4, c_stretches = 8;
  for (const auto& [ear, ref, rec] : {std::tuple{"left", &reference.left, &recording.left},
                                      std::tuple{"right", &reference.right, &recording.right}}) {
    const long ref_onset = test_support::first_onset(*ref, 0.1f * peak(*ref));
    const long rec_onset = test_support::first_onset(*rec, 0.1f * peak(*rec));
    ASSERT_GE(ref_onset, 0);
    ASSERT_GE(rec_onset, 0) << ear << " ear: the recording is silent\n" << log("engine.log");
    int matching = 0;
    std::ostringstream figures;
    for (long k = 0; k < c_stretches; ++k) {
      const long ref_start = ref_onset + c_skip + k * c_length;
      const long rec_start = rec_onset + c_skip + k * c_length - c_search;  // moved by the onsets' lag
      ASSERT_GE(rec_start, 0);
      ASSERT_LE(size_t(ref_start + c_length), ref->size());
      ASSERT_LE(size_t(rec_start + c_length + 2 * c_search), rec->size()) << log("pw-record.log");
      const auto match = test_support::best_aligned_match(
          std::span<const float>(*ref).subspan(size_t(ref_start), c_length),
          std::span<const float>(*rec).subspan(size_t(rec_start), c_length + 2 * c_search), 2 * c_search);
      if (match.correlation >= 0.99) ++matching;
      figures << " " << match.correlation << "@" << (rec_start + match.lag_frames - ref_start);
    }
    EXPECT_GE(matching, c_stretches - 2) << ear << " ear, correlation@lag per stretch:" << figures.str();
    std::cout << "[ figures ] " << ear << " ear, correlation@lag per 0.25 s stretch:" << figures.str() << "\n";
  }

  // Kill the daemon under the running engine three times; each time the engine drops the link,
  // takes it back once "Sonovane Link" is listed again, and renders what is played into it.
  const std::string tone = session.dir().file("tone.wav");
  write_wav(tone, c_link_channels, c_rate * 2, [](uint32_t f, int c) {
    return c == 2 ? 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * f / c_rate)) : 0.0f;
  });
  // Counted with no player connected; a stream that just ended may still be closing, so the
  // count is given a moment to settle.
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> fds_before = open_fds(engine);
  for (int restart = 1; restart <= 3; ++restart) {
    session.stop(daemon, SIGKILL);
    ASSERT_TRUE(eventually([&] { return engine_status().value("input", "") == "none"; }, 10000ms))
        << "restart " << restart << "\n" << log("engine.log");
    start_daemon();
    const pid_t player = play(tone);
    EXPECT_TRUE(eventually([&] { return engine_renders_audio(); }, 10000ms))
        << "restart " << restart << ": " << engine_status().dump() << "\n" << log("engine.log");
    finish(player, 5000ms);
  }
  std::vector<std::string> fds_after;
  EXPECT_TRUE(eventually([&] { return (fds_after = open_fds(engine)).size() == fds_before.size(); }, 3000ms))
      << "before: " << describe(fds_before) << "\nafter: " << describe(fds_after);
  std::cout << "[ figures ] engine fds before the restarts " << fds_before.size() << ", after three "
            << fds_after.size() << "\n";
}

TEST_F(link_end_to_end_test, a_second_reader_and_a_reader_that_stops_reading_do_not_stall_the_cycle) {
  const std::string tone = session.dir().file("tone.wav");
  write_wav(tone, c_link_channels, c_rate * 15, [](uint32_t f, int c) {
    return c == 2 ? 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * f / c_rate)) : 0.0f;
  });
  const pid_t player = play(tone);
  ASSERT_TRUE(eventually([&] { return engine_renders_audio(); }, 10000ms)) << log("engine.log");

  // A second application on the link, reading, and a third that connects and never reads.
  counting_client_t second(link);
  second.activate_driver_client();
  ASSERT_TRUE(second.is_driver_client_active());
  const int stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, link.socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  // Pokes pile up unread until the daemon's send buffer for that reader is full; from then on
  // its pokes fail at once.
  const auto unread_bytes = [&] {
    int n = 0;
    ioctl(stalled, FIONREAD, &n);
    return n;
  };
  int last = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const int now = unread_bytes();
        const bool settled = now > 0 && now == last;
        last = now;
        std::this_thread::sleep_for(480ms);
        return settled && unread_bytes() == now;
      },
      20000ms))
      << "unread " << unread_bytes();

  link_test::region_probe_t region(link.shared_data_name);
  ASSERT_TRUE(region.is_ready());
  const uint64_t time_before = region.record()->sample_time, blocks_before = second.blocks.load();
  std::this_thread::sleep_for(1000ms);
  const uint64_t advanced = region.record()->sample_time - time_before, blocks = second.blocks.load() - blocks_before;
  std::cout << "[ figures ] with a stalled reader (" << unread_bytes() << " bytes unread): the cycle advanced "
            << advanced << " frames in 1 s, the second reader got " << blocks << " blocks\n";
  EXPECT_GT(advanced, uint64_t(c_rate * 8 / 10));
  EXPECT_GT(blocks, 10u);
  EXPECT_TRUE(engine_renders_audio()) << engine_status().dump();
  close(stalled);
  session.stop(player, SIGTERM);
}

TEST_F(link_end_to_end_test, latency_from_the_link_to_the_render_device_against_the_predicted_cushion) {
  // A probe sink records, in one stream and so on one clock, what the player sends into the
  // link (left) and what the engine plays into the render device (right).
  ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                         "{ factory.name=support.null-audio-sink node.name=probe media.class=Audio/Sink "
                         "object.linger=true audio.channels=2 audio.position=[FL FR] }"}),
            0);
  const std::string impulse = session.dir().file("impulse.wav");
  write_wav(impulse, c_link_channels, c_rate * 3, [](uint32_t f, int c) { return c == 0 && f == c_rate * 3 / 2 ? 0.9f : 0.0f; });
  const std::string probe_file = session.dir().file("probe.wav");
  const pid_t recorder = session.spawn({"pw-record", "--target", "probe", "-P", "stream.capture.sink=true", "--rate",
                                        std::to_string(c_rate), "--channels", "2", "--format", "f32", probe_file},
                                       "probe-record.log");
  ASSERT_TRUE(eventually([&] { return session.run({"pw-link", "phones:monitor_FL", "probe:playback_FR"}) == 0; }, 5000ms));
  const pid_t player = session.spawn({"pw-play", "-P", "node.name=impulse_player", "--target", "sonovane-link",
                                      "--channels", std::to_string(c_link_channels), "--channel-map", c_link_map,
                                      "--rate", std::to_string(c_rate), impulse},
                                     "pw-play.log");
  ASSERT_TRUE(eventually([&] { return session.run({"pw-link", "impulse_player:output_FL", "probe:playback_FL"}) == 0; },
                         1000ms));
  finish(player, 8000ms);
  std::this_thread::sleep_for(500ms);
  session.stop(recorder, SIGINT);
  const test_support::stereo_wav_t probe = test_support::read_stereo_float_wav(probe_file);
  const long played = test_support::first_onset(probe.left, 0.5f);
  const long rendered = test_support::first_onset(probe.right, 0.1f * peak(probe.right));
  ASSERT_GE(played, 0) << log("probe-record.log");
  ASSERT_GT(rendered, played) << "peak " << peak(probe.right);
  const nlohmann::json status = engine_status();
  const int cushion = status.value("cushion_frames", 0);
  const int latency = status.value("latency_frames", 0);
  const int buffer = status.value("buffer", 0);
  std::cout << "[ figures ] link to render device: " << rendered - played << " frames ("
            << 1000.0 * double(rendered - played) / c_rate << " ms); engine's cushion " << cushion
            << " frames, its latency " << latency << " frames (" << 1000.0 * latency / c_rate << " ms), engine buffer "
            << buffer << " frames\n";
  // The engine adds its cushion and the render device's block; the link's hop from the
  // daemon's cycle to the engine's thread adds at most one more block, and the render core's
  // delay to the impulse's peak a few dozen frames.
  EXPECT_GE(rendered - played, cushion);
  EXPECT_LE(rendered - played, latency + buffer + 64);
}

}  // namespace
