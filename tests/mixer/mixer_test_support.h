// Shared set-up for the mixer tests: a private configuration folder (so head-tracker ports
// are picked by the system and personal HRTF files live in a temporary place), the real mixer
// registered, and small signal helpers.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace mixer_test
