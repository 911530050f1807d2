/*
 * Implements the driver singleton and its link subclass: the host clock, reference counting, ticks
 * per frame for the device clock, and deferred calls into the host. The base constructor records
 * itself as the instance and creates the plugin and box. The link constructor builds the device
 * and client handler from the link names, then makes itself the device's notifier. initialize
 * stores the host table that write_storage, notify_later and request_rate_change need. A rate
 * change leaves as raw double bits through the host's configuration-change request and comes back
 * through device_configuration_change, which checks the rate and applies it.
 */
#include "driver/kv_driver.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "driver/kv_device.h"
#include "driver/kv_plugin.h"
#include "link/client_handler.h"
#include "link/link_names.h"

namespace {

// Null means no host clock is installed, so kv_host_time_now falls back to monotonic_ns.
std::atomic<kv_host_clock_fn> s_host_clock{nullptr};

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, tv_sec 2 and tv_nsec 5 give 2000000005 ns.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The host clock counts nanoseconds: its timebase is 1/1.
constexpr double c_timebase_numerator = 1.0;
constexpr double c_timebase_denominator = 1.0;

kv_status_t storage_result_unused(kv_ref_t value) {
  kv_release(value);
  return kv_no_error;
}

}  // namespace

uint64_t kv_host_time_now() {
  const kv_host_clock_fn clock = s_host_clock.load(std::memory_order_acquire);
  // The acquire load pairs with the release store in kv_set_host_clock, so a newly installed clock
  // is seen whole.
  return clock ? clock() : monotonic_ns();
}

void kv_set_host_clock(kv_host_clock_fn clock) { s_host_clock.store(clock, std::memory_order_release); }

bool kv_is_listed_rate(double rate_hz) {
  // The comparison is exact after widening float to double: 48000.0 matches, while 48000.5 does
  // not.
  for (float listed : c_sample_rate_list)
    if (static_cast<double>(listed) == rate_hz) return true;
  return false;
}

kv_driver_t* kv_driver_t::driver_instance = nullptr;
kv_driver_ref_t kv_driver_t::gAudioServerPlugInDriverRef = nullptr;
// With a 1/1 timebase this is 1e9 ticks per second.
uint64_t kv_driver_t::tick_frequency =
    static_cast<uint64_t>(static_cast<float>(1e9 * c_timebase_denominator / c_timebase_numerator));
std::atomic<double> kv_driver_t::kv_device_ticks_per_frame{0.0};

kv_driver_t::kv_driver_t() {
  driver_instance = this;
  plugin = std::make_shared<kv_plugin_t>();
  box = std::make_shared<kv_box_t>();
}

// Both queues are stopped first because their queued tasks capture this driver.
kv_driver_t::~kv_driver_t() {
  delayed_.stop();
  background_.stop();
}

kv_status_t kv_driver_t::add_device_client(kv_object_id_t) { return kv_no_error; }
kv_status_t kv_driver_t::remove_device_client(kv_object_id_t) { return kv_no_error; }

// Only write-mix and read-input are performed, and both are done in place.
void kv_driver_t::will_do_io_operation(uint32_t operation, bool* out_will_do, bool* out_in_place) {
  if (out_will_do)
    *out_will_do = operation == kv_io_operation_write_mix || operation == kv_io_operation_read_input;
  if (out_in_place) *out_in_place = true;
}

uint32_t kv_driver_t::add_ref() {
  std::lock_guard lock(mutex_);
  // The count saturates at UINT32_MAX instead of wrapping, just as release stops at zero.
  if (reference_count_ != UINT32_MAX) ++reference_count_;
  return reference_count_;
}

uint32_t kv_driver_t::release() {
  std::lock_guard lock(mutex_);
  if (reference_count_ != 0) --reference_count_;
  return reference_count_;
}

uint32_t kv_driver_t::reference_count() {
  std::lock_guard lock(mutex_);
  return reference_count_;
}

void kv_driver_t::set_ticks_per_frame(double nominal_rate_hz) {
  std::lock_guard lock(mutex_);
  // For example, 48000 Hz gives 1e9 / 48000, about 20833.33 ticks per frame.
  kv_device_ticks_per_frame.store((c_timebase_denominator / c_timebase_numerator * 1e9) / nominal_rate_hz);
}

void kv_driver_t::request_rate_change(double rate_hz) {
  // The double travels bit for bit through the host's void* info argument, and
  // device_configuration_change decodes it with memcpy.
  uint64_t bits = 0;
  std::memcpy(&bits, &rate_hz, sizeof bits);
  background_.submit([this, bits] {
    const kv_host_interface_t* h = host();
    if (h == nullptr || h->RequestDeviceConfigurationChange == nullptr) return;
    // Action 1 is the value that device_configuration_change treats as a rate change.
    for (kv_object_id_t device_id : kv_audio_object_t::devices())
      h->RequestDeviceConfigurationChange(h, device_id, 1, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
  });
}

void kv_driver_t::notify_later(kv_object_id_t object, uint32_t selector, int delay_ms) {
  auto notify = [this, object, selector, delay_ms] {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const kv_host_interface_t* h = host();
    if (h == nullptr || h->PropertiesChanged == nullptr) return;
    const kv_property_address_t address{selector, kv_scope_global, kv_element_main};
    h->PropertiesChanged(h, object, 1, &address);
  };
  (delay_ms > 0 ? delayed_ : background_).submit(notify);
}

void kv_driver_t::write_storage(const char* key, kv_ref_t value) {
  const kv_host_interface_t* h = host();
  // Before initialize, host_ is null, so nothing is written.
  if (h == nullptr || h->WriteToStorage == nullptr) return;
  kv_holder_t key_value(kv_string_create(key));
  h->WriteToStorage(h, key_value.get(), value);
}

// ---------------------------------------------------------------------------------------------

kv_tavlin_driver_t::kv_tavlin_driver_t() {
  try {
    // Any exception goes to handle_exception, so device or client_handler_ may be left empty.
    const link_names_t names = link_names_t::from_environment();
    kelvadorine_device_description_t description{kv_driver_const_t::device_name, kv_driver_const_t::device_UID,
                                                 kv_driver_const_t::icons_set, 0, c_device_channels};
    device = std::make_shared<kv_tavlin_device_t>(description, names.shared_data_name);
    // The value stays zero until initialize sets it from the device's nominal rate.
    kv_device_ticks_per_frame.store(0.0);
    client_handler_ = std::make_unique<client_handler_t>(names.socket_path);
    device->set_notifier(this);
  } catch (const std::exception& e) {
    kv_exception::handle_exception(e, "kv_sv_driver_t::kv_sv_driver_t");
  }
}

kv_tavlin_driver_t::~kv_tavlin_driver_t() {
  // The notifier is detached before the client handler goes, so the device stops calling back into
  // this driver.
  if (device) device->set_notifier(nullptr);
  client_handler_.reset();
}

kv_status_t kv_tavlin_driver_t::initialize(const kv_host_interface_t* h) {
  host_.store(h);
  if (h != nullptr && h->CopyFromStorage != nullptr) {
    // What was stored is read and left unused: the box starts acquired and with its default name.
    for (const char* key : {kv_driver_const_t::box_storage_key, kv_driver_const_t::box_name_key}) {
      kv_holder_t key_value(kv_string_create(key));
      kv_ref_t stored = nullptr;
      h->CopyFromStorage(h, key_value.get(), &stored);
      // The copied value is released and discarded.
      storage_result_unused(stored);
    }
  }
  box->set_default_name(kv_driver_const_t::box_name);
  set_ticks_per_frame(device->nominal_rate());
  return kv_no_error;
}

kv_status_t kv_tavlin_driver_t::device_configuration_change(kv_object_id_t device_id, uint64_t action, void* info) {
  auto* target = dynamic_cast<kv_device_t*>(kv_audio_object_t::find_object(device_id));
  // An id that does not name a device fails kv_require.
  kv_require(target != nullptr, kv_error_bad_property_size, "cannot find owner by id");
  // Only action 1 carries a rate, and other actions succeed without any change.
  if (action != 1) return kv_no_error;
  const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info));
  double rate_hz = 0;
  std::memcpy(&rate_hz, &bits, sizeof rate_hz);
  // For example, 96000 passes, while 32000 is not listed and fails.
  kv_require(kv_is_listed_rate(rate_hz), kv_error_bad_object, "wrong sample rate");
  target->set_sample_rate(rate_hz);
  set_ticks_per_frame(rate_hz);
  return kv_no_error;
}

void kv_tavlin_driver_t::send_output_request() {
  if (client_handler_) client_handler_->send_output_request();
}
