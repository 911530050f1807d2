// The engine's three device roles (input, render, copy) as one table. The control part (main
// thread) owns every field; the audio side reads only `io` and `state`, which are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/adm.h"
#include "standalone/device_type.h"

/// Device states (input_state, render_state, copy_state).
enum device_state_e : int32_t {
  device_ready = 0,
  device_restarting = 1,
  device_unconfirmed = 2,
  device_refused = 4,
};

// A role emptied because its device left the system (or named in the settings but not present
// at start), and that device: when a device with its UID is listed again while the role is
// still empty, it takes the role back. Saved as the role's device meanwhile; cleared when the
// user chooses for the role.
struct departed_t {
  std::string uid;
  std::string name;
  bool link = false;
  std::vector<int16_t> mapping;  // the role's mapping when it left, given back on return
};

struct role_t {
  role_t(e_device_type role_type, const char* role_name, const char* settings_key)
      : type(role_type), name(role_name), key(settings_key) {}

  const e_device_type type;
  const char* const name;  // in logs: "input", "render", "copy"
  const char* const key;   // in the settings file
  ad_cx_pt device;
  // The same device as a plain pointer for the IO threads, which compare but never own.
  std::atomic<ad_cx_t*> io{nullptr};
  std::atomic<int32_t> state{device_unconfirmed};
  int channels = 0;
  std::vector<int> buffer_sizes;  // offered at the engine's rate
  // Read when the device was selected: a device that has left can no longer be asked.
  std::string uid;
  departed_t departed;
  departed_t stored_departed;  // with the settings view's snapshot

  /// Main.
  void set_device(ad_cx_pt selected) {
    device = std::move(selected);
    io.store(device.get());
  }
  /// Main: a device that is ready or none at all holds nothing back.
  bool ready_or_empty() const { return !device || state.load() == device_ready; }
};

/// Indexed by e_device_type.
using roles_t = std::array<role_t, 3>;

/// The order a rate change is led in and devices restart in: each device restarts once, in
/// its first role.
constexpr std::array<e_device_type, 3> c_role_order = {device_type_render, device_type_input, device_type_copy_input};
