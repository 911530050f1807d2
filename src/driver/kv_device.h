// The device "Sonovane Link" (id 3) with its output stream (id 4) and data source control
// (id 5): their properties, IO start/stop, the device clock and the IO cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/deinterleave.h"
#include "driver/kv_audio_object.h"
#include "driver/kv_value.h"
#include "link/shared_data.h"

class kv_stream_t;
class kv_datasource_control_t;

struct kelvadorine_device_description_t {
  std::string name;
  std::string UID;
  std::string icon;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
};

constexpr uint32_t c_device_ring_size = 0x40000;  // samples of all channels together
constexpr uint32_t c_channel_buffer_frames = c_device_ring_size / c_device_channels;
/// Distance between the starts of two channel buffers: one buffer and a cache line or two more.
/// Buffers exactly 64 KiB apart share their cache sets, and the de-interleave, which writes all
/// 16 of them at once, then evicts its own lines (measured: 4x slower at 256 frames).
constexpr uint32_t c_channel_buffer_stride = c_channel_buffer_frames + 32;

class kv_device_t : public kv_audio_object_t {
 public:
  explicit kv_device_t(const kelvadorine_device_description_t& description);

  kv_status_t get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, uint32_t& out_size, void* out_data) override;
  kv_status_t set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, const void* data, kv_changes_t* changes) override;

  virtual kv_status_t add_device_client() { return kv_no_error; }
  virtual kv_status_t remove_device_client() = 0;
  /// Audio server IO thread.
  virtual kv_status_t do_io_operation(kv_object_id_t stream, uint32_t operation, uint32_t frames,
                                      const kv_io_cycle_info_t* cycle, void* main_buffer) = 0;
  /// Audio server IO thread.
  virtual kv_status_t get_zero_time_stamp(double& out_sample_time, uint64_t& out_host_time, uint64_t& out_seed);
  virtual kv_status_t start_io() = 0;
  virtual kv_status_t stop_io() = 0;
  virtual void stop_all() {}
  virtual void set_sample_rate(double rate_hz);
  /// Any thread: frames between the output and what is heard (kAudioDevicePropertyLatency).
  virtual uint32_t output_latency_frames() const { return 0; }

  /// Any thread.
  double nominal_rate();
  kv_object_id_t input_stream_id() const;
  kv_object_id_t output_stream_id() const;
  uint32_t max_channels() const { return std::max(input_channels_, output_channels_); }
  uint32_t bytes_per_frame() const { return bytes_per_frame_; }
  uint32_t bytes_per_sample() const { return bytes_per_sample_; }
  uint32_t safety_offset() const { return safety_offset_; }
  const std::string& device_name() const { return name_text_; }

 protected:
  void get(kv_driver_t& driver, const kv_property_call_t& call, uint32_t size, uint32_t& out_size, void* out);
  const std::vector<kv_object_id_t>& owned_for(uint32_t scope) const;
  uint32_t channels_for(uint32_t scope) const;

  uint64_t io_count_ = 0;  // under mutex_
  std::string name_text_;
  std::string uid_text_;
  uint32_t input_stream_count_ = 0;
  uint32_t output_stream_count_ = 0;
  std::shared_ptr<kv_stream_t> input_stream_;
  std::shared_ptr<kv_stream_t> output_stream_;
  std::shared_ptr<kv_datasource_control_t> input_data_source_;
  std::shared_ptr<kv_datasource_control_t> output_data_source_;
  uint64_t period_counter_ = 0;  // under mutex_
  uint32_t input_channels_;
  uint32_t output_channels_;
  uint32_t safety_offset_ = 64;
  uint32_t bytes_per_sample_ = 4;
  uint32_t bits_per_channel_ = 32;
  uint32_t bytes_per_frame_ = 64;
  double nominal_rate_;  // under mutex_
  uint32_t ring_size_ = c_device_ring_size;
  uint64_t anchor_host_time_ = 0;  // under mutex_
  std::vector<kv_object_id_t> owned_global_, owned_input_, owned_output_;
  std::vector<kv_object_id_t> control_list_;
  std::string icon_;
};

class kv_tavlin_device_t : public kv_device_t {
 public:
  kv_tavlin_device_t(const kelvadorine_device_description_t& description, const std::string& shared_data_name);

  kv_status_t remove_device_client() override { return kv_no_error; }
  kv_status_t do_io_operation(kv_object_id_t stream, uint32_t operation, uint32_t frames,
                              const kv_io_cycle_info_t* cycle, void* main_buffer) override;
  kv_status_t start_io() override;
  kv_status_t stop_io() override;
  /// The application renders what the link carries and plays it on its own device: what it
  /// publishes in the region is this device's latency.
  uint32_t output_latency_frames() const override { return region_.reader_latency_frames(); }

  /// Driver set-up: who pokes the applications after each block.
  void set_notifier(kv_output_notifier_it* notifier) { region_.set_notifier(notifier); }
  /// Any thread: whether the shared region is open.
  bool region_ready() const { return region_.is_ready(); }

 private:
  kv_tavlin_host_t region_;
  std::vector<float> samples_;  // 16 channel buffers of c_channel_buffer_frames, c_channel_buffer_stride apart
  float* channels_[c_device_channels]{};
};

/// The output stream.
class kv_stream_t : public kv_audio_object_t {
 public:
  kv_stream_t(const std::string& name, kv_object_id_t device);
  kv_status_t get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, uint32_t& out_size, void* out_data) override;
  kv_status_t set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, const void* data, kv_changes_t* changes) override;

 private:
  kv_device_t& device() const;
  void check_stream(kv_object_id_t object) const;
  kv_stream_format_t current_format(kv_device_t& device);
  void set_format(kv_driver_t& driver, uint32_t size, const void* data);

  bool active_ = true;  // under mutex_
};

/// The output data source selector (it offers no items).
class kv_datasource_control_t : public kv_audio_object_t {
 public:
  kv_datasource_control_t(const std::string& name, kv_object_id_t device);
  kv_status_t get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, uint32_t& out_size, void* out_data) override;
  kv_status_t set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t client, const kv_property_call_t& call,
                                uint32_t data_size, const void* data, kv_changes_t* changes) override;

 private:
  kv_device_t& device() const;

  uint32_t current_item_ = 0;  // under mutex_
  uint32_t item_count_ = 0;
};
