// PipeWire's channel positions by the short names of its "audio.position" property.
#pragma once

#include <cstdint>
#include <string_view>

namespace hal {

/// The spa_audio_channel of a short position name ("FL", "TRR", "AUX3"); SPA_AUDIO_CHANNEL_UNKNOWN
/// for a name PipeWire does not know. Any thread; it reads only constant tables.
uint32_t channel_from_short_name(std::string_view name);

}  // namespace hal
