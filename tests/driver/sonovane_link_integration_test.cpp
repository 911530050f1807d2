// sonovane-link on a private PipeWire session: the node appears as "Sonovane Link" with 16
// positioned channels, audio played into it reaches the shared region and a connected reader,
// the driver follows the graph's rate, the reader's latency becomes the sink's, and SIGTERM
// takes the link down cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pipewire_session.h"
#include "region_test_support.h"
#include "support/eventually.h"
#include "support/wav_writer.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr int c_rate = 48000;
constexpr int c_channels = 16;
constexpr const char* c_channel_map = "FL,FR,FC,LFE,SL,SR,RL,RR,TFL,TFR,TRL,TRR,FLC,FRC,BLC,BRC";

double tone_hz(int channel) { return 300.0 + 125.0 * channel; }

/// The graph's default quantum in the private session, in frames at c_rate.
constexpr double c_quantum_frames = 1024;

/// The latency downstream of each port of `node_name` in `direction` ("input", "output") that
/// pw-dump lists with a Latency param: its figure for the input direction, in ms at c_rate.
std::vector<double> downstream_latencies_ms(const nlohmann::json& all, const std::string& node_name,
                                            const std::string& direction) {
  std::vector<int> node_ids;
  for (const nlohmann::json& object : all) {
    if (object.value("type", "") != "PipeWire:Interface:Node" || !object.contains("info")) continue;
    if (object["info"].value("props", nlohmann::json::object()).value("node.name", "") == node_name)
      node_ids.push_back(object.value("id", -1));
  }
  std::vector<double> latencies;
  for (const nlohmann::json& object : all) {
    if (object.value("type", "") != "PipeWire:Interface:Port" || !object.contains("info")) continue;
    const nlohmann::json& info = object["info"];
    const nlohmann::json props = info.value("props", nlohmann::json::object());
    if (info.value("direction", "") != direction || props.value("port.monitor", false)) continue;
    if (std::find(node_ids.begin(), node_ids.end(), props.value("node.id", -2)) == node_ids.end()) continue;
    const nlohmann::json params = info.value("params", nlohmann::json::object());
    for (const nlohmann::json& latency : params.value("Latency", nlohmann::json::array())) {
      if (latency.value("direction", "") != "Input") continue;
      latencies.push_back(1000.0 * (latency.value("minQuantum", 0.0) * c_quantum_frames + latency.value("minRate", 0)) /
                              c_rate + latency.value("minNs", 0.0) / 1e6);
    }
  }
  return latencies;
}

/// A float WAV file of `channels` channels: channel c is a sine at tone_hz(c) where `sounding`
/// says so (all channels when it is empty), silence elsewhere.
void write_tones(const std::string& path, double seconds, int channels = c_channels,
                 const std::vector<bool>& sounding = {}) {
  const uint32_t frames = static_cast<uint32_t>(seconds * c_rate);
  ASSERT_TRUE(test_support::write_wav(path, channels, c_rate, frames, [&](uint32_t f, int c) {
    const bool on = sounding.empty() || sounding[static_cast<size_t>(c)];
    return on ? 0.25f * static_cast<float>(std::sin(2.0 * M_PI * tone_hz(c) * f / c_rate)) : 0.0f;
  })) << path;
}

/// Power of `samples` at `hz` (Goertzel).
double power_at(const std::vector<float>& samples, double hz, double rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

/// An engine stand-in that counts the blocks the link hands it.
class counting_client_t : public kv_tavlin_driver_client_t {
 public:
  using kv_tavlin_driver_client_t::kv_tavlin_driver_client_t;
  ~counting_client_t() override { deactivate_driver_client(); }
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> loud_blocks{0};
  std::atomic<float> peaks[c_channels]{};  // largest magnitude seen per channel

 protected:
  void process_data_block(const kv_tavlin_driver_client_data_t& data) override {
    ++blocks;
    if (data.channels == 16 && data.frames > 0 && std::fabs(data.buffers[11][data.frames / 2]) > 0.0f) ++loud_blocks;
    for (uint32_t c = 0; c < data.channels && c < static_cast<uint32_t>(c_channels); ++c)
      for (uint32_t f = 0; f < data.frames; ++f)
        if (std::fabs(data.buffers[c][f]) > peaks[c].load(std::memory_order_relaxed))
          peaks[c].store(std::fabs(data.buffers[c][f]), std::memory_order_relaxed);
  }
};

class sonovane_link_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << session.why_not();
    link.socket_path = session.dir().file("link.sock");
    link.shared_data_name = "/tavlin_link_it." + std::to_string(getpid());
    setenv("TAVLIN_LINK_SOCKET", link.socket_path.c_str(), 1);
    setenv("TAVLIN_LINK_SHARED_DATA", link.shared_data_name.c_str(), 1);
    daemon = session.spawn({SONOVANE_LINK_APP, "--storage", session.dir().file("storage.json")}, "sonovane-link.log");
    ASSERT_GT(daemon, 0);
  }
  void TearDown() override {
    session.stop(daemon, SIGTERM);
    shm_unlink(link.shared_data_name.c_str());
  }

  /// Everything pw-dump lists, or null.
  nlohmann::json dump() {
    const std::string dump = session.dir().file("dump.json");
    const pid_t pid = session.spawn({"sh", "-c", "pw-dump > " + dump}, "pw-dump.log");
    for (int i = 0; i < 250 && kill(pid, 0) == 0; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(20ms);
    }
    session.stop(pid, SIGKILL);
    std::ifstream in(dump);
    nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
    return all.is_array() ? all : nlohmann::json();
  }

  /// The node's entry in pw-dump, or null.
  nlohmann::json find_node() {
    const nlohmann::json all = dump();
    if (all.is_null()) return nullptr;
    for (const nlohmann::json& object : all) {
      if (!object.is_object() || object.value("type", "") != "PipeWire:Interface:Node") continue;
      if (!object.contains("info") || !object["info"].is_object()) continue;
      const nlohmann::json& info = object["info"];
      if (!info.contains("props") || !info["props"].is_object()) continue;
      if (info["props"].value("node.name", "") != "sonovane-link") continue;
      // Wait until the node's formats are published too.
      if (!info.contains("params") || !info["params"].is_object() || !info["params"].contains("EnumFormat")) continue;
      return object;
    }
    return nullptr;
  }

  /// Plays `file` into the link with `channel_map` and waits until the region has run on for
  /// `settle`; returns the end frame of the region's latest block.
  uint64_t play_and_settle(const std::string& file, int channels, const std::string& channel_map,
                           link_test::region_probe_t& region, std::chrono::milliseconds settle) {
    const uint64_t before = region.record()->sample_time;
    const pid_t player = session.spawn({"pw-play", "--target", "sonovane-link", "--channels", std::to_string(channels),
                                        "--channel-map", channel_map, "--rate", std::to_string(c_rate), file},
                                       "pw-play.log");
    const bool running = eventually([&] { return region.record()->running == 1 && region.record()->sample_time > before; },
                                    10000ms);
    std::this_thread::sleep_for(settle);
    const uint64_t end = region.record()->sample_time + region.record()->frames;
    session.stop(player, SIGTERM);
    return running ? end : 0;
  }

  /// The last 16384 frames of channel c in the region, up to `end`.
  static std::vector<float> ring_tail(link_test::region_probe_t& region, int c, uint64_t end) {
    std::vector<float> ring(16384);
    for (uint64_t t = end - 16384; t < end; ++t) ring[t - (end - 16384)] = region.record()->ring[c][t & 0x3fff];
    return ring;
  }

  std::string daemon_log() { return log("sonovane-link.log"); }
  std::string log(const std::string& name) {
    std::ifstream in(session.dir().file(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  devices_test::pipewire_session_t session;
  link_names_t link;
  pid_t daemon = -1;
};

TEST_F(sonovane_link_test, node_appears_plays_into_the_region_follows_the_graph_rate_and_stops_cleanly) {
  nlohmann::json node;
  ASSERT_TRUE(eventually([&] { return !(node = find_node()).is_null(); }, 10000ms)) << daemon_log();
  const nlohmann::json props = node["info"]["props"];
  EXPECT_EQ(props.value("media.class", ""), "Audio/Sink");
  EXPECT_EQ(props.value("node.description", ""), "Sonovane Link");
  const nlohmann::json formats = node["info"]["params"].value("EnumFormat", nlohmann::json::array());
  ASSERT_FALSE(formats.empty()) << node.dump(1);
  EXPECT_EQ(formats[0].value("channels", 0), 16);
  const nlohmann::json position = formats[0].value("position", nlohmann::json::array());
  ASSERT_EQ(position.size(), 16u);
  EXPECT_EQ(position[0], "FL");
  EXPECT_EQ(position[3], "LFE");
  EXPECT_EQ(position[11], "TRR");
  EXPECT_EQ(position[12], "FLC");
  EXPECT_EQ(position[15], "BRC");

  // A reader on the link, as the standalone engine would connect.
  struct stat st{};
  ASSERT_TRUE(eventually([&] { return stat(link.socket_path.c_str(), &st) == 0; }, 5000ms));
  counting_client_t reader(link);
  reader.activate_driver_client();
  ASSERT_TRUE(reader.is_driver_client_active());

  const std::string tones = session.dir().file("tones.wav");
  write_tones(tones, 3.0);
  const pid_t player = session.spawn({"pw-play", "--target", "sonovane-link", "--channels", "16", "--channel-map",
                                      c_channel_map, "--rate", std::to_string(c_rate), tones},
                                     "pw-play.log");
  link_test::region_probe_t region(link.shared_data_name);
  ASSERT_TRUE(region.is_ready());
  // The graph runs at 48 kHz: the daemon asks the driver for it, and IO restarts at that rate.
  ASSERT_TRUE(eventually([&] { return region.record()->running == 1 && region.record()->sample_rate == 48000.0f; },
                         10000ms))
      << daemon_log() << "running " << int(region.record()->running) << " rate " << region.record()->sample_rate
      << " time " << region.record()->sample_time << " frames " << region.record()->frames << "\n"
      << log("pw-play.log");
  std::this_thread::sleep_for(1500ms);
  const uint64_t end = region.record()->sample_time + region.record()->frames;
  ASSERT_GT(end, 16384u) << daemon_log() << log("pw-play.log");
  session.stop(player, SIGTERM);
  // Every channel arrives in its place.
  for (int c = 0; c < c_channels; ++c) {
    std::vector<float> ring(16384);
    for (uint64_t t = end - 16384; t < end; ++t) ring[t - (end - 16384)] = region.record()->ring[c][t & 0x3fff];
    const double own = power_at(ring, tone_hz(c), c_rate);
    for (int other = 0; other < c_channels; ++other) {
      if (other == c) continue;
      EXPECT_GT(own, 100.0 * power_at(ring, tone_hz(other), c_rate)) << "channel " << c << " vs " << other;
    }
  }
  EXPECT_GT(reader.blocks.load(), 10u);  // poked once per cycle, read from the region
  EXPECT_GT(reader.loud_blocks.load(), 10u);

  session.stop(daemon, SIGTERM);
  daemon = -1;
  EXPECT_NE(stat(link.socket_path.c_str(), &st), 0) << "socket left behind\n" << daemon_log();
  EXPECT_EQ(region.record()->running, 0);
  EXPECT_NE(daemon_log().find("asked the driver for that rate"), std::string::npos) << daemon_log();
}

// Channels 13-16 (the auxiliary pairs) played alone, each with its own tone, reach the link's
// client each on its own channel; and a 7.1 player with fewer channels than the link keeps its
// rear channels on the rear inputs instead of being folded down to the front pair.
TEST_F(sonovane_link_test, auxiliary_channels_and_a_smaller_surround_player_arrive_in_their_places) {
  struct stat st{};
  ASSERT_TRUE(eventually([&] { return stat(link.socket_path.c_str(), &st) == 0; }, 10000ms)) << daemon_log();
  counting_client_t reader(link);
  reader.activate_driver_client();
  ASSERT_TRUE(reader.is_driver_client_active());
  link_test::region_probe_t region(link.shared_data_name);
  ASSERT_TRUE(region.is_ready());

  constexpr int c_first_aux = 12;
  std::vector<bool> aux_only(c_channels, false);
  for (int c = c_first_aux; c < c_channels; ++c) aux_only[static_cast<size_t>(c)] = true;
  const std::string aux_file = session.dir().file("aux.wav");
  write_tones(aux_file, 3.0, c_channels, aux_only);
  uint64_t end = play_and_settle(aux_file, c_channels, c_channel_map, region, 1500ms);
  ASSERT_GT(end, 16384u) << daemon_log() << log("pw-play.log");
  for (int c = 0; c < c_channels; ++c) {
    if (c < c_first_aux) {
      EXPECT_LT(reader.peaks[c].load(), 1e-4f) << "bed channel " << c << " should be silent";
      continue;
    }
    EXPECT_GT(reader.peaks[c].load(), 0.1f) << "channel " << c + 1 << " did not reach the link's client";
    const std::vector<float> ring = ring_tail(region, c, end);
    const double own = power_at(ring, tone_hz(c), c_rate);
    for (int other = c_first_aux; other < c_channels; ++other) {
      if (other == c) continue;
      EXPECT_GT(own, 100.0 * power_at(ring, tone_hz(other), c_rate)) << "channel " << c << " vs " << other;
    }
  }

  // PipeWire's own 7.1 order puts the rears before the sides; the link's ports are matched by
  // position, so RL (the player's fifth channel) must arrive on the link's channel 7.
  constexpr int c_player_rl = 4;
  constexpr int c_link_rl = 6;
  std::vector<bool> rl_only(8, false);
  rl_only[c_player_rl] = true;
  const std::string surround_file = session.dir().file("rl71.wav");
  write_tones(surround_file, 3.0, 8, rl_only);
  end = play_and_settle(surround_file, 8, "FL,FR,FC,LFE,RL,RR,SL,SR", region, 1500ms);
  ASSERT_GT(end, 16384u) << daemon_log() << log("pw-play.log");
  const double tone = tone_hz(c_player_rl);
  const double on_rl = power_at(ring_tail(region, c_link_rl, end), tone, c_rate);
  EXPECT_GT(on_rl, 1.0) << "the 7.1 player's RL did not reach the link's RL";
  for (int c : {0, 1})
    EXPECT_LT(power_at(ring_tail(region, c, end), tone, c_rate), 0.01 * on_rl) << "RL folded into channel " << c;
}

// What the application adds after the link (its cushions and its device) becomes the sink's
// latency, and PipeWire hands it on to every player linked to the sink: what a player's
// stream time (and a PulseAudio client's stream latency) counts to keep pictures in sync.
TEST_F(sonovane_link_test, latency_the_reader_publishes_reaches_the_sink_and_its_players) {
  struct stat st{};
  ASSERT_TRUE(eventually([&] { return stat(link.socket_path.c_str(), &st) == 0; }, 10000ms)) << daemon_log();
  counting_client_t reader(link);
  reader.activate_driver_client();
  ASSERT_TRUE(reader.is_driver_client_active());
  const std::string tone = session.dir().file("stereo.wav");
  write_tones(tone, 20.0, 2);
  const pid_t player = session.spawn({"pw-play", "--target", "sonovane-link", "--channels", "2", "--channel-map",
                                      "FL,FR", "--rate", std::to_string(c_rate), tone},
                                     "pw-play.log");
  ASSERT_GT(player, 0);

  constexpr double c_quantum_ms = 1000.0 * c_quantum_frames / c_rate;
  struct case_t {
    uint32_t frames;  // at the link's rate, 48 kHz like the graph's
    double expected_ms;
  };
  for (const case_t& c : {case_t{2400, 50.0}, case_t{0, 0.0}}) {
    reader.publish_reader_latency(c.frames);
    std::vector<double> sink, played;
    const bool reported = eventually(
        [&] {
          const nlohmann::json all = dump();
          sink = downstream_latencies_ms(all, "sonovane-link", "input");
          played = downstream_latencies_ms(all, "pw-play", "output");
          const auto near = [&](double ms) { return std::fabs(ms - c.expected_ms) <= c_quantum_ms; };
          return sink.size() == static_cast<size_t>(c_channels) && !played.empty() &&
                 std::all_of(sink.begin(), sink.end(), near) && std::all_of(played.begin(), played.end(), near);
        },
        10000ms);
    const auto text = [](const std::vector<double>& values) {
      std::ostringstream out;
      for (double v : values) out << v << " ";
      return out.str();
    };
    EXPECT_TRUE(reported) << c.frames << " frames published; sink ports (ms): " << text(sink)
                          << "; player ports (ms): " << text(played) << "\n"
                          << daemon_log() << log("pw-play.log");
  }
  session.stop(player, SIGTERM);
}

}  // namespace
