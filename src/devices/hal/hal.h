// The audio hardware layer: a narrow, backend-neutral view of the system's audio devices.
// Objects are addressed by 32-bit ids; the system object lists devices and the two defaults.
// Listeners are called on the layer's notification thread; IO procedures on the device's own
// IO thread. Every call returns a status code of this layer (0 is success).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hal {

using object_id_t = uint32_t;
using status_t = int32_t;

constexpr object_id_t c_unknown_object = 0;
constexpr object_id_t c_system_object = 1;

enum status_e : status_t {
  status_ok = 0,
  status_unspecified = -1,
  status_bad_object = 560947818,       // the object does not exist (any more)
  status_unknown_property = 2003332927, // the object has no such property
  status_bad_size = 561211770,          // a value outside what the device accepts
  status_illegal_operation = 1852797029,
  status_not_running = 1937010544,      // the device could not be started
  status_unsupported = 1970171760,      // the device refuses the request
};

enum selector_e : uint32_t {
  sel_devices = 1,
  sel_default_input_device,
  sel_default_output_device,
  sel_is_alive,
  sel_name,
  sel_device_uid,
  sel_nominal_sample_rate,
  sel_available_nominal_sample_rates,
  sel_buffer_frame_size,
  sel_buffer_frame_size_range,
  sel_stream_configuration,
  sel_streams,
};

enum scope_e : uint32_t { scope_global = 0, scope_input = 1, scope_output = 2 };

constexpr uint32_t c_element_main = 0;

struct property_address_t {
  selector_e selector = sel_name;
  scope_e scope = scope_global;
  uint32_t element = c_element_main;
  bool operator==(const property_address_t&) const = default;
};

struct value_range_t {
  double minimum = 0;
  double maximum = 0;
};

/// One interleaved stream's samples for one cycle.
struct audio_buffer_t {
  uint32_t num_channels = 0;
  uint32_t data_byte_size = 0;
  float* data = nullptr;
};

struct audio_buffer_list_t {
  uint32_t num_buffers = 0;
  audio_buffer_t* buffers = nullptr;
};

enum time_stamp_flag_e : uint32_t {
  time_stamp_sample_time_valid = 1,
  time_stamp_host_time_valid = 2,
};

struct time_stamp_t {
  double sample_time = 0;
  uint64_t host_time = 0;  // host clock ticks (see host_timebase)
  uint32_t flags = 0;
};

/// Notification thread: `addresses` holds every watched property of `object` that changed.
using listener_proc_t = void (*)(object_id_t object, uint32_t num_addresses, const property_address_t* addresses,
                                 void* client_data);

/// The device's IO thread, once per cycle. Input buffers are read-only; output buffers are
/// zeroed by the layer before the call.
using io_proc_t = status_t (*)(object_id_t device, const time_stamp_t* now, const audio_buffer_list_t* input,
                               const time_stamp_t* input_time, audio_buffer_list_t* output,
                               const time_stamp_t* output_time, void* client_data);

using io_proc_id_t = uint64_t;

struct host_timebase_t {
  uint32_t numer = 1;
  uint32_t denom = 1;
};

class hal_it {
 public:
  virtual ~hal_it() = default;

  // System object.
  virtual status_t device_ids(std::vector<object_id_t>& ids) = 0;
  virtual status_t default_device(bool input, object_id_t& id) = 0;

  // Size queries, for callers that must tell "cannot ask" from "cannot read".
  virtual status_t property_data_size(object_id_t object, const property_address_t& address, uint32_t& bytes) = 0;

  // Device properties; queries on a vanished device fail with status_bad_object.
  virtual status_t is_alive(object_id_t device, bool& alive) = 0;
  virtual status_t name(object_id_t device, std::string& name) = 0;
  virtual status_t uid(object_id_t device, std::string& uid) = 0;
  virtual status_t nominal_sample_rate(object_id_t device, double& rate) = 0;
  virtual status_t set_nominal_sample_rate(object_id_t device, double rate) = 0;
  virtual status_t available_sample_rates(object_id_t device, std::vector<value_range_t>& rates) = 0;
  virtual status_t buffer_frame_size(object_id_t device, uint32_t& frames) = 0;
  virtual status_t set_buffer_frame_size(object_id_t device, uint32_t frames) = 0;
  virtual status_t buffer_frame_size_range(object_id_t device, std::vector<value_range_t>& ranges) = 0;
  /// Channel count of each stream in the scope (input or output), in stream order.
  virtual status_t stream_configuration(object_id_t device, scope_e scope, std::vector<uint32_t>& channels) = 0;

  // Listeners; removing one waits for a call of it in progress unless called from within it.
  virtual status_t add_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                                void* client_data) = 0;
  virtual status_t remove_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                                   void* client_data) = 0;

  // IO procedures. Stop returns once the procedure is no longer called.
  virtual status_t create_io_proc(object_id_t device, io_proc_t proc, void* client_data, io_proc_id_t& id) = 0;
  virtual status_t destroy_io_proc(object_id_t device, io_proc_id_t id) = 0;
  virtual status_t start(object_id_t device, io_proc_id_t id) = 0;
  virtual status_t stop(object_id_t device, io_proc_id_t id) = 0;

  // Host clock: CLOCK_MONOTONIC nanoseconds, timebase 1/1.
  virtual host_timebase_t host_timebase() const { return {}; }

  /// Control thread: gives back what this process forced on a clock other programs share (the
  /// PipeWire graph's rate and quantum), unless someone else changed it since. Safe to repeat;
  /// the layer also does it when it goes away.
  virtual void release_forced_settings() {}
};

using hal_pt = std::shared_ptr<hal_it>;

}  // namespace hal
