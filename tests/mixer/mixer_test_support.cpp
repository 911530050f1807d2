#include "mixer/mixer_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/config.h"
#include "mixer/room.h"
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
  // HRTF sets are cached per process run, not in the user's cache.
  ::setenv("XDG_CACHE_HOME", (root() + "/cache").c_str(), 1);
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
  mixer::pink_filter_t pink;
  for (auto& v : x) v = static_cast<float>(pink.step(dist(rng)));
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

ypr_sender_t::ypr_sender_t(int port, float yaw, float pitch, float roll) {
  // OSC: address and type tag, each NUL-terminated and padded to four bytes, then big-endian floats.
  std::vector<uint8_t> message;
  for (const char* text : {"/ypr", ",fff"}) {
    const size_t length = std::strlen(text);
    message.insert(message.end(), text, text + length);
    message.resize(message.size() + 4 - length % 4, 0);
  }
  for (const float value : {yaw, pitch, roll}) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<uint8_t>(bits >> shift));
  }
  thread_ = std::thread([this, port, message] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop_.load()) {
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
  });
}

void ypr_sender_t::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace mixer_test
