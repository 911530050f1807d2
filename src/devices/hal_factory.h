// The one place that chooses the hardware layer's backend.
// TAVLIN_AUDIO_BACKEND=pipewire (the default) or sim; an explicit name overrides it.
#pragma once

#include <string>

#include "devices/hal/hal.h"

namespace hal {

constexpr const char* c_backend_env = "TAVLIN_AUDIO_BACKEND";

/// "sim", "pipewire", or "" to read TAVLIN_AUDIO_BACKEND (unset means "pipewire").
std::string backend_name(const std::string& requested = {});
/// A new layer on the named backend. The sim backend comes with a 12-channel input and a
/// stereo output as the defaults; a PipeWire daemon that cannot be reached yields an empty
/// sim layer (no devices) after an error line in the log.
hal_pt hal_create(const std::string& requested = {});
/// Any thread: the process-wide layer, created on first use.
hal_pt hal_default();

}  // namespace hal
