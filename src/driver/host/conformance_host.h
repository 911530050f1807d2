// A host for the driver library that does what the audio server would: loads it, asks the
// factory for the driver, takes a reference, initialises it with a host table, keeps its
// storage, performs the configuration changes it requests (asynchronously, as the server does)
// and drives IO cycles on a clock it controls. Used by the tests and by sonovane-link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kv_abi.h"
#include "driver/kv_value.h"

namespace driver_host {

struct recorded_change_t {
  kv_object_id_t object;
  std::vector<kv_property_address_t> addresses;
};

struct configuration_request_t {
  kv_object_id_t device;
  uint64_t action;
  void* info;
  /// The rate carried in `info` (the bits of a double).
  double rate_hz() const;
};

class conformance_host_t {
 public:
  struct options_t {
    /// Perform requested configuration changes on the host's own worker as they come; when
    /// false they wait for perform_pending_changes().
    bool perform_changes_automatically = true;
    /// Storage kept in this JSON file too (written atomically); empty: memory only.
    std::string storage_file;
  };

  /// Loads the library, calls its factory, QueryInterface (which takes a reference); null and
  /// `error` on failure. Call initialize() next.
  static std::unique_ptr<conformance_host_t> load(const std::string& library_path, const options_t& options,
                                                  std::string& error);
  /// Releases the reference. The library stays loaded: its driver is built once per process.
  ~conformance_host_t();
  conformance_host_t(const conformance_host_t&) = delete;
  conformance_host_t& operator=(const conformance_host_t&) = delete;

  kv_driver_ref_t driver() const { return driver_; }
  const kv_driver_interface_t& api() const { return **driver_; }
  void* library() const { return library_; }

  kv_status_t initialize();

  // Property helpers (global scope, main element unless told).
  kv_status_t get(kv_object_id_t object, uint32_t selector, void* data, uint32_t data_size, uint32_t& out_size,
                  uint32_t scope = kv_scope_global, uint32_t qualifier_size = 0, const void* qualifier = nullptr) const;
  template <typename T>
  kv_status_t get_value(kv_object_id_t object, uint32_t selector, T& out, uint32_t scope = kv_scope_global) const {
    uint32_t size = 0;
    return get(object, selector, &out, sizeof(T), size, scope);
  }
  template <typename T>
  kv_status_t set_value(kv_object_id_t object, uint32_t selector, const T& value, uint32_t scope = kv_scope_global) {
    const kv_property_address_t address{selector, scope, kv_element_main};
    return api().SetPropertyData(driver_, object, 0, &address, 0, nullptr, sizeof(T), &value);
  }
  /// The string a property holds ("" on failure); the reference is released.
  std::string get_string(kv_object_id_t object, uint32_t selector, uint32_t scope = kv_scope_global) const;

  // What the driver told the host.
  std::vector<recorded_change_t> take_properties_changed();
  size_t storage_writes() const;
  /// A new reference to the stored value, or null.
  kv_ref_t stored(const std::string& key) const;

  // Configuration changes.
  /// Waits until `count` requests have arrived since the start (true) or the time-out passed.
  bool wait_for_requests(size_t count, int timeout_ms) const;
  size_t requests_seen() const;
  /// Performs the queued requests on this thread; returns how many. (Manual mode.)
  size_t perform_pending_changes();
  /// Called on the performing thread after each change, with the driver's answer.
  void set_on_change_performed(std::function<void(const configuration_request_t&, kv_status_t)> callback);

  // The clock. While controlled, the driver reads the host time set here (nanoseconds).
  static void use_controlled_clock(kv_set_host_clock_fn setter, bool controlled);
  static void set_clock_ns(uint64_t now_ns);
  static uint64_t clock_ns();
  kv_set_host_clock_fn clock_setter() const { return set_clock_; }

  /// Audio thread: one IO cycle of `frames` interleaved 16-channel frames: WillDo, Begin,
  /// Do(WriteMix), End. Returns the first failure.
  kv_status_t io_cycle(kv_object_id_t device, kv_object_id_t stream, uint32_t frames, float* interleaved,
                       double output_sample_time, uint64_t cycle_counter);

 private:
  struct host_table_t {
    kv_host_interface_t table;
    conformance_host_t* owner;
  };
  conformance_host_t(void* library, kv_driver_ref_t driver, kv_set_host_clock_fn set_clock, const options_t& options);
  static conformance_host_t& owner_of(const kv_host_interface_t* host);

  static kv_status_t on_properties_changed(const kv_host_interface_t* host, kv_object_id_t object, uint32_t count,
                                           const kv_property_address_t* addresses);
  static kv_status_t on_copy_from_storage(const kv_host_interface_t* host, kv_ref_t key, kv_ref_t* out_value);
  static kv_status_t on_write_to_storage(const kv_host_interface_t* host, kv_ref_t key, kv_ref_t value);
  static kv_status_t on_delete_from_storage(const kv_host_interface_t* host, kv_ref_t key);
  static kv_status_t on_request_change(const kv_host_interface_t* host, kv_object_id_t device, uint64_t action,
                                       void* info);

  void load_storage();
  void save_storage() const;  // under storage_mutex_
  void worker();
  void perform(const configuration_request_t& request);

  void* library_;
  kv_driver_ref_t driver_;
  kv_set_host_clock_fn set_clock_;
  options_t options_;
  host_table_t host_{};

  mutable std::mutex changed_mutex_;
  std::vector<recorded_change_t> changed_;

  mutable std::mutex storage_mutex_;
  std::map<std::string, kv_holder_t> storage_;
  size_t storage_writes_ = 0;

  mutable std::mutex request_mutex_;
  mutable std::condition_variable request_wake_;
  std::deque<configuration_request_t> requests_;
  size_t requests_seen_ = 0;
  bool stopping_ = false;
  std::function<void(const configuration_request_t&, kv_status_t)> on_change_performed_;
  std::thread worker_;
};

}  // namespace driver_host
