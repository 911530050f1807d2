// Head-tracker input: packet parsing, garbage on the wire, and the mixer's head-tracking
// switch following the tracker's presence.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/lgr.h"
#include "mixer/head_tracker.h"
#include "mixer/spatial_mixer.h"
#include "mixer/spatial_mixer_unit.h"
#include "mixer/render_helpers.h"
#include "support/isolated_home.h"

namespace {

using mixer::head_tracker_t;
using mixer::orientation_t;
using mixer::tracker_settings_t;

std::vector<uint8_t> opentrack(double yaw, double pitch, double roll) {
  const double v[6] = {1, 2, 3, yaw, pitch, roll};
  std::vector<uint8_t> bytes(sizeof v);
  std::memcpy(bytes.data(), v, sizeof v);
  return bytes;
}

void put_string(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  do out.push_back(0); while (out.size() % 4 != 0);
}

void put_float(std::vector<uint8_t>& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

std::vector<uint8_t> osc(const std::string& address, const std::string& types, std::vector<float> values) {
  std::vector<uint8_t> out;
  put_string(out, address);
  put_string(out, types);
  for (float v : values) put_float(out, v);
  return out;
}

// The direction a front source is heard from after the head turns.
float heard_azimuth(const orientation_t& o) {
  const float front[3] = {1, 0, 0};
  float head[3], az, el;
  o.to_head(front, head);
  mixer::direction_to_angles(head, az, el);
  return az;
}

TEST(head_tracker, parses_valid_packets_and_rejects_malformed_ones) {
  const tracker_settings_t s;
  orientation_t o;
  ASSERT_TRUE(head_tracker_t::parse_opentrack(opentrack(30, 0, 0).data(), 48, s, &o));
  EXPECT_NEAR(heard_azimuth(o), -30.0f, 1e-3);  // head turned left: the front moves to the right
  auto ypr = osc("/ypr", ",fff", {-45, 0, 0});
  ASSERT_TRUE(head_tracker_t::parse_osc(ypr.data(), ypr.size(), s, &o));
  EXPECT_NEAR(heard_azimuth(o), 45.0f, 1e-3);
  const float half = std::sqrt(0.5f);
  auto quat = osc("/quaternion", ",ffff", {half, 0, 0, half});  // 90° about z: head turned left
  ASSERT_TRUE(head_tracker_t::parse_osc(quat.data(), quat.size(), s, &o));
  EXPECT_NEAR(heard_azimuth(o), -90.0f, 1e-3);

  tracker_settings_t flipped;
  flipped.yaw_sign = -1;
  ASSERT_TRUE(head_tracker_t::parse_opentrack(opentrack(30, 0, 0).data(), 48, flipped, &o));
  EXPECT_NEAR(heard_azimuth(o), 30.0f, 1e-3);

  const double nan = std::nan("");
  const std::vector<std::vector<uint8_t>> opentrack_garbage = {
      {}, opentrack(30, 0, 0), opentrack(nan, 0, 0), opentrack(1e9, 0, 0), std::vector<uint8_t>(47, 0)};
  EXPECT_FALSE(head_tracker_t::parse_opentrack(opentrack_garbage[1].data(), 40, s, &o));
  for (size_t i = 0; i < opentrack_garbage.size(); ++i) {
    if (i == 1) continue;
    EXPECT_FALSE(head_tracker_t::parse_opentrack(opentrack_garbage[i].data(), opentrack_garbage[i].size(), s, &o)) << i;
  }
  const std::vector<std::vector<uint8_t>> osc_garbage = {
      {},
      {'/', 'y', 'p', 'r'},                          // no terminator
      osc("/ypr", ",ff", {1, 2}),                    // too few values
      osc("/ypr", ",sss", {1, 2, 3}),                // wrong types
      osc("/xyz", ",fff", {1, 2, 3}),                // unknown address
      osc("/quaternion", ",ffff", {0, 0, 0, 0}),     // not a rotation
      osc("/ypr", ",fff", {std::nanf(""), 0, 0}),
      {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
  };
  for (size_t i = 0; i < osc_garbage.size(); ++i) {
    EXPECT_FALSE(head_tracker_t::parse_osc(osc_garbage[i].data(), osc_garbage[i].size(), s, &o)) << i;
  }
  auto truncated = osc("/ypr", ",fff", {1, 2, 3});
  truncated.resize(truncated.size() - 2);
  EXPECT_FALSE(head_tracker_t::parse_osc(truncated.data(), truncated.size(), s, &o));
}

void send_udp(int port, const std::vector<uint8_t>& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

template <typename F>
bool wait_for(F condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Garbage on both ports is counted and ignored; a valid packet makes head tracking writable,
// and turning it on makes the rendering follow the head.
TEST(head_tracker, garbage_is_ignored_and_a_live_tracker_enables_head_tracking) {
  mixer_test::use_config();
  spatial_mixer_register({.head_tracking = true});
  auto tracker = head_tracker_t::shared();
  ASSERT_GT(tracker->opentrack_port(), 0);
  ASSERT_GT(tracker->osc_port(), 0);
  mixer_test::test_processor_t proc;
  proc.prepare(44100, 256, 2, au::layout_tag_stereo, 0);

  const uint64_t rejected = tracker->rejected_packets();
  send_udp(tracker->opentrack_port(), {1, 2, 3});
  send_udp(tracker->osc_port(), std::vector<uint8_t>(700, 0xAB));
  send_udp(tracker->osc_port(), osc("/ypr", ",fff", {std::nanf(""), 0, 0}));
  ASSERT_TRUE(wait_for([&] { return tracker->rejected_packets() >= rejected + 3; }));
  EXPECT_FALSE(tracker->connected());
  EXPECT_FALSE(proc.is_ht_prop_writable());

  send_udp(tracker->opentrack_port(), opentrack(90, 0, 0));  // head turned fully left
  ASSERT_TRUE(wait_for([&] { return tracker->connected(); }));
  EXPECT_TRUE(proc.is_ht_prop_writable());
  proc.turn_on_head_tracking(true);
  EXPECT_TRUE(proc.read_head_tracking());

  // A source on the left (L at +30°) is now behind-right of the head (-60°): louder on the right.
  mixer_test::planar_t in = mixer_test::silence(2, 8192);
  for (size_t n = 4096; n < 8192; ++n) in[0][n] = (n % 2) ? 0.3f : -0.3f;
  const auto out = mixer_test::render(proc, in, {256});
  EXPECT_GT(mixer_test::rms(out.right, 6000), 2 * mixer_test::rms(out.left, 6000));
}

// Turns below the dead band wait until the head rests (the tracker repeats its last
// orientation after 100 ms without packets), then the exact orientation is taken up; a turn of
// the dead band or more is taken up at once.
TEST(head_tracker, small_turns_are_taken_up_when_the_head_rests) {
  mixer_test::use_config();
  spatial_mixer_register({.head_tracking = true});
  auto tracker = head_tracker_t::shared();
  mixer_test::test_processor_t proc;
  proc.prepare(48000, 256, 2, au::layout_tag_stereo, 0);
  send_udp(tracker->opentrack_port(), opentrack(10, 0, 0));
  ASSERT_TRUE(wait_for([&] { return tracker->connected(); }));
  proc.turn_on_head_tracking(true);
  auto* unit = dynamic_cast<mixer::spatial_mixer_unit_t*>(proc.mixer());
  ASSERT_NE(unit, nullptr);
  // Waits until the tracker has the packet's orientation and the mixer renders it.
  const auto renders = [&](double yaw_deg) {
    const auto sent = [&] {
      mixer::orientation_t o;
      head_tracker_t::parse_opentrack(opentrack(yaw_deg, 0, 0).data(), 48, tracker->settings(), &o);
      return o;
    }();
    return wait_for([&] { return tracker->orientation().angle_to_deg(sent) < 0.01f; }) &&
           wait_for([&] { return unit->engine().orientation().angle_to_deg(sent) < 0.01f; });
  };
  EXPECT_TRUE(renders(10));
  send_udp(tracker->opentrack_port(), opentrack(10.5, 0, 0));
  EXPECT_TRUE(renders(10.5)) << "taken up at rest";
  send_udp(tracker->opentrack_port(), opentrack(13, 0, 0));
  EXPECT_TRUE(renders(13));
}

// A port is taken only when it is a number that fits the port range exactly: a huge integer
// does not wrap around into it.
TEST(tracker_settings, ports_must_fit_the_port_range) {
  const auto s = tracker_settings_t::from_config(
      nlohmann::json::parse(R"({"tracker_opentrack_port": 4294967376, "tracker_osc_port": 9001.0})"));
  EXPECT_EQ(s.opentrack_port, 4242);
  EXPECT_EQ(s.osc_port, 9001);
  const auto t = tracker_settings_t::from_config(
      nlohmann::json::parse(R"({"tracker_opentrack_port": -1, "tracker_osc_port": 1e300})"));
  EXPECT_EQ(t.opentrack_port, 4242);
  EXPECT_EQ(t.osc_port, 9000);
}

}  // namespace

namespace {

// Sockets this process holds (UDP or any other).
int open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Only front ends that follow a head tracker start its receiver, and only once a mixer is
// prepared: an offline render or a plain render core opens no port and starts no thread.
TEST(head_tracker, the_receiver_starts_only_where_a_front_end_tracks) {
  mixer_test::use_config();
  {
    mixer_test::test_processor_t proc;
    proc.prepare(48000, 256, 2, au::layout_tag_stereo, 0);
    EXPECT_FALSE(proc.is_ht_prop_writable());
    EXPECT_EQ(open_sockets(), 0);
  }
  spatial_mixer_register({.head_tracking = true});
  mixer_test::test_processor_t tracking;
  EXPECT_EQ(open_sockets(), 0) << "not before the mixer is prepared";
  tracking.prepare(48000, 256, 2, au::layout_tag_stereo, 0);
  EXPECT_EQ(open_sockets(), 2);  // opentrack and OSC
  mixer_test::use_config();
}

// A port held by another process (a second renderer, another DAW) is named in one clear line:
// the tracker's packets go to that process. The other port still listens.
TEST(head_tracker, a_port_taken_by_another_process_is_named_in_one_line) {
  test_support::isolated_home_t home;
  lgr_init({home.log_path(), lgr_lod_dbg, lgr_area_all, false});
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  tracker_settings_t settings;
  settings.opentrack_port = ntohs(addr.sin_port);
  settings.osc_port = 0;
  {
    head_tracker_t tracker(settings);
    EXPECT_GT(tracker.osc_port(), 0);
    EXPECT_EQ(tracker.opentrack_port(), 0);
  }
  ::close(holder);
  const std::string log = home.log();
  size_t lines = 0;
  for (size_t at = log.find("UDP port " + port); at != std::string::npos; at = log.find("UDP port " + port, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("is taken by another process: head-tracking packets sent to it go to that process"),
            std::string::npos)
      << log;
}

}  // namespace
