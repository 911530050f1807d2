// Head-tracker input over UDP on the loopback interface: opentrack's "UDP over network"
// output (one datagram of six little-endian doubles x, y, z, yaw, pitch, roll; degrees) and
// OSC messages "/ypr" (yaw, pitch, roll in degrees) and "/quaternion" (w, x, y, z), also
// inside bundles. A receiver thread owns the sockets; readers only touch atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mixer/orientation.h"

namespace mixer {

struct tracker_settings_t {
  std::string address = "127.0.0.1";
  int opentrack_port = 4242;  // 0: any free port (tests)
  int osc_port = 9000;
  // Which incoming angle (0, 1, 2 as sent) is yaw, pitch and roll, and their signs.
  int yaw_index = 0, pitch_index = 1, roll_index = 2;
  float yaw_sign = 1, pitch_sign = 1, roll_sign = 1;

  /// Reads "tracker_address", "tracker_opentrack_port", "tracker_osc_port",
  /// "tracker_axis_order" (a permutation of "ypr", e.g. "pyr") and "tracker_yaw_sign",
  /// "tracker_pitch_sign", "tracker_roll_sign" (1 or -1). Bad values keep the defaults.
  static tracker_settings_t from_config(const nlohmann::json& document);
};

class head_tracker_t {
 public:
  static constexpr int64_t c_connected_window_ns = 2'000'000'000;

  using listener_fn = std::function<void(const orientation_t&)>;

  /// Main thread: binds the sockets and starts the receiver thread. A port that cannot be
  /// bound is logged; the other input still works.
  explicit head_tracker_t(const tracker_settings_t& settings);
  ~head_tracker_t();
  head_tracker_t(const head_tracker_t&) = delete;
  head_tracker_t& operator=(const head_tracker_t&) = delete;

  /// The process-wide tracker, created from config.json on first use (main thread). Only
  /// front ends that follow a tracker reach it (see spatial_mixer_options_t::head_tracking).
  static std::shared_ptr<head_tracker_t> shared();

  /// Any thread: a valid packet arrived within the last two seconds.
  bool connected() const;
  /// Any thread: the latest orientation received (identity before any).
  orientation_t orientation() const;
  const tracker_settings_t& settings() const { return settings_; }
  uint64_t valid_packets() const { return valid_packets_.load(); }
  uint64_t rejected_packets() const { return rejected_packets_.load(); }
  int opentrack_port() const { return opentrack_port_; }
  int osc_port() const { return osc_port_; }

  /// Main thread: `listener` is called on the receiver thread after each valid packet and
  /// about every 100 ms while connected. remove_listener waits for a running call to end.
  int add_listener(listener_fn listener);
  void remove_listener(int id);

  /// Parsers (any thread). False for anything malformed.
  static bool parse_opentrack(const uint8_t* data, size_t size, const tracker_settings_t& settings,
                              orientation_t* out);
  static bool parse_osc(const uint8_t* data, size_t size, const tracker_settings_t& settings, orientation_t* out);

 private:
  void run();
  void handle(const uint8_t* data, size_t size, bool osc);
  void notify();

  tracker_settings_t settings_;
  int opentrack_fd_ = -1, osc_fd_ = -1;
  int opentrack_port_ = 0, osc_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> last_valid_ns_{0};
  std::atomic<uint64_t> valid_packets_{0}, rejected_packets_{0};
  mutable std::mutex orientation_mutex_;  // receiver thread and control threads only
  orientation_t orientation_;
  std::mutex listeners_mutex_;
  std::map<int, listener_fn> listeners_;
  int next_listener_ = 1;
  std::thread thread_;
};

}  // namespace mixer
