/*
 * Gives every driver object an id, a place in a process-wide registry and a table of declared
 * properties, and answers from that table the generic property questions: is it present, is it
 * settable, how large is it. Ids come from a static counter that each constructor increments, so
 * construction order decides them, and the registry maps each id back to its object for
 * find_object. Derived classes fill the table with add_property in their constructors and supply
 * the getters and setters themselves; kv_out provides their shared helpers for checking space and
 * writing results.
 */
#include "driver/kv_audio_object.h"

#include <utility>

namespace {

// A function-local static is built on first use, so objects constructed during static
// initialisation in other files still find the registry ready.
std::map<kv_object_id_t, kv_audio_object_t*>& objects() {
  static std::map<kv_object_id_t, kv_audio_object_t*> registry;
  return registry;
}

}  // namespace

// Starts at 0, so the first object constructed gets id 1 and each later one the next number.
uint32_t kv_audio_object_t::last_id = 0;

// id_ is taken from the incremented counter before the object registers, so the registry entry and
// id() always agree; the registry holds the raw pointer and does not own the object.
kv_audio_object_t::kv_audio_object_t(std::string name, uint32_t scope, kv_object_id_t owner)
    : scope_(scope), owner_id_(owner), id_(++last_id), name_(std::move(name)) {
  objects()[id_] = this;
}

kv_audio_object_t* kv_audio_object_t::find_object(kv_object_id_t id) {
  auto it = objects().find(id);
  return it == objects().end() ? nullptr : it->second;
}

// Kept apart from the general registry; kv_device_t's constructor appends its own id, and
// RelatedDevices and its size function both read this list.
std::vector<kv_object_id_t>& kv_audio_object_t::devices() {
  static std::vector<kv_object_id_t> ids;
  return ids;
}

// Assigning through the map replaces any earlier entry for the same selector, so the last
// declaration wins.
void kv_audio_object_t::add_property(uint32_t selector, uint32_t size, bool settable) {
  properties_[selector] = kv_property_item_t{selector, size, settable, {}, {}};
}

void kv_audio_object_t::add_property(uint32_t selector, std::function<bool(const kv_property_address_t&)> presence,
                                     uint32_t size, bool settable) {
  properties_[selector] = kv_property_item_t{selector, size, settable, std::move(presence), {}};
}

// The fixed size is left at 0 because get_property_data_size prefers size_fn whenever one is set.
void kv_audio_object_t::add_property(uint32_t selector, std::function<uint32_t(const kv_property_address_t&)> size_fn,
                                     bool settable) {
  properties_[selector] = kv_property_item_t{selector, 0, settable, {}, std::move(size_fn)};
}

void kv_audio_object_t::check_object(kv_object_id_t object, const char* what) const {
  if (object != id_) throw kv_exception(kv_error_bad_object, std::string("object is not a ") + what);
}

// Clearing the count first means a setter that fails afterwards still reports no changes.
void kv_audio_object_t::check_changes(kv_changes_t* changes) {
  kv_require(changes != nullptr, kv_error_illegal_operation, "no place to return number of properties modified");
  changes->count = 0;
}

// A foreign id fails here with 'nope', while check_object fails with '!obj'; an undeclared
// selector fails with 'who?'.
const kv_property_item_t& kv_audio_object_t::declared(kv_object_id_t object,
                                                       const kv_property_address_t& address) const {
  if (object != id_) throw kv_exception(kv_error_illegal_operation, "object is not a " + name_);
  auto it = properties_.find(address.selector);
  if (it == properties_.end()) throw kv_exception(kv_error_unknown_property, "unknown property");
  return it->second;
}

// Never throws: a foreign id, an undeclared selector or a presence predicate that rejects the
// address all give false.
bool kv_audio_object_t::has_property(kv_driver_t&, kv_object_id_t object, pid_t, const kv_property_address_t& address) {
  if (object != id_) return false;
  auto it = properties_.find(address.selector);
  if (it == properties_.end()) return false;
  return it->second.presence ? it->second.presence(address) : true;
}

// An unknown property goes back to the caller as its bare status code; every other failure passes
// through handle_exception.
kv_status_t kv_audio_object_t::is_property_settable(kv_driver_t&, kv_object_id_t object, pid_t,
                                                    const kv_property_address_t& address, bool& out) {
  try {
    out = declared(object, address).settable;
    return kv_no_error;
  } catch (const kv_exception& e) {
    if (e.code() == kv_error_unknown_property) return e.code();
    return kv_exception::handle_exception(e, "kv_audio_object_t::is_property_settable");
  }
}

// For example, a device's Streams size comes from its size function and depends on the address's
// scope, while the Name size is the fixed 8.
kv_status_t kv_audio_object_t::get_property_data_size(kv_driver_t&, kv_object_id_t object, pid_t,
                                                      const kv_property_call_t& call, uint32_t& out_size) {
  try {
    const kv_property_item_t& item = declared(object, call.address);
    out_size = item.size_fn ? item.size_fn(call.address) : item.size;
    return kv_no_error;
  } catch (const kv_exception& e) {
    if (e.code() == kv_error_unknown_property) return e.code();
    return kv_exception::handle_exception(e, "kv_audio_object_t::get_property_data_size");
  }
}

namespace kv_out {

void need(uint32_t data_size, uint32_t needed, const char* prefix, const char* constant) {
  if (data_size < needed) throw kv_exception(kv_error_bad_property_size, std::string(prefix) + constant);
}

// Copies whole ids only: with 3 ids and data_size 10, fit is min(3, 10/4) = 2, so 8 bytes are
// written and out_size is 8; with data_size below 4 nothing is copied and out_size is 0.
void put_ids(void* out, uint32_t data_size, uint32_t& out_size, const std::vector<kv_object_id_t>& ids) {
  const size_t fit = std::min<size_t>(ids.size(), data_size / sizeof(kv_object_id_t));
  if (fit > 0) std::memcpy(out, ids.data(), fit * sizeof(kv_object_id_t));
  out_size = static_cast<uint32_t>(fit * sizeof(kv_object_id_t));
}

}  // namespace kv_out
