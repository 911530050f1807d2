/*
 * Finds a short channel name by scanning SPA's channel type table and comparing the text after
 * each full type name's last colon.
 */
#include "devices/backends/pipewire/pw_channels.h"

#include <spa/param/audio/raw-types.h>

#include <cstring>

namespace hal {

uint32_t channel_from_short_name(std::string_view name) {
  for (const spa_type_info* info = spa_type_audio_channel; info->name != nullptr; ++info) {
    const char* dot = std::strrchr(info->name, ':');
    if (dot != nullptr && name == dot + 1) return info->type;
  }
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

}  // namespace hal
