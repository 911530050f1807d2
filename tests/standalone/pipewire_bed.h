// What the engine's PipeWire tests share: a 12-channel source "bed" fed through pw-loopback from
// the sink "bedin", 12-channel WAV files to play into it, and a fixture that holds the device
// layer and the engine on the test's private session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/backends/pipewire/pw_hal.h"
#include "devices/pipewire_session.h"
#include "standalone/engine_fixture.h"

namespace standalone_test {

constexpr uint32_t c_bed_rate = 48000;
constexpr int c_bed_channels = 12;

/// The 16-bit value a file holds for `v` (clamped to full scale).
int16_t pcm16(float v);

/// Writes `frames` frames of 12-channel 16-bit PCM at 48 kHz; sample(channel, frame) gives each value.
void write_bed_wav(const std::string& path, uint32_t frames, const std::function<float(int, uint32_t)>& sample);

/// One channel of a float WAV file written by pw-record (empty when the file has no data).
std::vector<float> read_wav_channel(const std::string& path, int channel, int channels);

/// Starts the loopback: applications play into the sink "bedin", the engine reads the source "bed".
void spawn_bed_loopback(devices_test::pipewire_session_t& session);

/// A new session with the bed loopback and the stereo sink "phones", pw-play sending `seconds`
/// of a tone per channel (200 Hz + 100 Hz per channel, `amplitude` each) into "bedin". The
/// session is returned also when it did not start (see ready()).
devices_test::pipewire_session_t* start_tone_bed_session(int seconds, double amplitude);

/// Creates a stereo null sink (node name `name`) that outlives the tool that made it.
void create_null_sink(devices_test::pipewire_session_t& session, const std::string& name,
                      const std::string& description);

class pipewire_engine_fixture_t : public ::testing::Test {
 protected:
  static void TearDownTestSuite();
  /// Starts the device layer and waits until "bed" and "phones" are listed.
  void SetUp() override;
  void TearDown() override;

  /// Runs the main queue until `condition` holds or `timeout` passes.
  bool eventually(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  uint32_t uid_id(bool input, const std::string& uid);

  static devices_test::pipewire_session_t* session;
  std::shared_ptr<hal::pw_hal_t> pw;
  adm_cx_pt adm;
  main_queue_t queue;
  recording_gui_t gui;
  std::unique_ptr<standalone_processor_t> engine;
};

}  // namespace standalone_test
