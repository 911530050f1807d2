#include "mixer/mixer_test_support.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/config.h"
#include "mixer/spatial_mixer.h"

namespace mixer_test {

namespace {
std::string& root() {
  static std::string path;
  if (path.empty()) {
    char templ[] = "/tmp/tavlin-mixer-test-XXXXXX";
    path = ::mkdtemp(templ);
    std::atexit([] { std::filesystem::remove_all(root()); });
  }
  return path;
}
}  // namespace

std::string config_dir() { return root() + "/com.kelvadorine.tavlin"; }

void use_config(const nlohmann::json& extra) {
  std::filesystem::create_directories(config_dir());
  nlohmann::json doc = {{"tracker_opentrack_port", 0}, {"tracker_osc_port", 0}, {"lgr_file", "stderr"},
                        {"lgr_lod", "err"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
  std::ofstream(config_dir() + "/config.json") << doc.dump();
  ::setenv("XDG_CONFIG_HOME", root().c_str(), 1);
  ::setenv("XDG_STATE_HOME", root().c_str(), 1);
  // The head tracker is made on first use from the configuration in force: load the test's
  // now, so a tracker made before the first render core binds free ports, not the defaults
  // that another test process (or a real tracker) may hold.
  g_config = config_t::read_from_file(c_product_id);
  spatial_mixer_register();
}

std::vector<float> noise(size_t frames, uint32_t seed, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(frames);
  for (auto& v : x) v = dist(rng);
  return x;
}

std::vector<float> pink_noise(size_t frames, uint32_t seed, float target_rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(frames);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (auto& v : x) {
    const double w = dist(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    v = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
    b6 = w * 0.115926;
  }
  const double r = rms(x);
  for (auto& v : x) v = static_cast<float>(v * target_rms / r);
  return x;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  to = std::min(to, x.size());
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

size_t first_above(const std::vector<float>& x, float threshold) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > threshold) return i;
  }
  return x.size();
}

}  // namespace mixer_test
