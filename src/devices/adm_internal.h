// Helpers shared by the manager's translation units.
#pragma once

#include "devices/adm.h"
#include "devices/adm_context.h"

namespace adm_detail {

constexpr hal::property_address_t global(hal::selector_e selector) {
  return {selector, hal::scope_global, hal::c_element_main};
}

struct watched_property_t {
  hal::property_address_t address;
  uint32_t flag;
};

/// The device properties the manager watches, each with its change flag.
inline constexpr watched_property_t c_device_props_to_listen[] = {
    {global(hal::sel_name), ad_change_name},
    {global(hal::sel_nominal_sample_rate), ad_change_sample_rate},
    {global(hal::sel_available_nominal_sample_rates), ad_change_sample_rates},
    {global(hal::sel_buffer_frame_size), ad_change_buffer_size},
    {global(hal::sel_buffer_frame_size_range), ad_change_buffer_size_range},
    {{hal::sel_stream_configuration, hal::scope_input, hal::c_element_main}, ad_change_input_streams},
    {{hal::sel_stream_configuration, hal::scope_output, hal::c_element_main}, ad_change_output_streams},
};

/// The system-object properties watched for default-device changes.
inline constexpr watched_property_t c_system_object_props_to_listen[] = {
    {global(hal::sel_default_input_device), ad_change_default_input},
    {global(hal::sel_default_output_device), ad_change_default_output},
};

/// Creates a device record and registers its listeners (caller holds devices_lock exclusively).
ad_cx_pt ad_new(const adm_cx_pt& adm, uint32_t id);
/// Marks the device deleted and removes its listeners; a second call does nothing.
void ad_delete(const ad_cx_pt& ad);
/// Re-reads the nominal rate into the cache (0 on failure).
void ad_read_sample_rate(const ad_cx_pt& ad);
std::string ad_read_string(const hal::hal_pt& hal, uint32_t id, hal::selector_e selector);

/// Notification thread: the listener registered for every watched device property.
void device_property_listener(hal::object_id_t id, uint32_t count, const hal::property_address_t* addresses,
                              void* client);

}  // namespace adm_detail
