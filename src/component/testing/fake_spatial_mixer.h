// A configurable stand-in for the spatial mixer, for tests of the render core and front ends.
// It records every control call, can report head tracking / personalized HRTF writable or
// not, can answer HRTF mode 2, can fail chosen calls, and renders by pulling its input
// through the render callback and writing L = sum of inputs × gain, R = the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/audio_unit.h"

namespace au::testing {

struct fake_call_t {
  std::string op;  // "initialize", "uninitialize", "set_property", "get_property", "get_property_info",
                   // "set_parameter", "get_parameter", "render"
  uint32_t id = 0;
  uint32_t scope = 0;
  uint32_t element = 0;
  uint32_t value_u32 = 0;  // first four bytes of a set property / get result, when any
  float value_f32 = 0;     // parameter value
  uint32_t size = 0;
};

struct fake_mixer_state_t {
  std::mutex mutex;
  // Configuration (set by the test before or between calls).
  bool head_tracking_writable = true;
  bool hrtf_writable = true;
  uint32_t reported_hrtf_mode = 0;  // what get_property(3113) answers; set_property overwrites it
  uint32_t reported_head_tracking = 0;
  std::map<std::pair<std::string, uint32_t>, status_t> failures;  // (op, id) → status to return
  bool fail_render = false;

  // Observations.
  std::vector<fake_call_t> calls;
  int instances_created = 0;
  int instances_disposed = 0;
  std::atomic<float> gain_db{0};
  uint32_t preset = 0;
  uint32_t max_frames = 4096;
  uint32_t input_channels = 0;
  uint32_t input_layout_tag = 0;
  render_callback_t callback{};
  std::atomic<uint64_t> rendered_frames{0};
  std::atomic<uint64_t> render_calls{0};

  std::vector<fake_call_t> calls_named(const std::string& op, uint32_t id);
  void clear_calls();
};

/// Registers the fake as the spatial mixer component; every instance shares `state`.
std::shared_ptr<fake_mixer_state_t> install_fake_spatial_mixer();
/// Removes the spatial mixer component, as on a system that has none.
void uninstall_spatial_mixer();

}  // namespace au::testing
