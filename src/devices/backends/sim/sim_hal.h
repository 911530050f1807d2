// In-process virtual audio devices: the hardware layer for tests, demos and machines without
// audio. Each device with a started IO procedure gets its own IO thread that runs at the
// device's nominal rate and buffer size, or, in stepping mode, runs exactly the cycles a test
// asks for (faster than real time). Everything a real system does to an application can be
// scripted: devices coming and going, rate changes from outside, refusals, and so on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/hal/hal.h"
#include "devices/hal/listener_hub.h"

namespace hal {

struct sim_device_config_t {
  std::string name = "Sim Device";
  std::string uid = "sim-device";
  std::vector<uint32_t> input_streams;   // channels per input stream
  std::vector<uint32_t> output_streams;  // channels per output stream
  double sample_rate = 48000;
  std::vector<value_range_t> sample_rates = {{44100, 44100}, {48000, 48000}, {88200, 88200}, {96000, 96000}};
  uint32_t buffer_frames = 512;
  std::vector<value_range_t> buffer_frame_ranges = {{14, 4096}};
};

/// What a device does when asked for a sample rate it supports (`ignore`: says yes, never
/// changes and never reports, as a server that drops the request).
enum class sim_rate_policy_e { accept, refuse, settle_elsewhere, ignore };

struct sim_options_t {
  bool stepping = false;  // IO cycles run only when step() asks for them
};

class sim_hal_t final : public hal_it {
 public:
  explicit sim_hal_t(sim_options_t options = {});
  ~sim_hal_t() override;

  // Scripting, from any control thread. Events reach listeners on the notification thread.
  object_id_t add_device(const sim_device_config_t& config);
  /// Unlists the device; a device that stays alive still answers queries.
  void remove_device(object_id_t device, bool stays_alive);
  /// Makes the given devices the defaults (c_unknown_object keeps one) in one event.
  void set_default_devices(object_id_t input, object_id_t output);
  /// The device's rate changes from outside this process.
  void change_sample_rate(object_id_t device, double rate);
  void set_rate_policy(object_id_t device, sim_rate_policy_e policy, double settle_rate = 0);
  void set_stream_configuration(object_id_t device, scope_e scope, std::vector<uint32_t> channels);
  void rename(object_id_t device, const std::string& name);
  void set_buffer_frame_ranges(object_id_t device, std::vector<value_range_t> ranges);
  /// Every later start of an IO procedure on the device fails with `status` (0 heals).
  void fail_start(object_id_t device, status_t status);
  /// Queries of `selector` on the object fail with `status` (0 heals); size queries separately.
  void fail_property(object_id_t object, selector_e selector, status_t status, bool size_query = false);
  /// Reports a change of several properties of one object in one event.
  void report(object_id_t object, std::vector<property_address_t> addresses);
  /// Returns once every event posted so far was delivered.
  void flush_notifications();

  /// Stepping mode: runs `cycles` IO cycles on the device's IO thread and waits for them.
  bool step(object_id_t device, uint32_t cycles);
  uint64_t cycles_run(object_id_t device);
  /// IO procedures created on the device and not destroyed.
  size_t io_proc_count(object_id_t device);
  /// How often a started IO procedure was stopped on the device (a restart counts once).
  uint64_t io_stops(object_id_t device);
  /// The output streams of the last cycle, interleaved.
  std::vector<std::vector<float>> last_output(object_id_t device);
  /// The sample the device delivers on a global input channel at a sample time.
  static float input_sample(uint32_t channel, uint64_t sample_time);

  // hal_it
  status_t device_ids(std::vector<object_id_t>& ids) override;
  status_t default_device(bool input, object_id_t& id) override;
  status_t property_data_size(object_id_t object, const property_address_t& address, uint32_t& bytes) override;
  status_t is_alive(object_id_t device, bool& alive) override;
  status_t name(object_id_t device, std::string& name) override;
  status_t uid(object_id_t device, std::string& uid) override;
  status_t nominal_sample_rate(object_id_t device, double& rate) override;
  status_t set_nominal_sample_rate(object_id_t device, double rate) override;
  status_t available_sample_rates(object_id_t device, std::vector<value_range_t>& rates) override;
  status_t buffer_frame_size(object_id_t device, uint32_t& frames) override;
  status_t set_buffer_frame_size(object_id_t device, uint32_t frames) override;
  status_t buffer_frame_size_range(object_id_t device, std::vector<value_range_t>& ranges) override;
  status_t stream_configuration(object_id_t device, scope_e scope, std::vector<uint32_t>& channels) override;
  status_t add_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                        void* client_data) override;
  status_t remove_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                           void* client_data) override;
  status_t create_io_proc(object_id_t device, io_proc_t proc, void* client_data, io_proc_id_t& id) override;
  status_t destroy_io_proc(object_id_t device, io_proc_id_t id) override;
  status_t start(object_id_t device, io_proc_id_t id) override;
  status_t stop(object_id_t device, io_proc_id_t id) override;

 private:
  struct device_t;
  using device_pt = std::shared_ptr<device_t>;

  device_pt find(object_id_t device);
  status_t failure(object_id_t object, selector_e selector, bool size_query);
  status_t query(object_id_t device, selector_e selector, device_pt& found);
  // Answers a property query: `read` copies the value out of the device under the lock.
  template <typename T, typename F>
  status_t read_property(object_id_t device, selector_e selector, T& out, F read);
  void post(object_id_t object, std::vector<property_address_t> addresses);
  void stop_io(const device_pt& device);

  sim_options_t options_;
  std::mutex mutex_;  // guards the device table, defaults, failures and every device's configuration
  std::map<object_id_t, device_pt> devices_;
  std::map<std::pair<object_id_t, uint64_t>, status_t> failures_;
  object_id_t next_id_ = 2;
  object_id_t default_input_ = c_unknown_object;
  object_id_t default_output_ = c_unknown_object;
  io_proc_id_t next_proc_id_ = 1;
  listener_hub_t hub_{"sim_hal_notify"};
};

}  // namespace hal
