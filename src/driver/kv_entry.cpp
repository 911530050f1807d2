// The library's exported face: the factory, the interface table, and the wrappers that check
// every call, route it into the driver and turn failures into status codes.
#include <cstring>

#include "driver/kv_device.h"
#include "driver/kv_driver.h"
#include "driver/kv_exception.h"

namespace {

/// The one driver of this library, built while the library loads.
kv_tavlin_driver_t s_driver;

// Accepts only the exact reference that entry_point stored in gAudioServerPlugInDriverRef, so null
// or any other pointer throws kv_error_bad_object before the singleton is looked up; the second
// check also fails the call when get_instance() yields null. Every wrapper calls this first, so
// this is what the host sees for a stale or foreign reference.
kv_driver_t& check_driver(const void* driver) {
  kv_require(driver != nullptr && driver == kv_driver_t::gAudioServerPlugInDriverRef, kv_error_bad_object,
             "bad driver reference");
  kv_driver_t* instance = kv_driver_t::get_instance();
  kv_require(instance != nullptr, kv_error_bad_object, "bad driver reference");
  return *instance;
}

// A device id passes only if it is in kv_audio_object_t::devices() and find_object() resolves it
// to a kv_device_t. An unlisted id fails with kv_error_bad_object, while a listed id that is not a
// device fails with kv_error_bad_property_size.
kv_device_t& check_device(kv_object_id_t device_id) {
  bool listed = false;
  // The scan visits the whole list; once a match sets listed, the || keeps it true.
  for (kv_object_id_t id : kv_audio_object_t::devices()) listed = listed || id == device_id;
  kv_require(listed, kv_error_bad_object, "bad device ID");
  auto* device = dynamic_cast<kv_device_t*>(kv_audio_object_t::find_object(device_id));
  kv_require(device != nullptr, kv_error_bad_property_size, "cannot find device by id");
  return *device;
}

// Only proves that an address was given and that the id names some object; the kind of object is
// not checked here, and the target's own property methods validate the id for their class.
kv_audio_object_t& route(const kv_property_address_t* address, kv_object_id_t object) {
  kv_require(address != nullptr, kv_error_illegal_operation, "no address");
  kv_audio_object_t* target = kv_audio_object_t::find_object(object);
  kv_require(target != nullptr, kv_error_illegal_operation, "wrong object");
  return *target;
}

/// Runs `body`, turning any failure into its status code and one system log line.
template <typename F>
kv_status_t guarded(const char* entry, F&& body) {
  // Status codes returned by body pass through untouched; only thrown failures are converted, a
  // kv_exception to its own code and any other std::exception or non-standard throw to
  // kv_error_illegal_operation, as handle_exception and handle_unknown do.
  try {
    return body();
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, entry);
  } catch (...) {
    return kv_exception::handle_unknown(entry);
  }
}

}  // namespace

// The static functions the interface table points at. Each one except CreateDevice and
// DestroyDevice validates the driver reference first, then the device id or property address, then
// any output pointer, and only then forwards into the driver, device or target object, so a bad
// argument is reported before any object code runs.
struct kv_wrapper_t {
  static kv_status_t QueryInterface(void* driver, kv_uuid_t interface_id, void** out) {
    // Order matters: a bad driver reference or a null out throws and is logged, while an
    // unsupported interface id returns kv_error_no_interface plainly, with no log line and no
    // change to the reference count.
    return guarded("kv_driver_t::query_interface", [&] {
      kv_driver_t& d = check_driver(driver);
      kv_require(out != nullptr, kv_error_illegal_operation, "no pointer to return the interface");
      if (!(interface_id == kv_uuid_iunknown) && !(interface_id == kv_uuid_driver_interface))
        return kv_error_no_interface;
      // The count is raised before the reference is handed out, so each successful query must be
      // balanced by one Release from the caller.
      d.add_ref();
      *out = kv_driver_t::gAudioServerPlugInDriverRef;
      return kv_no_error;
    });
  }
  static uint32_t AddRef(void* driver) {
    // Not wrapped in guarded because the result is a reference count, not a status: a
    // std::exception from the checks is logged and 0 is returned instead.
    try {
      return check_driver(driver).add_ref();
    } catch (const std::exception& e) {
      kv_exception::handle_exception(e, "kv_driver_t::add_ref");
      return 0;
    }
  }
  static uint32_t Release(void* driver) {
    // Same shape as AddRef: a failed check logs and yields 0 rather than a count.
    try {
      return check_driver(driver).release();
    } catch (const std::exception& e) {
      kv_exception::handle_exception(e, "kv_driver_t::release");
      return 0;
    }
  }
  static kv_status_t Initialize(kv_driver_ref_t driver, const kv_host_interface_t* host) {
    // The host interface given here is what d.host() later returns to SetPropertyData for change
    // notifications.
    return guarded("kv_driver_t::initialize", [&] { return check_driver(driver).initialize(host); });
  }
  static kv_status_t CreateDevice(kv_driver_ref_t, kv_ref_t, const void*, kv_object_id_t*) {
    // The device set is fixed, so creating is refused outright, without checking the driver
    // reference.
    return kv_error_unsupported_operation;
  }
  static kv_status_t DestroyDevice(kv_driver_ref_t, kv_object_id_t) { return kv_error_unsupported_operation; }
  // Clients are not tracked on add: a valid driver reference and device id are all this needs to
  // succeed.
  static kv_status_t AddDeviceClient(kv_driver_ref_t driver, kv_object_id_t device, const void*) {
    return guarded("kv_driver_t::add_device_client", [&] {
      check_driver(driver);
      check_device(device);
      return kv_no_error;
    });
  }
  static kv_status_t RemoveDeviceClient(kv_driver_ref_t driver, kv_object_id_t device, const void*) {
    return guarded("kv_driver_t::remove_device_client", [&] {
      check_driver(driver);
      // Removal, unlike adding, is forwarded to the device, whose status is returned as is.
      return check_device(device).remove_device_client();
    });
  }
  static kv_status_t PerformDeviceConfigurationChange(kv_driver_ref_t driver, kv_object_id_t device, uint64_t action,
                                                      void* info) {
    return guarded("kv_driver_t::perform_device_configuration_change", [&] {
      kv_driver_t& d = check_driver(driver);
      check_device(device);
      // The device id is validated here, but the change itself is carried out by the driver, which
      // receives the id, action and info unchanged.
      return d.device_configuration_change(device, action, info);
    });
  }
  static kv_status_t AbortDeviceConfigurationChange(kv_driver_ref_t driver, kv_object_id_t device, uint64_t, void*) {
    return guarded("kv_driver_t::abort_device_configuration_change", [&] {
      check_driver(driver);
      check_device(device);
      // Nothing is undone on abort; valid ids simply return kv_no_error.
      return kv_no_error;
    });
  }
  static bool HasProperty(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                          const kv_property_address_t* address) {
    // Returns bool, so failures become false after logging, and an unknown property is not logged
    // because handle_exception skips that code. C++17 evaluates route() before the argument list,
    // so *address is read only after route() has rejected a null address.
    try {
      kv_driver_t& d = check_driver(driver);
      return route(address, object).has_property(d, object, client, *address);
    } catch (const std::exception& e) {
      kv_exception::handle_exception(e, "kv_driver_t::has_property");
      return false;
    }
  }
  static kv_status_t IsPropertySettable(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                        const kv_property_address_t* address, bool* out) {
    return guarded("kv_driver_t::is_property_settable", [&] {
      kv_driver_t& d = check_driver(driver);
      kv_audio_object_t& target = route(address, object);
      // The output pointer is checked after route(), so a missing address or object is reported
      // ahead of a missing output slot.
      kv_require(out != nullptr, kv_error_illegal_operation, "no place for return value");
      return target.is_property_settable(d, object, client, *address, *out);
    });
  }
  static kv_status_t GetPropertyDataSize(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                         const kv_property_address_t* address, uint32_t qualifier_size,
                                         const void* qualifier, uint32_t* out_size) {
    return guarded("kv_driver_t::get_property_data_size", [&] {
      kv_driver_t& d = check_driver(driver);
      kv_audio_object_t& target = route(address, object);
      kv_require(out_size != nullptr, kv_error_illegal_operation, "no place for size return");
      // The address and the caller's qualifier are bundled into one kv_property_call_t; the
      // qualifier's presence and size are left to the target, e.g. uid_qualifier in kv_plugin.cpp.
      return target.get_property_data_size(d, object, client, {*address, qualifier_size, qualifier}, *out_size);
    });
  }
  static kv_status_t GetPropertyData(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                     const kv_property_address_t* address, uint32_t qualifier_size,
                                     const void* qualifier, uint32_t data_size, uint32_t* out_size, void* out_data) {
    return guarded("kv_driver_t::get_property_data", [&] {
      kv_driver_t& d = check_driver(driver);
      kv_audio_object_t& target = route(address, object);
      kv_require(out_size != nullptr, kv_error_illegal_operation, "no place for size return");
      kv_require(out_data != nullptr, kv_error_illegal_operation, "no place for data return");
      // data_size is the capacity of out_data; the target checks it per property and reports the
      // bytes written through out_size.
      return target.get_property_data(d, object, client, {*address, qualifier_size, qualifier}, data_size, *out_size,
                                      out_data);
    });
  }
  static kv_status_t SetPropertyData(kv_driver_ref_t driver, kv_object_id_t object, pid_t client,
                                     const kv_property_address_t* address, uint32_t qualifier_size,
                                     const void* qualifier, uint32_t data_size, const void* data) {
    return guarded("kv_driver_t::set_property_data", [&] {
      kv_driver_t& d = check_driver(driver);
      kv_audio_object_t& target = route(address, object);
      // Targets record every selector they changed in changes. It is reported to the host below
      // even when result is an error status, because targets catch their own failures and may have
      // changed some state first.
      kv_changes_t changes;
      const kv_status_t result =
          target.set_property_data(d, object, client, {*address, qualifier_size, qualifier}, data_size, data, &changes);
      const kv_host_interface_t* host = d.host();
      // The host and its PropertiesChanged callback are both checked because the driver may have
      // no host stored; in that case, or when nothing changed, no notification is sent.
      if (changes.count > 0 && host != nullptr && host->PropertiesChanged != nullptr)
        host->PropertiesChanged(host, object, changes.count, changes.addresses);
      return result;
    });
  }
  static kv_status_t StartIO(kv_driver_ref_t driver, kv_object_id_t device, uint32_t) {
    return guarded("kv_driver_t::start_io", [&] {
      check_driver(driver);
      // Starting and stopping IO are decided by the device; these wrappers only validate ids and
      // pass the status back.
      return check_device(device).start_io();
    });
  }
  static kv_status_t StopIO(kv_driver_ref_t driver, kv_object_id_t device, uint32_t) {
    return guarded("kv_driver_t::stop_io", [&] {
      check_driver(driver);
      return check_device(device).stop_io();
    });
  }
  /// Audio server IO thread.
  static kv_status_t GetZeroTimeStamp(kv_driver_ref_t driver, kv_object_id_t device, uint32_t, double* out_sample_time,
                                      uint64_t* out_host_time, uint64_t* out_seed) {
    return guarded("kv_driver_t::get_zero_time_stamp", [&] {
      check_driver(driver);
      kv_device_t& target = check_device(device);
      // All three outputs are required together, so a null in any one fails before the device
      // computes the time stamp.
      kv_require(out_sample_time != nullptr && out_host_time != nullptr && out_seed != nullptr,
                 kv_error_illegal_operation, "no place for return value");
      return target.get_zero_time_stamp(*out_sample_time, *out_host_time, *out_seed);
    });
  }
  static kv_status_t WillDoIOOperation(kv_driver_ref_t driver, kv_object_id_t device, uint32_t, uint32_t operation,
                                       bool* out_will_do, bool* out_in_place) {
    return guarded("kv_driver_t::will_do_io_operation", [&] {
      kv_driver_t& d = check_driver(driver);
      check_device(device);
      // The two output pointers go to the driver as they are, and the driver decides from the
      // operation code, since that and the pointers are all it receives; the result is kv_no_error
      // once the checks pass.
      d.will_do_io_operation(operation, out_will_do, out_in_place);
      return kv_no_error;
    });
  }
  static kv_status_t BeginIOOperation(kv_driver_ref_t driver, kv_object_id_t device, uint32_t, uint32_t, uint32_t,
                                      const kv_io_cycle_info_t*) {
    return guarded("kv_driver_t::begin_io_operation", [&] {
      check_driver(driver);
      check_device(device);
      // Begin and End need no work per cycle; they succeed once the driver and device ids check
      // out.
      return kv_no_error;
    });
  }
  /// Audio server IO thread.
  static kv_status_t DoIOOperation(kv_driver_ref_t driver, kv_object_id_t device, kv_object_id_t stream, uint32_t,
                                   uint32_t operation, uint32_t frames, const kv_io_cycle_info_t* cycle,
                                   void* main_buffer, void*) {
    return guarded("kv_driver_t::do_io_operation", [&] {
      check_driver(driver);
      kv_device_t& target = check_device(device);
      // The stream must be nonzero and be one of this device's two streams, so a stream id of 0
      // never matches even if the device reports 0 for a stream. Only main_buffer is forwarded;
      // the secondary buffer argument is ignored.
      kv_require(stream != 0 && (stream == target.input_stream_id() || stream == target.output_stream_id()),
                 kv_error_bad_object, "bad stream ID");
      return target.do_io_operation(stream, operation, frames, cycle, main_buffer);
    });
  }
  static kv_status_t EndIOOperation(kv_driver_ref_t driver, kv_object_id_t device, uint32_t, uint32_t, uint32_t,
                                    const kv_io_cycle_info_t*) {
    return guarded("kv_driver_t::end_io_operation", [&] {
      check_driver(driver);
      check_device(device);
      return kv_no_error;
    });
  }
};

namespace {

// Aggregate initialisation fills kv_driver_interface_t in declaration order, so the function order
// here must match the struct's fields exactly; the first slot is left null.
kv_driver_interface_t gAudioServerPlugInDriverInterface{
    nullptr,
    kv_wrapper_t::QueryInterface,
    kv_wrapper_t::AddRef,
    kv_wrapper_t::Release,
    kv_wrapper_t::Initialize,
    kv_wrapper_t::CreateDevice,
    kv_wrapper_t::DestroyDevice,
    kv_wrapper_t::AddDeviceClient,
    kv_wrapper_t::RemoveDeviceClient,
    kv_wrapper_t::PerformDeviceConfigurationChange,
    kv_wrapper_t::AbortDeviceConfigurationChange,
    kv_wrapper_t::HasProperty,
    kv_wrapper_t::IsPropertySettable,
    kv_wrapper_t::GetPropertyDataSize,
    kv_wrapper_t::GetPropertyData,
    kv_wrapper_t::SetPropertyData,
    kv_wrapper_t::StartIO,
    kv_wrapper_t::StopIO,
    kv_wrapper_t::GetZeroTimeStamp,
    kv_wrapper_t::WillDoIOOperation,
    kv_wrapper_t::BeginIOOperation,
    kv_wrapper_t::DoIOOperation,
    kv_wrapper_t::EndIOOperation,
};
// The driver reference is the address of this pointer, a pointer to a pointer to the table, and
// check_driver compares incoming references against exactly that address.
kv_driver_interface_t* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* entry_point(void*, const kv_uuid_t* requested_type) {
  // A missing request or any type other than the plug-in type gets null. A matching request stores
  // the reference, which check_driver accepts from then on, and returns it without raising the
  // reference count.
  if (requested_type == nullptr || !(*requested_type == kv_uuid_plugin_type)) return nullptr;
  kv_driver_t::gAudioServerPlugInDriverRef = &gAudioServerPlugInDriverInterfacePtr;
  return kv_driver_t::gAudioServerPlugInDriverRef;
}

__attribute__((visibility("default"))) void kv_tavlin_set_host_clock(kv_host_clock_fn clock) {
  // Exported with C linkage and default visibility so it can be found by name; the clock is handed
  // to kv_set_host_clock unchanged.
  kv_set_host_clock(clock);
}

}  // extern "C"
