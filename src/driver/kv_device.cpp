/*
 * Implements the device object of the driver's tree and one concrete device that forwards mixed
 * audio into a shared region. kv_device_t declares its property table in the constructor and
 * answers reads in get(), which get_property_data reaches after check_object; the one writable
 * property, the nominal sample rate, is validated and handed to the driver as a request rather
 * than applied. kv_tavlin_device_t adds an output stream and a data-source control, counts
 * StartIO/StopIO pairs, and on each WriteMix splits the host's interleaved 16-channel buffer into
 * per-channel arrays posted at the cycle's output sample time. get_zero_time_stamp derives the
 * timeline from the host time anchored at the first StartIO, under the shared mutex_.
 */
#include "driver/kv_device.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "driver/kv_driver.h"

namespace {

// Prefix of every size-failure message; kv_out::need appends the selector's name to it.
constexpr const char* c_space = "not enough space to return a device value of ";

// Presence predicate: properties declared with it exist only in input or output scope, so
// has_property answers false for global scope.
bool scoped(const kv_property_address_t& address) {
  return address.scope == kv_scope_input || address.scope == kv_scope_output;
}

// Writes the reference that kv_string_create returns into the caller's buffer; the getters check
// for 8 bytes before calling this.
void put_string(void* out, uint32_t& out_size, const std::string& text) {
  kv_out::put(out, out_size, kv_string_create(text));
}

/// The folder this library was loaded from; the device's icon lives beside it.
std::string library_dir() {
  // dladdr on this function's own address finds the library containing this code, whichever path
  // it was loaded from; no match, or no file name, gives an empty string.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_dir), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // A bare file name with no slash means the library was found relative to the current directory,
  // hence ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// The nominal rate starts as the first listed rate. The size functions capture this and read the
// owned and stream lists at query time, so derived constructors may fill them after this body
// runs.
kv_device_t::kv_device_t(const kelvadorine_device_description_t& description)
    : kv_audio_object_t(description.UID),
      name_text_(description.name),
      uid_text_(description.UID),
      input_channels_(description.input_channels),
      output_channels_(description.output_channels),
      nominal_rate_(c_sample_rate_list[0]),
      icon_(description.icon) {
  for (uint32_t selector : {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                            kAudioDevicePropertyTransportType, kAudioDevicePropertyClockDomain,
                            kAudioDevicePropertyDeviceIsAlive, kAudioDevicePropertyDeviceIsRunning,
                            kAudioDevicePropertyIsHidden, kAudioDevicePropertyZeroTimeStampPeriod})
    add_property(selector, 4, false);
  for (uint32_t selector : {kAudioObjectPropertyName, kAudioObjectPropertyManufacturer, kAudioDevicePropertyDeviceUID,
                            kAudioDevicePropertyModelUID, kAudioDevicePropertyIcon})
    add_property(selector, 8, false);
  add_property(kAudioObjectPropertyOwnedObjects, [this](const kv_property_address_t&) -> uint32_t {
    return static_cast<uint32_t>(4 * (owned_output_.size() + owned_input_.size()));
  }, false);
  add_property(kAudioDevicePropertyRelatedDevices, [](const kv_property_address_t&) -> uint32_t {
    return static_cast<uint32_t>(4 * devices().size());
  }, false);
  add_property(kAudioObjectPropertyControlList, [this](const kv_property_address_t&) -> uint32_t {
    return static_cast<uint32_t>(4 * control_list_.size());
  }, false);
  add_property(kAudioDevicePropertyNominalSampleRate, 8, true);
  // Fixed at one 16-byte range per listed rate.
  add_property(kAudioDevicePropertyAvailableNominalSampleRates,
               static_cast<uint32_t>(sizeof(kv_value_range_t) * c_sample_rate_list.size()), false);
  add_property(kAudioDevicePropertyStreams, [this](const kv_property_address_t& a) -> uint32_t {
    if (a.scope == kv_scope_input) return 4 * input_stream_count_;
    if (a.scope == kv_scope_output) return 4 * output_stream_count_;
    return 4 * (input_stream_count_ + output_stream_count_);
  }, false);
  for (uint32_t selector : {kAudioDevicePropertyDeviceCanBeDefaultDevice,
                            kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kAudioDevicePropertyLatency,
                            kAudioDevicePropertySafetyOffset})
    add_property(selector, scoped, 4, false);
  add_property(kAudioDevicePropertyPreferredChannelsForStereo, scoped, 8, false);
  add_property(kAudioDevicePropertyPreferredChannelLayout, [this](const kv_property_address_t& a) -> uint32_t {
    return static_cast<uint32_t>(sizeof(kv_channel_layout_header_t) +
                                 sizeof(kv_channel_description_t) * channels_for(a.scope));
  }, false);
  // Registered last, after the property table is complete; devices() thus lists devices in
  // construction order.
  devices().push_back(id());
}

// Takes mutex_ itself, so callers must not already hold it: std::mutex is not recursive.
double kv_device_t::nominal_rate() {
  std::lock_guard lock(mutex_);
  return nominal_rate_;
}

void kv_device_t::set_sample_rate(double rate_hz) {
  std::lock_guard lock(mutex_);
  nominal_rate_ = rate_hz;
}

kv_object_id_t kv_device_t::input_stream_id() const {
  return input_stream_ ? input_stream_->id() : 0;
}
kv_object_id_t kv_device_t::output_stream_id() const {
  return output_stream_ ? output_stream_->id() : 0;
}

const std::vector<kv_object_id_t>& kv_device_t::owned_for(uint32_t scope) const {
  if (scope == kv_scope_input) return owned_input_;
  if (scope == kv_scope_output) return owned_output_;
  return owned_global_;
}

uint32_t kv_device_t::channels_for(uint32_t scope) const {
  if (scope == kv_scope_input) return input_channels_;
  if (scope == kv_scope_output) return output_channels_;
  return 2;  // the global scope answers a stereo layout
}

kv_status_t kv_device_t::get_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t, const kv_property_call_t& call,
                                           uint32_t data_size, uint32_t& out_size, void* out_data) {
  try {
    check_object(object, "device");
    get(driver, call, data_size, out_size, out_data);
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_device_t::get_property_data");
  }
}

void kv_device_t::get(kv_driver_t&, const kv_property_call_t& call, uint32_t size, uint32_t& out_size, void* out) {
  const uint32_t scope = call.address.scope;
  // Shared checks: each fails with '!siz' before anything is written when the buffer is too small.
  const auto u32 = [&](uint32_t value, const char* constant) {
    kv_out::need(size, 4, c_space, constant);
    kv_out::put(out, out_size, value);
  };
  const auto text = [&](const std::string& value, const char* constant) {
    kv_out::need(size, 8, c_space, constant);
    put_string(out, out_size, value);
  };
  switch (call.address.selector) {
    case kAudioObjectPropertyBaseClass: return u32(kv_class_object, "kAudioObjectPropertyBaseClass");
    case kAudioObjectPropertyClass: return u32(kv_class_device, "kAudioObjectPropertyClass");
    case kAudioObjectPropertyOwner: return u32(kv_object_plugin, "kAudioObjectPropertyOwner");
    case kAudioObjectPropertyName: return text(name_text_, "kAudioObjectPropertyName");
    case kAudioObjectPropertyManufacturer:
      return text(kv_driver_const_t::manufacturer_name, "kAudioObjectPropertyManufacturer");
    case kAudioObjectPropertyOwnedObjects: return kv_out::put_ids(out, size, out_size, owned_for(scope));
    case kAudioDevicePropertyDeviceUID: return text(uid_text_, "kAudioDevicePropertyDeviceUID");
    case kAudioDevicePropertyModelUID: return text(kv_driver_const_t::kv_device_model_UID, "kAudioDevicePropertyModelUID");
    case kAudioDevicePropertyTransportType: return u32(kv_transport_virtual, "kAudioDevicePropertyTransportType");
    case kAudioDevicePropertyRelatedDevices: return kv_out::put_ids(out, size, out_size, devices());
    case kAudioDevicePropertyClockDomain: return u32(0, "kAudioDevicePropertyClockDomain");
    case kAudioDevicePropertyDeviceIsAlive: return u32(1, "kAudioDevicePropertyDeviceIsAlive");
    // io_count_ is changed by start_io and stop_io under mutex_, so it is read under the same
    // lock.
    case kAudioDevicePropertyDeviceIsRunning: {
      kv_out::need(size, 4, c_space, "kAudioDevicePropertyDeviceIsRunning");
      std::lock_guard lock(mutex_);
      return kv_out::put(out, out_size, io_count_ != 0 ? 1u : 0u);
    }
    case kAudioObjectPropertyControlList: return kv_out::put_ids(out, size, out_size, control_list_);
    // No lock here: nominal_rate() locks mutex_ itself, and locking first would deadlock.
    case kAudioDevicePropertyNominalSampleRate:
      kv_out::need(size, 8, c_space, "kAudioDevicePropertyNominalSampleRate");
      return kv_out::put(out, out_size, nominal_rate());
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      // Writes as many whole ranges as fit: with four listed rates and a 40-byte buffer, fit is 2
      // and out_size 32.
      const size_t fit = std::min<size_t>(c_sample_rate_list.size(), size / sizeof(kv_value_range_t));
      auto* ranges = static_cast<uint8_t*>(out);
      for (size_t i = 0; i < fit; ++i) {
        const kv_value_range_t range{c_sample_rate_list[i], c_sample_rate_list[i]};
        std::memcpy(ranges + i * sizeof range, &range, sizeof range);
      }
      out_size = static_cast<uint32_t>(fit * sizeof(kv_value_range_t));
      return;
    }
    case kAudioDevicePropertyIsHidden: return u32(0, "kAudioDevicePropertyIsHidden");
    case kAudioDevicePropertyZeroTimeStampPeriod:
      // The same period get_zero_time_stamp advances by.
      return u32(ring_size_ / max_channels(), "kAudioDevicePropertyZeroTimeStampPeriod");
    case kAudioDevicePropertyIcon: {
      kv_out::need(size, 8, c_space, "kAudioDevicePropertyIcon");
      const std::string dir = library_dir();
      // Fails with 'what' if the library's folder cannot be found or the icon file beside it does
      // not exist.
      kv_require(!dir.empty(), kv_error_unspecified, "cannot find bundle for kAudioDevicePropertyIcon");
      const std::string path = dir + "/" + icon_;
      struct stat st{};
      kv_require(stat(path.c_str(), &st) == 0, kv_error_unspecified, "cannot get URL for kAudioDevicePropertyIcon");
      return kv_out::put(out, out_size, kv_url_create(path));
    }
    // Input-scope queries get only the input stream, output-scope only the output stream, global
    // both, input first; a missing stream is left out.
    case kAudioDevicePropertyStreams: {
      std::vector<kv_object_id_t> ids;
      if (scope != kv_scope_output && input_stream_) ids.push_back(input_stream_->id());
      if (scope != kv_scope_input && output_stream_) ids.push_back(output_stream_->id());
      return kv_out::put_ids(out, size, out_size, ids);
    }
    case kAudioDevicePropertyDeviceCanBeDefaultDevice: return u32(1, "kAudioDevicePropertyDeviceCanBeDefaultDevice");
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      return u32(1, "kAudioDevicePropertyDeviceCanBeDefaultSystemDevice");
    case kAudioDevicePropertyLatency:
      // Only output scope reports the output latency; input scope answers 0.
      return u32(scope == kv_scope_output ? output_latency_frames() : 0, "kAudioDevicePropertyLatency");
    case kAudioDevicePropertySafetyOffset: return u32(safety_offset_, "kAudioDevicePropertySafetyOffset");
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      kv_out::need(size, 8, c_space, "kAudioDevicePropertyPreferredChannelsForStereo");
      // Channels 1 and 2 are the preferred stereo pair.
      const uint32_t pair[2] = {1, 2};
      std::memcpy(out, pair, sizeof pair);
      out_size = sizeof pair;
      return;
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
      // Global scope answers two channels. Example: global gives 12 + 2 × 20 = 52 bytes, labels 1
      // and 2, all coordinates zero and a zero tag and bitmap in the header.
      const uint32_t channels = channels_for(scope);
      const uint32_t needed = sizeof(kv_channel_layout_header_t) + sizeof(kv_channel_description_t) * channels;
      kv_out::need(size, needed, c_space, "kAudioDevicePropertyPreferredChannelLayout");
      auto* bytes = static_cast<uint8_t*>(out);
      const kv_channel_layout_header_t header{0, 0, channels};
      std::memcpy(bytes, &header, sizeof header);
      for (uint32_t i = 0; i < channels; ++i) {
        const kv_channel_description_t description{i + 1, 0, {0.0f, 0.0f, 0.0f}};
        std::memcpy(bytes + sizeof header + i * sizeof description, &description, sizeof description);
      }
      out_size = needed;
      return;
    }
    default:
      throw kv_exception(kv_error_unknown_property, "unknown property of the device");
  }
}

kv_status_t kv_device_t::set_property_data(kv_driver_t& driver, kv_object_id_t object, pid_t, const kv_property_call_t& call,
                                           uint32_t data_size, const void* data, kv_changes_t* changes) {
  try {
    // Runs before the object check so the change count is cleared even when the call fails.
    check_changes(changes);
    check_object(object, "device");
    if (call.address.selector != kAudioDevicePropertyNominalSampleRate)
      throw kv_exception(kv_error_unknown_property, "unknown property of the device");
    // The rate must be exactly one 8-byte double; it is copied out with memcpy because the
    // caller's buffer may not be aligned for a double.
    kv_require(data_size == 8 && data != nullptr, kv_error_bad_property_size,
               "data for kAudioDevicePropertyNominalSampleRate has wrong size");
    double rate_hz = 0;
    std::memcpy(&rate_hz, data, sizeof rate_hz);
    // Only a rate that kv_is_listed_rate accepts passes; others fail with 'nope' before anything
    // is recorded.
    kv_require(kv_is_listed_rate(rate_hz), kv_error_illegal_operation,
               "unsupported sample rate in kAudioDevicePropertyNominalSampleRate");
    changes->add(kAudioDevicePropertyNominalSampleRate);
    // The rate itself changes only when the host performs the change.
    driver.request_rate_change(rate_hz);
    return kv_no_error;
  } catch (const std::exception& e) {
    return kv_exception::handle_exception(e, "kv_device_t::set_property_data");
  }
}

// Reads the clock before locking so waiting for the mutex does not push the observed time forward.
kv_status_t kv_device_t::get_zero_time_stamp(double& out_sample_time, uint64_t& out_host_time, uint64_t& out_seed) {
  const uint64_t now = kv_host_time_now();
  std::lock_guard lock(mutex_);
  const uint64_t period_frames = ring_size_ / max_channels();
  const double ticks_per_period =
      static_cast<double>(period_frames) * kv_driver_t::kv_device_ticks_per_frame.load(std::memory_order_relaxed);
  // One period per call at most: a host that stalled catches up over several cycles.
  if (anchor_host_time_ + static_cast<uint64_t>(static_cast<double>(period_counter_ + 1) * ticks_per_period) <= now)
    ++period_counter_;
  // Multiplies before dividing, in 64-bit integers, so a ring size that is not a whole number of
  // frames per channel does not lose a fraction on each period.
  out_sample_time = static_cast<double>(static_cast<uint64_t>(ring_size_) * period_counter_ / max_channels());
  out_host_time = static_cast<uint64_t>(static_cast<double>(period_counter_) * ticks_per_period +
                                        static_cast<double>(anchor_host_time_));
  // The timeline never re-anchors within a run, so the seed stays 1.
  out_seed = 1;
  return kv_no_error;
}

// ---------------------------------------------------------------------------------------------

kv_tavlin_device_t::kv_tavlin_device_t(const kelvadorine_device_description_t& description,
                                       const std::string& shared_data_name)
    : kv_device_t(description),
      region_(shared_data_name),
      samples_(static_cast<size_t>(c_channel_buffer_stride) * c_device_channels, 0.0f) {
  // Each channel pointer starts c_channel_buffer_stride floats after the previous one in the
  // single samples_ array.
  for (uint32_t c = 0; c < c_device_channels; ++c) channels_[c] = samples_.data() + c * c_channel_buffer_stride;
  // Built after the device, so the stream and then the data source get higher ids than the device,
  // in that order.
  output_stream_ = std::make_shared<kv_stream_t>(uid_text_ + "_output_stream", id());
  ++output_stream_count_;
  output_data_source_ = std::make_shared<kv_datasource_control_t>(uid_text_ + "_output_datasource", id());
  // Global and output scope list the same two objects; owned_input_ stays empty because there is
  // no input stream.
  owned_global_ = {output_stream_->id(), output_data_source_->id()};
  owned_output_ = owned_global_;
  control_list_ = {output_data_source_->id()};
}

kv_status_t kv_tavlin_device_t::start_io() {
  std::lock_guard lock(mutex_);
  // Refuses a further start rather than letting the count wrap to zero.
  if (io_count_ == UINT64_MAX) return kv_error_illegal_operation;
  // Only the first client resets the period counter and anchors the timeline; the region gets the
  // rate and the anchor converted to seconds by dividing by tick_frequency.
  if (io_count_ == 0) {
    io_count_ = 1;
    period_counter_ = 0;
    anchor_host_time_ = kv_host_time_now();
    region_.set_sample_rate(static_cast<float>(nominal_rate_));
    region_.set_start_time(static_cast<double>(anchor_host_time_) / static_cast<double>(kv_driver_t::tick_frequency));
  } else {
    ++io_count_;
  }
  return kv_no_error;
}

kv_status_t kv_tavlin_device_t::stop_io() {
  std::lock_guard lock(mutex_);
  if (io_count_ == 0) return kv_error_illegal_operation;
  // Only the last stop clears the anchor and stops the region; a stop with no start fails with
  // 'nope'.
  if (--io_count_ == 0) {
    anchor_host_time_ = 0;
    region_.stop();
  }
  return kv_no_error;
}

kv_status_t kv_tavlin_device_t::do_io_operation(kv_object_id_t, uint32_t operation, uint32_t frames,
                                                const kv_io_cycle_info_t* cycle, void* main_buffer) {
  if (operation != kv_io_operation_write_mix) return kv_no_error;
  // The host's buffer is never larger than the zero time stamp period; anything else is not a
  // block this device can hold.
  kv_require(frames <= c_channel_buffer_frames, kv_error_illegal_operation, "frame count exceeds the device's buffer");
  kv_require(main_buffer != nullptr, kv_error_illegal_operation, "no buffer for the mix");
  kv_require(cycle != nullptr, kv_error_illegal_operation, "no cycle information");
  // Splits the interleaved 16-channel frames into the per-channel arrays before posting.
  kv_deinterleave16(static_cast<const float*>(main_buffer), frames, channels_);
  const double start = cycle->output_time.sample_time;
  // A negative start sample time is clamped to 0 before the conversion to an unsigned position.
  const uint64_t sample_time = start > 0.0 ? static_cast<uint64_t>(start) : 0;
  region_.post(sample_time, c_device_channels, frames, channels_);
  return kv_no_error;
}
