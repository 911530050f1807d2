// Shared set-up for the mixer tests: a private configuration folder (so head-tracker ports
// are picked by the system and personal HRTF files live in a temporary place), the real mixer
// registered, and small signal helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mixer_test {

/// Points XDG_CONFIG_HOME at a private folder and writes config.json with `extra` keys merged
/// into the test defaults (tracker ports 0, log to stderr at level err). Registers the mixer.
void use_config(const nlohmann::json& extra = nlohmann::json::object());
/// The private product configuration folder (…/com.kelvadorine.tavlin).
std::string config_dir();

/// Deterministic white noise in [-amplitude, amplitude].
std::vector<float> noise(size_t frames, uint32_t seed, float amplitude = 0.5f);
/// Pink noise (Voss-McCartney-like filtering of white noise), RMS about `rms`.
std::vector<float> pink_noise(size_t frames, uint32_t seed, float rms = 0.1f);

struct stereo_t {
  std::vector<float> left, right;
};


double rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX);
size_t first_above(const std::vector<float>& x, float threshold);

/// A head tracker on this machine: sends the OSC message "/ypr" (yaw, pitch, roll in degrees,
/// three floats) to 127.0.0.1:`port` every 50 ms from its own thread until stopped.
class ypr_sender_t {
 public:
  ypr_sender_t(int port, float yaw, float pitch = 0, float roll = 0);
  ~ypr_sender_t() { stop(); }
  ypr_sender_t(const ypr_sender_t&) = delete;
  ypr_sender_t& operator=(const ypr_sender_t&) = delete;
  /// The tracker goes quiet (joins its thread).
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mixer_test
