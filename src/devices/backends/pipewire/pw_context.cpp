#include "devices/backends/pipewire/pw_context.h"

#include <pipewire/pipewire.h>

namespace hal {

pw_context* new_realtime_context(pw_loop* loop) {
  // The properties are taken by pw_context_new, also when it fails.
  if (pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0)) {
    return context;
  }
  return pw_context_new(loop, nullptr, 0);
}

}  // namespace hal
