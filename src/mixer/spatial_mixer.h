// The binaural spatial mixer component.
//
// It renders an N-channel bed (mixer channel order of its layout tag) to binaural stereo and
// answers the component layer's spatial-mixer properties. Besides those it understands two
// properties of its own, both global scope:
// - c_property_head_orientation, for tools that render with a fixed head orientation (the
//   offline renderer's --yaw): three floats (yaw, pitch, roll in degrees; see
//   mixer/orientation.h for the axes). It is used while head tracking is off.
// - c_property_sofa_file: the HRTF set to render with, a path (bytes, no terminating NUL
//   needed). A set named this way replaces config.json's "sofa_file" and the personal set
//   (personalized HRTF is then not offered); an empty path returns to them. Set before the
//   mixer is initialised, a set that cannot be loaded fails the initialisation (no fall-back:
//   whoever names a file wants that file).
// Setting the personalized HRTF mode (3113) also makes the mixer look at the personal file
// again: a set installed or replaced there since the current one was chosen is loaded (in the
// background for real-time front ends) when it is the set to render.
#pragma once

#include <cstdint>

namespace mixer {
constexpr uint32_t c_property_head_orientation = 64000;
constexpr uint32_t c_property_sofa_file = 64001;
constexpr uint32_t c_max_sofa_path_bytes = 4096;
}  // namespace mixer

struct spatial_mixer_options_t {
  /// Front ends that follow a head tracker (the plug-in, the standalone engine): mixers then
  /// listen to the process-wide head-tracker receiver, which binds its UDP ports when the
  /// first of them is initialised. Without it no mixer opens a socket or starts a thread.
  bool head_tracking = false;
  /// Front ends that render in real time: HRTF sets that users name (config.json, the personal
  /// set) load on a worker thread while the current set keeps rendering.
  bool load_sets_in_background = false;
};

/// Registers the spatial mixer with the component layer. Call once at start-up, on the
/// main thread, before the first render core is constructed. Safe to call again: mixers made
/// afterwards follow the new options.
void spatial_mixer_register(const spatial_mixer_options_t& options = {});
