/*
 * Helpers for engine tests on a real PipeWire session: a 12-channel loopback whose sink "bedin"
 * feeds the source "bed", a stereo null sink "phones", and a tone file played into bedin, plus
 * reading one channel back from a float WAV. The fixture shares one session for the whole suite
 * and creates the HAL and device manager for each test. SetUp waits until both devices enumerate,
 * and eventually runs the queue between polls so posted callbacks are processed.
 */
#include "standalone/pipewire_bed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/wav_writer.h"

namespace standalone_test {

using devices_test::pipewire_session_t;

namespace {
const char* c_bed_positions = "[FL FR FC LFE RL RR SL SR TFL TFR TRL TRR]";
}  // namespace

// Clamps to [-1, 1], then scales and rounds half away from zero: 0.5 gives 16383.5, which becomes
// 16384.
int16_t pcm16(float v) { return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

// The writer's (frame, channel) callback order is turned into the (channel, frame) order of
// `sample`.
void write_bed_wav(const std::string& path, uint32_t frames, const std::function<float(int, uint32_t)>& sample) {
  test_support::write_wav(path, c_bed_channels, c_bed_rate, frames,
                          [&](uint32_t frame, int channel) { return sample(channel, frame); },
                          test_support::wav_encoding_t::pcm16);
}

// Walks the RIFF chunks after the 12-byte header and reads the data chunk as interleaved 32-bit
// floats, e.g. channel 3 of 12 takes samples 3, 15, 27 and so on. Odd chunk sizes skip a pad byte,
// a size past the end is clamped, and no data chunk gives an empty vector.
std::vector<float> read_wav_channel(const std::string& path, int channel, int channels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, &bytes[at + 4], 4);
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / sizeof(float);
      std::vector<float> out;
      for (size_t i = static_cast<size_t>(channel); i < count; i += static_cast<size_t>(channels)) {
        float v = 0;
        std::memcpy(&v, &bytes[at + 8 + i * sizeof(float)], sizeof v);
        out.push_back(v);
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

void spawn_bed_loopback(pipewire_session_t& session) {
  const std::string pos = c_bed_positions;
  session.spawn({"pw-loopback",
                 "--capture-props=media.class=Audio/Sink node.name=bedin audio.channels=12 audio.position=" + pos,
                 "--playback-props=media.class=Audio/Source node.name=bed audio.channels=12 audio.position=" + pos},
                "loopback.log");
}

// The session is returned even when not ready, so the caller can show why_not; the caller owns and
// deletes it.
pipewire_session_t* start_tone_bed_session(int seconds, double amplitude) {
  auto* session = new pipewire_session_t();
  if (!session->ready()) return session;
  spawn_bed_loopback(*session);
  create_null_sink(*session, "phones", "Phones");
  const std::string wav = session->dir().file("bed.wav");
  // Channel c carries a sine at 200 + 100·c Hz, from 200 Hz on channel 0 to 1300 Hz on channel 11.
  write_bed_wav(wav, static_cast<uint32_t>(seconds) * c_bed_rate, [amplitude](int c, uint32_t i) {
    return static_cast<float>(amplitude * std::sin(2 * M_PI * (200.0 + 100.0 * c) * i / c_bed_rate));
  });
  session->spawn({"pw-play", "--target", "bedin", wav}, "play.log");
  return session;
}

// object.linger=true keeps the node after pw-cli exits.
void create_null_sink(pipewire_session_t& session, const std::string& name, const std::string& description) {
  session.run({"pw-cli", "create-node", "adapter",
               "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" + description +
                   "\" media.class=Audio/Sink object.linger=true audio.channels=2 audio.position=[FL FR] }"});
}

// Shared by every test in the suite and deleted once in TearDownTestSuite.
pipewire_session_t* pipewire_engine_fixture_t::session = nullptr;

void pipewire_engine_fixture_t::TearDownTestSuite() {
  delete session;
  session = nullptr;
}

void pipewire_engine_fixture_t::SetUp() {
  ASSERT_TRUE(session->ready()) << session->why_not();
  std::string error;
  pw = hal::pw_hal_t::create(error);
  ASSERT_TRUE(pw) << error;
  adm = adm_create(pw);
  ASSERT_TRUE(eventually([&] { return uid_id(true, "bed") && uid_id(false, "phones"); }));
}

// The engine goes first, and its pending queued work runs while the device manager still exists;
// forced settings are released before the manager and the HAL are dropped.
void pipewire_engine_fixture_t::TearDown() {
  engine.reset();
  queue.run_pending();
  if (adm) adm_release_forced_settings(adm);
  adm.reset();
  pw.reset();
}

// Runs the queue before each check, so the condition is tested at least once even with a zero
// timeout; polls every 20 ms.
bool pipewire_engine_fixture_t::eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    queue.run_pending();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns 0 when no device has the uid; eventually treats that 0 as false.
uint32_t pipewire_engine_fixture_t::uid_id(bool input, const std::string& uid) {
  for (const ad_cx_pt& d : adm_enum(adm, input)) {
    if (ad_instance_uid(d) == uid) return ad_device_id(d);
  }
  return 0;
}

}  // namespace standalone_test
