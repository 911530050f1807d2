/*
 * Answers the host's property queries and changes for the top two objects, the plug-in and the
 * box. Each constructor registers its selectors with add_property, giving a fixed or computed data
 * size and whether the property is settable. get_property_data and set_property_data check the
 * object id, then switch on the selector in a private get or set that checks buffer sizes with
 * need and writes through kv_out. The box's acquired flag, kept under mutex_, gates both device
 * lists and the plug-in's owned-object list; setting it persists the flag, records changed
 * selectors and schedules a notification for the plug-in. Any unknown selector throws
 * kv_error_unknown_property, which handle_exception returns without logging.
 */
#include "driver/kv_plugin.h"

#include "driver/kv_driver.h"

// Expands to the constant and its spelling, e.g. KV_NAME(kAudioObjectPropertyClass) becomes
// kAudioObjectPropertyClass, "kAudioObjectPropertyClass", filling need's unused third parameter
// and its name parameter in one go.
#define KV_NAME(constant) constant, #constant

namespace {

// Prefix for the error text when the caller's buffer is too small; need appends the property's
// name.
constexpr const char* c_space = "not enough space to return value of ";

// The third parameter is ignored; it exists so KV_NAME can supply the selector value alongside its
// name.
void need(uint32_t data_size, uint32_t needed, uint32_t, const char* constant) {
  kv_out::need(data_size, needed, c_space, constant);
}

// A new string value is created on every call and its reference written to out, so each query
// hands out its own reference.
void put_string(void* out, uint32_t& out_size, const char* text) {
  kv_out::put(out, out_size, kv_string_create(text));
}

/// The string a translation's qualifier carries (a value reference of 8 bytes).
kv_ref_t uid_qualifier(const kv_property_call_t& call, const char* constant) {
  // A missing qualifier and one of the wrong size both fail with kv_error_bad_property_size,
  // naming the property in the text.
  if (call.qualifier == nullptr)
    throw kv_exception(kv_error_bad_property_size, std::string("no qualifier for ") + constant);
  if (call.qualifier_size != sizeof(kv_ref_t))
    throw kv_exception(kv_error_bad_property_size, std::string(constant) + " qualifier has a wrong size");
  kv_ref_t uid = nullptr;
  // The qualifier is copied rather than cast because the host's buffer need not be aligned for a
  // pointer.
  std::memcpy(&uid, call.qualifier, sizeof uid);
  return uid;
}

bool uid_equals(kv_ref_t uid, const char* text) {
  // A null reference or one that is not a string never matches, so a bad qualifier value
  // translates to 0 instead of failing.
  return uid != nullptr && kv_kind(uid) == kv_value_kind_e::string && kv_text(uid) == text;
}

}  // namespace

// Sizes match what get writes: 4 bytes for classes and ids, 8 for a string reference. None of the
// plug-in's properties is settable.
kv_plugin_t::kv_plugin_t() : kv_audio_object_t("plugin") {
  add_property(kAudioObjectPropertyBaseClass, 4, false);
  add_property(kAudioObjectPropertyClass, 4, false);
  add_property(kAudioObjectPropertyOwner, 4, false);
  add_property(kAudioObjectPropertyManufacturer, 8, false);
  // One id, the box, normally and two while acquired; this must agree with the ids vector built in
  // get.
  add_property(kAudioObjectPropertyOwnedObjects, [](const kv_property_address_t&) -> uint32_t {
    return kv_driver_t::get_instance()->box->acquired() ? 8 : 4;
  }, false);
  add_property(kAudioPlugInPropertyBoxList, 4, false);
  add_property(kAudioPlugInPropertyTranslateUIDToBox, 4, false);
  // 4 bytes per device while the box is acquired, e.g. 8 for two devices, and 0 otherwise,
  // matching get's empty answer.
  add_property(kAudioPlugInPropertyDeviceList, [](const kv_property_address_t&) -> uint32_t {
    if (!kv_driver_t::get_instance()->box->acquired()) return 0;
    return static_cast<uint32_t>(4 * devices().size());
  }, false);
  add_property(kAudioPlugInPropertyTranslateUIDToDevice, 4, false);
  add_property(kAudioPlugInPropertyResourceBundle, 8, false);
}

kv_status_t kv_plugin_t::get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t, const kv_property_call_t& call,
                                           uint32_t data_size, uint32_t& out_size, void* out_data) {
  try {
    // check_object runs before get, so a bad id fails before anything is written. Failures become
    // a status here, so the wrapper's guarded sees a returned code rather than an exception.
    check_object(object, "plugin");
    get(driver, call, data_size, out_size, out_data);
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_plugin_t::get_property_data");
  }
}

void kv_plugin_t::get(kv_driver_t& driver, const kv_property_call_t& call, uint32_t size, uint32_t& out_size,
                      void* out) {
  // For fixed-size values need checks the caller's size before kv_out writes, so a short buffer
  // throws without a partial write.
  switch (call.address.selector) {
    case kAudioObjectPropertyBaseClass:
      need(size, 4, KV_NAME(kAudioObjectPropertyBaseClass));
      return kv_out::put(out, out_size, kv_class_object);
    case kAudioObjectPropertyClass:
      need(size, 4, KV_NAME(kAudioObjectPropertyClass));
      return kv_out::put(out, out_size, kv_class_plugin);
    case kAudioObjectPropertyOwner:
      need(size, 4, KV_NAME(kAudioObjectPropertyOwner));
      return kv_out::put(out, out_size, kv_object_unknown);
    case kAudioObjectPropertyManufacturer:
      need(size, 8, KV_NAME(kAudioObjectPropertyManufacturer));
      return put_string(out, out_size, kv_driver_const_t::manufacturer_name);
    case kAudioObjectPropertyOwnedObjects: {
      // While the box is acquired the list has a second entry: the plug-in's owner id field.
      std::vector<kv_object_id_t> ids{driver.box->id()};
      if (driver.box->acquired()) ids.push_back(owner_id_);
      // put_ids is given the caller's size itself rather than a need check, because the list
      // length varies.
      return kv_out::put_ids(out, size, out_size, ids);
    }
    case kAudioPlugInPropertyBoxList:
      need(size, 4, KV_NAME(kAudioPlugInPropertyBoxList));
      return kv_out::put(out, out_size, driver.box->id());
    case kAudioPlugInPropertyTranslateUIDToBox: {
      need(size, 4, KV_NAME(kAudioPlugInPropertyTranslateUIDToBox));
      // need runs before the qualifier is read, so a short output buffer is reported ahead of a
      // bad qualifier.
      kv_ref_t uid = uid_qualifier(call, "kAudioPlugInPropertyTranslateUIDToBox");
      // An unknown UID is not an error: it answers 0.
      return kv_out::put(out, out_size, uid_equals(uid, kv_driver_const_t::box_UID) ? driver.box->id() : 0u);
    }
    case kAudioPlugInPropertyDeviceList:
      // Not acquired means an empty list: out_size is 0, nothing is written and the call still
      // succeeds.
      if (!driver.box->acquired()) {
        out_size = 0;
        return;
      }
      return kv_out::put_ids(out, size, out_size, devices());
    case kAudioPlugInPropertyTranslateUIDToDevice: {
      need(size, 4, KV_NAME(kAudioPlugInPropertyTranslateUIDToDevice));
      kv_ref_t uid = uid_qualifier(call, "kAudioPlugInPropertyTranslateUIDToDevice");
      kv_object_id_t found = 0;
      // Device UIDs are compared with each device object's name; the first match wins, and 0 is
      // written when none matches or a listed id no longer resolves.
      for (kv_object_id_t id : devices()) {
        kv_audio_object_t* device = find_object(id);
        if (device != nullptr && uid_equals(uid, device->name().c_str())) {
          found = id;
          break;
        }
      }
      return kv_out::put(out, out_size, found);
    }
    case kAudioPlugInPropertyResourceBundle:
      need(size, 8, KV_NAME(kAudioPlugInPropertyResourceBundle));
      return put_string(out, out_size, kv_driver_const_t::plugin_bundle_id);
    default:
      // Reaching here means the selector is not handled, and handle_exception returns this code
      // without a log line.
      throw kv_exception(kv_error_unknown_property, "unknown property of the plugin");
  }
}

kv_status_t kv_plugin_t::set_property_data(kv_driver_t&, kv_object_id_t object, pid_t, const kv_property_call_t&,
                                           uint32_t, const void*, kv_changes_t* changes) {
  try {
    // The plug-in has no settable property: once changes and the id pass their checks, the call
    // answers kv_error_unknown_property directly, returned rather than thrown.
    check_changes(changes);
    check_object(object, "plugin");
    return kv_error_unknown_property;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_plugin_t::set_property_data");
  }
}

// ---------------------------------------------------------------------------------------------

kv_box_t::kv_box_t() : kv_audio_object_t("box") {
  // Fixed 4-byte answers, none settable.
  for (uint32_t selector :
       {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
        kAudioBoxPropertyTransportType, kAudioBoxPropertyHasAudio, kAudioBoxPropertyHasVideo, kAudioBoxPropertyHasMIDI,
        kAudioBoxPropertyIsProtected, kAudioBoxPropertyAcquisitionFailed})
    add_property(selector, 4, false);
  // Properties answered with a string reference, 8 bytes each.
  for (uint32_t selector : {kAudioObjectPropertyModelName, kAudioObjectPropertyManufacturer,
                            kAudioObjectPropertySerialNumber, kAudioObjectPropertyFirmwareVersion,
                            kAudioBoxPropertyBoxUID})
    add_property(selector, 8, false);
  // Name, Identify and Acquired are the box's only settable properties, matching the three cases
  // in set.
  add_property(kAudioObjectPropertyName, 8, true);
  // Size 0 matches get, which writes nothing for owned objects.
  add_property(kAudioObjectPropertyOwnedObjects, 0, false);
  add_property(kAudioObjectPropertyIdentify, 4, true);
  add_property(kAudioBoxPropertyAcquired, 4, true);
  // Same rule as the plug-in's device list: 4 bytes per device while acquired, else 0.
  add_property(kAudioBoxPropertyDeviceList, [this](const kv_property_address_t&) -> uint32_t {
    return acquired() ? static_cast<uint32_t>(4 * devices().size()) : 0;
  }, false);
}

bool kv_box_t::acquired() {
  // The lock makes the flag safe to read from any thread while set may be changing it.
  std::lock_guard lock(mutex_);
  return acquired_;
}

void kv_box_t::set_default_name(const char* name) {
  std::lock_guard lock(mutex_);
  // Keeps a name that is already set; only an empty holder receives a string created from name.
  if (name_.get() == nullptr) name_.reset(kv_string_create(name));
}

kv_status_t kv_box_t::get_property_data(kv_driver_t&, kv_object_id_t object, pid_t, const kv_property_call_t& call,
                                        uint32_t data_size, uint32_t& out_size, void* out_data) {
  try {
    // As for the plug-in, the id check precedes get and failures are returned as a status.
    check_object(object, "box");
    get(call, data_size, out_size, out_data);
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_box_t::get_property_data");
  }
}

void kv_box_t::get(const kv_property_call_t& call, uint32_t size, uint32_t& out_size, void* out) {
  // Helpers that check room for one 4-byte value or one 8-byte string reference, then write it.
  const auto u32 = [&](uint32_t value, const char* constant) {
    need(size, 4, 0, constant);
    kv_out::put(out, out_size, value);
  };
  const auto text = [&](const char* value, const char* constant) {
    need(size, 8, 0, constant);
    put_string(out, out_size, value);
  };
  switch (call.address.selector) {
    case kAudioObjectPropertyBaseClass: return u32(kv_class_object, "kAudioObjectPropertyBaseClass");
    case kAudioObjectPropertyClass: return u32(kv_class_box, "kAudioObjectPropertyClass");
    case kAudioObjectPropertyOwner: return u32(kv_object_plugin, "kAudioObjectPropertyOwner");
    case kAudioObjectPropertyName: {
      need(size, 8, KV_NAME(kAudioObjectPropertyName));
      // The reference is taken under the same lock that set uses to replace name_, and is retained
      // before it is written out.
      std::lock_guard lock(mutex_);
      return kv_out::put(out, out_size, kv_retain(name_.get()));
    }
    case kAudioObjectPropertyModelName: return text(kv_driver_const_t::model_name, "kAudioObjectPropertyModelName");
    case kAudioObjectPropertyManufacturer:
      return text(kv_driver_const_t::manufacturer_name, "kAudioObjectPropertyManufacturer");
    // Nothing is written: the box owns no objects.
    case kAudioObjectPropertyOwnedObjects: out_size = 0; return;
    case kAudioObjectPropertyIdentify: return u32(0, "kAudioObjectPropertyIdentify");
    case kAudioObjectPropertySerialNumber: return text(kv_driver_const_t::serial_no, "kAudioObjectPropertySerialNumber");
    case kAudioObjectPropertyFirmwareVersion:
      return text(kv_driver_const_t::firmware_version, "kAudioObjectPropertyFirmwareVersion");
    case kAudioBoxPropertyBoxUID: return text(kv_driver_const_t::box_UID, "kAudioBoxPropertyBoxUID");
    case kAudioBoxPropertyTransportType: return u32(kv_transport_virtual, "kAudioBoxPropertyTransportType");
    case kAudioBoxPropertyHasAudio: return u32(1, "kAudioBoxPropertyHasAudio");
    case kAudioBoxPropertyHasVideo: return u32(0, "kAudioBoxPropertyHasVideo");
    case kAudioBoxPropertyHasMIDI: return u32(0, "kAudioBoxPropertyHasMIDI");
    case kAudioBoxPropertyIsProtected: return u32(0, "kAudioBoxPropertyIsProtected");
    // acquired() takes mutex_ itself; no lock is held at this point, so there is no nested
    // locking.
    case kAudioBoxPropertyAcquired: return u32(acquired() ? 1 : 0, "kAudioBoxPropertyAcquired");
    case kAudioBoxPropertyAcquisitionFailed: return u32(0, "kAudioBoxPropertyAcquisitionFailed");
    case kAudioBoxPropertyDeviceList:
      // Same empty answer as the plug-in's device list while not acquired.
      if (!acquired()) {
        out_size = 0;
        return;
      }
      return kv_out::put_ids(out, size, out_size, devices());
    default:
      throw kv_exception(kv_error_unknown_property, "unknown property of the box");
  }
}

kv_status_t kv_box_t::set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t, const kv_property_call_t& call,
                                        uint32_t data_size, const void* data, kv_changes_t* changes) {
  try {
    // changes is dereferenced and data read only after check_changes and the null-data check have
    // run.
    check_changes(changes);
    check_object(object, "box");
    kv_require(data != nullptr, kv_error_illegal_operation, "no data to set");
    set(driver, call, data_size, data, *changes);
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_box_t::set_property_data");
  }
}

void kv_box_t::set(kv_driver_t& driver, const kv_property_call_t& call, uint32_t size, const void* data,
                   kv_changes_t& changes) {
  switch (call.address.selector) {
    case kAudioBoxPropertyAcquired: {
      // Any nonzero 4-byte value means acquired.
      kv_require(size == 4, kv_error_bad_property_size, "data for kAudioBoxPropertyAcquired has wrong size");
      uint32_t value = 0;
      std::memcpy(&value, data, 4);
      std::lock_guard lock(mutex_);
      // Setting the current value returns early, so repeats write no storage and raise no change,
      // e.g. writing 1 while acquired does nothing.
      if ((value != 0) == acquired_) return;
      acquired_ = value != 0;
      // On a real change the flag is persisted while still under the lock, and both box selectors
      // go into changes for SetPropertyData to report. The plug-in's device list depends on the
      // flag too but is not this call's object, so its notification is scheduled through the
      // driver instead.
      driver.write_storage(kv_driver_const_t::box_storage_key, kv_boolean(acquired_));
      changes.add(kAudioBoxPropertyAcquired);
      changes.add(kAudioBoxPropertyDeviceList);
      driver.notify_later(kv_object_plugin, kAudioPlugInPropertyDeviceList);
      return;
    }
    case kAudioObjectPropertyIdentify:
      kv_require(size == 4, kv_error_bad_property_size, "data for kAudioObjectPropertyIdentify has wrong size");
      // Only the size is checked, the value is not read; a notification of Identify on this box is
      // scheduled with 2000 as notify_later's third argument, and nothing goes into changes.
      driver.notify_later(id(), kAudioObjectPropertyIdentify, 2000);
      return;
    case kAudioObjectPropertyName: {
      kv_require(size == sizeof(kv_ref_t), kv_error_bad_property_size, "data for kAudioObjectPropertyName has wrong size");
      kv_ref_t name = nullptr;
      std::memcpy(&name, data, sizeof name);
      // A null name is accepted as well as a string; any other kind fails with
      // kv_error_illegal_operation.
      kv_require(name == nullptr || kv_kind(name) == kv_value_kind_e::string, kv_error_illegal_operation,
                 "data for kAudioObjectPropertyName is not a string");
      std::lock_guard lock(mutex_);
      // The new name is retained before the holder takes it, and the change is recorded even when
      // the name is the same.
      name_.reset(kv_retain(name));
      changes.add(kAudioObjectPropertyName);
      return;
    }
    default:
      throw kv_exception(kv_error_unknown_property, "unknown property of the box");
  }
}
