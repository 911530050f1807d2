// The binaural spatial mixer component.
//
// It renders an N-channel bed (mixer channel order of its layout tag) to binaural stereo and
// answers the component layer's spatial-mixer properties. Besides those it understands one
// property of its own, for tools that render with a fixed head orientation (the offline
// renderer's --yaw): c_property_head_orientation, global scope, three floats (yaw, pitch,
// roll in degrees; see mixer/orientation.h for the axes). It is used while head tracking is off.
#pragma once

#include <cstdint>

namespace mixer {
constexpr uint32_t c_property_head_orientation = 64000;
}  // namespace mixer

/// Registers the spatial mixer with the component layer. Call once at start-up, on the
/// main thread, before the first render core is constructed. Safe to call again.
void spatial_mixer_register();
