// What the device manager's clients implement: an audio callback run on a device's IO thread
// and a listener for device changes run on the manager's notification threads.
#pragma once

#include <cstdint>
#include <memory>

struct adm_cx_t;
struct ad_cx_t;
using adm_cx_pt = std::shared_ptr<adm_cx_t>;
using ad_cx_pt = std::shared_ptr<ad_cx_t>;

/// Change flags of audio_device_change_it::audio_device_changed; several may arrive together.
enum ad_change_flag_e : uint32_t {
  ad_change_name = 0x001,
  ad_change_sample_rate = 0x002,
  ad_change_sample_rates = 0x004,
  ad_change_buffer_size = 0x008,
  ad_change_buffer_size_range = 0x010,
  ad_change_input_streams = 0x020,
  ad_change_output_streams = 0x040,
  ad_change_default_input = 0x080,
  ad_change_default_output = 0x100,
};

/// One side's timing in a cycle: the rate as samples_per_span samples in span_ns nanoseconds.
struct audio_callback_time_t {
  uint64_t sample_time = 0;
  uint32_t span_ns = 0;
  uint32_t samples_per_span = 0;
  uint64_t host_time = 0;
  uint32_t timebase_numer = 0;
  uint32_t timebase_denom = 0;
};

/// One cycle as the client sees it; built on the IO thread's stack.
struct audio_callback_cx_t {
  float** inputs = nullptr;   // one pointer per input channel, all input streams in order
  float** outputs = nullptr;  // one pointer per output channel, all output streams in order
  int num_inputs = 0;
  int num_outputs = 0;
  int num_frames = 0;
  ad_cx_pt device;  // empty if the device has just gone
  audio_callback_time_t input_time;
  audio_callback_time_t output_time;
};

class audio_callback_it {
 public:
  virtual ~audio_callback_it() = default;
  /// The device's IO thread, once per cycle; must not allocate, block or log per cycle.
  virtual void process_block(audio_callback_cx_t* cx) = 0;
};

class audio_device_change_it {
 public:
  virtual ~audio_device_change_it() = default;
  /// A notification thread of the manager: the device table may have changed.
  virtual void audio_device_list_changed(adm_cx_pt adm) { (void)adm; }
  /// A notification thread of the manager: properties of `device` changed (ad_change_flag_e bits).
  virtual void audio_device_changed(adm_cx_pt adm, ad_cx_pt device, uint32_t flags) {
    (void)adm;
    (void)device;
    (void)flags;
  }
};
