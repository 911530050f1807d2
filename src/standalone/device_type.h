// The roles a device can hold in the standalone engine. The device layer knows nothing of
// them: a device is a device to it; the engine gives one a role and tells its UI about it.
#pragma once

/// Also the index into the engine's role table (roles_t).
enum e_device_type : int {
  device_type_input = 0,
  device_type_copy_input = 1,
  device_type_render = 2,
};
