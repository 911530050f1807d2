// The driver singleton: owns the object tree, the device, the link's server side; holds the
// host table, the reference count and the clock's ticks per frame.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "driver/kv_abi.h"
#include "link/background_queue.h"
#include "link/shared_data.h"

class kv_plugin_t;
class kv_box_t;
class kv_tavlin_device_t;
class client_handler_t;

/// The values that reach the system and the link.
struct kv_driver_const_t {
  static constexpr const char* manufacturer_name = "Kelvadorine";
  static constexpr const char* device_name = "Sonovane Link";
  static constexpr const char* device_UID = "Sonovane_driver_UID";
  static constexpr const char* kv_device_model_UID = "Sonovane_driver_UID";
  static constexpr const char* box_UID = "Sonovane_driver_Box_UID";
  static constexpr const char* box_name = "Sonovane Box";
  static constexpr const char* model_name = "Kelvadorine Sonovane MacOSX driver";
  static constexpr const char* plugin_bundle_id = "com.kelvadorine.tavlin.driver";
  static constexpr const char* icons_set = "tavlin_driver.icns";
  static constexpr const char* serial_no = "00000001";
  static constexpr const char* firmware_version = "1.0";
  static constexpr const char* box_storage_key = "box_acquired";
  static constexpr const char* box_name_key = "box_name";
};

/// The nominal rates the device offers, in this order.
constexpr std::array<float, 6> c_sample_rate_list{44100.0f, 48000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f};
bool kv_is_listed_rate(double rate_hz);

/// Host clock: nanosecond ticks (monotonic clock, or the source a host installed).
uint64_t kv_host_time_now();
void kv_set_host_clock(kv_host_clock_fn clock);

class kv_driver_t {
 public:
  kv_driver_t();
  virtual ~kv_driver_t();
  kv_driver_t(const kv_driver_t&) = delete;
  kv_driver_t& operator=(const kv_driver_t&) = delete;

  static kv_driver_t* get_instance() { return driver_instance; }

  virtual kv_status_t initialize(const kv_host_interface_t* host) = 0;
  virtual kv_status_t add_device_client(kv_object_id_t device);
  virtual kv_status_t remove_device_client(kv_object_id_t device);
  virtual kv_status_t device_configuration_change(kv_object_id_t device, uint64_t action, void* info) = 0;
  virtual void will_do_io_operation(uint32_t operation, bool* out_will_do, bool* out_in_place);

  /// Any thread.
  uint32_t add_ref();
  uint32_t release();
  uint32_t reference_count();
  const kv_host_interface_t* host() const { return host_.load(); }

  /// Host thread of a property call: queues, on the background queue, a configuration
  /// change request for every device with `rate_hz`.
  void request_rate_change(double rate_hz);
  /// Tells the host, from the background queue (after `delay_ms`), that a property changed.
  void notify_later(kv_object_id_t object, uint32_t selector, int delay_ms = 0);
  /// Writes a value to the host's storage under `key` (does nothing before initialisation).
  void write_storage(const char* key, kv_ref_t value);

  static kv_driver_t* driver_instance;
  static kv_driver_ref_t gAudioServerPlugInDriverRef;
  static uint64_t tick_frequency;
  static std::atomic<double> kv_device_ticks_per_frame;

  std::shared_ptr<kv_plugin_t> plugin;
  std::shared_ptr<kv_box_t> box;
  std::shared_ptr<kv_tavlin_device_t> device;

 protected:
  void set_ticks_per_frame(double nominal_rate_hz);

  std::atomic<const kv_host_interface_t*> host_{nullptr};
  std::mutex mutex_;  // reference count and ticks-per-frame writes
  uint32_t reference_count_ = 0;
  background_queue_t background_{"kv_background"};
  background_queue_t delayed_{"kv_delayed"};
};

/// The link driver: its device writes into the shared region, its client handler pokes the
/// applications.
class kv_tavlin_driver_t : public kv_driver_t, public kv_output_notifier_it {
 public:
  /// Built once, while the library loads. The link's names come from link_names_t, or from
  /// $TAVLIN_LINK_SOCKET and $TAVLIN_LINK_SHARED_DATA when set (private sessions, tests).
  kv_tavlin_driver_t();
  ~kv_tavlin_driver_t() override;

  kv_status_t initialize(const kv_host_interface_t* host) override;
  kv_status_t device_configuration_change(kv_object_id_t device, uint64_t action, void* info) override;
  /// Audio server IO thread, after each block: one poke to every connected application.
  void send_output_request() override;

 private:
  std::unique_ptr<client_handler_t> client_handler_;
};
