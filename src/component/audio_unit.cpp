/*
 * Keeps one process-wide registry of components behind a single mutex, and forwards each unit call
 * to the matching unit_t virtual. register_component adds an entry or replaces the one with the
 * same type, subtype and manufacturer. unregister_component only clears the factory, so entries
 * and their addresses persist and lookups simply skip them. component_find_next walks the list
 * from a given entry, and component_instance_new copies the factory out under the lock before
 * calling it. The unit_* wrappers return err_param for a null handle, and for some null arguments,
 * before they dispatch.
 */
#include "component/audio_unit.h"

#include <algorithm>
#include <list>
#include <mutex>

namespace au {

// The factory doubles as the registered flag: a null factory means unregistered, and matches()
// then hides the entry from lookups.
struct component_t {
  component_description_t description;
  std::string name;
  component_factory_fn factory;
};

namespace {

// Registered components live in a list so that pointers handed out stay valid while other
// registrations come and go; a component is never erased, only emptied of its factory.
std::mutex& registry_mutex() {
  // A function-local static is built on first use, so it exists before any registration from
  // another translation unit, and its initialization is thread-safe.
  static std::mutex mutex;
  return mutex;
}
std::list<component_t>& registry() {
  static std::list<component_t> components;
  return components;
}

// Flags and flags_mask take no part, so descriptions that differ only in flags name the same
// registration.
bool same_identity(const component_description_t& a, const component_description_t& b) {
  return a.type == b.type && a.subtype == b.subtype && a.manufacturer == b.manufacturer;
}

// Zero is a wildcard: a wanted description of {type 'aumx', 0, 0} matches every live component of
// that type, whatever its subtype or manufacturer.
bool field_matches(uint32_t wanted, uint32_t actual) { return wanted == 0 || wanted == actual; }

bool matches(const component_description_t& wanted, const component_t& c) {
  return c.factory != nullptr && field_matches(wanted.type, c.description.type) &&
         field_matches(wanted.subtype, c.description.subtype) &&
         field_matches(wanted.manufacturer, c.description.manufacturer);
}

}  // namespace

// Non-interleaved means each buffer holds one channel, so bytes_per_frame is one 32-bit sample (4
// bytes) whatever the channel count: for 48000 Hz and 2 channels it is still 4.
stream_description_t float_non_interleaved(double sample_rate, uint32_t channels) {
  stream_description_t d;
  d.sample_rate = sample_rate;
  d.format_id = format_linear_pcm;
  d.format_flags = format_flag_is_float | format_flag_is_packed | format_flag_is_non_interleaved;
  d.bytes_per_packet = 4;
  d.frames_per_packet = 1;
  d.bytes_per_frame = 4;
  d.channels_per_frame = channels;
  d.bits_per_channel = 32;
  return d;
}

void register_component(const component_description_t& description, std::string name,
                        component_factory_fn factory) {
  std::lock_guard lock(registry_mutex());
  // A re-registration updates the entry in place, so a component_t pointer handed out earlier
  // keeps its address and now sees the new name and factory.
  for (auto& c : registry()) {
    if (same_identity(c.description, description)) {
      c.name = std::move(name);
      c.factory = std::move(factory);
      return;
    }
  }
  registry().push_back(component_t{description, std::move(name), std::move(factory)});
}

void unregister_component(const component_description_t& description) {
  std::lock_guard lock(registry_mutex());
  for (auto& c : registry()) {
    if (same_identity(c.description, description)) c.factory = nullptr;
  }
}

const component_t* component_find_next(const component_t* after, const component_description_t& description) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().begin();
  if (after != nullptr) {
    // `after` is found by address. If it is not in the list, `it` stays at end and the search
    // below returns null.
    it = std::find_if(registry().begin(), registry().end(), [after](const component_t& c) { return &c == after; });
    // Stepping past `after` lets callers enumerate: start with null and pass each result back in
    // until null comes out.
    if (it != registry().end()) ++it;
  }
  for (; it != registry().end(); ++it) {
    if (matches(description, *it)) return &*it;
  }
  return nullptr;
}

std::string component_name(const component_t* component) {
  if (component == nullptr) return {};
  // The lock is needed because register_component may reassign the name at the same time; the
  // string is copied out while the lock is held.
  std::lock_guard lock(registry_mutex());
  return component->name;
}

status_t component_instance_new(const component_t* component, unit_handle_t* out_unit) {
  if (component == nullptr || out_unit == nullptr) return err_param;
  // The factory is copied under the lock and called after releasing it, so the factory runs
  // without the registry mutex and a concurrent re-registration cannot replace the function being
  // called.
  component_factory_fn factory;
  {
    std::lock_guard lock(registry_mutex());
    factory = component->factory;
  }
  *out_unit = factory ? factory() : nullptr;
  return *out_unit != nullptr ? no_err : err_component_not_found;
}

status_t component_instance_dispose(unit_handle_t unit) {
  if (unit == nullptr) return err_param;
  // Deletion goes through unit_t's virtual destructor. After this the handle dangles and must not
  // be passed to any unit_* call.
  delete unit;
  return no_err;
}

status_t unit_initialize(unit_handle_t unit) { return unit ? unit->initialize() : err_param; }

status_t unit_uninitialize(unit_handle_t unit) { return unit ? unit->uninitialize() : err_param; }

status_t unit_get_property_info(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, uint32_t* size,
                                bool* writable) {
  // size and writable are forwarded unchecked; the unit decides what a null pointer means.
  return unit ? unit->get_property_info(id, scope, element, size, writable) : err_param;
}

status_t unit_get_property(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, void* data,
                           uint32_t* size) {
  // Unlike set_property, the getter rejects null data or size here, so units can write through
  // both pointers.
  if (unit == nullptr || data == nullptr || size == nullptr) return err_param;
  return unit->get_property(id, scope, element, data, size);
}

status_t unit_set_property(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, const void* data,
                           uint32_t size) {
  return unit ? unit->set_property(id, scope, element, data, size) : err_param;
}

status_t unit_get_parameter(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, float* value) {
  if (unit == nullptr || value == nullptr) return err_param;
  return unit->get_parameter(id, scope, element, value);
}

status_t unit_set_parameter(unit_handle_t unit, uint32_t id, uint32_t scope, uint32_t element, float value,
                            uint32_t offset_frames) {
  return unit ? unit->set_parameter(id, scope, element, value, offset_frames) : err_param;
}

status_t unit_render(unit_handle_t unit, uint32_t* action_flags, const timestamp_t* timestamp, uint32_t output_bus,
                     uint32_t frames, buffer_list_t* io_data) {
  // action_flags may be null; it is passed through to the unit as given.
  if (unit == nullptr || timestamp == nullptr || io_data == nullptr) return err_param;
  return unit->render(action_flags, timestamp, output_bus, frames, io_data);
}

}  // namespace au
