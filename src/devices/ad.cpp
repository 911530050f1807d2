// Queries and setters of one device.
#include <cmath>
#include <mutex>
#include <set>

#include "devices/adm.h"
#include "devices/adm_internal.h"
#include "foundation/lgr.h"

using namespace adm_detail;

namespace adm_detail {

// Reads the name when selector is sel_name and the device UID for any other selector; on failure
// it logs and returns an empty string, so callers cannot tell a failed read from an empty name.
std::string ad_read_string(const hal::hal_pt& hal, uint32_t id, hal::selector_e selector) {
  std::string text;
  hal::status_t s = selector == hal::sel_name ? hal->name(id, text) : hal->uid(id, text);
  if (s != hal::status_ok) {
    lgr_err(lgr_area_audio, "ad_name, AudioObjectGetPropertyData, OSStatus: %d", s);
    return {};
  }
  return text;
}

// Stores 0 on failure, which replaces the 44100 default or the last good rate, so audio threads
// reading ad_sample_rate can see 0 and must handle it.
void ad_read_sample_rate(const ad_cx_pt& ad) {
  double rate = 0;
  if (hal::status_t s = ad->hal->nominal_sample_rate(ad->id, rate)) {
    lgr_err(lgr_area_audio, "ad_sample_rate, device: %s OSStatus: %d", ad_name(ad).c_str(), s);
    rate = 0;
  }
  ad->sample_rate.store(rate);
}

// The listeners are registered with the manager's address rather than the device's, so
// device_property_listener recovers the manager first and then finds this device in its table by
// id.
ad_cx_pt ad_new(const adm_cx_pt& adm, uint32_t id) {
  auto ad = std::make_shared<ad_cx_t>();
  ad->id = id;
  ad->adm = adm;
  ad->hal = adm->hal;
  ad->listener_client = adm.get();
  ad->name = ad_read_string(ad->hal, id, hal::sel_name);
  ad_read_sample_rate(ad);
  for (const watched_property_t& w : c_device_props_to_listen) {
    ad->hal->add_listener(id, w.address, device_property_listener, ad->listener_client);
  }
  return ad;
}

// The deleted flag, set under name_lock, makes a second call do nothing and lets
// device_property_listener skip a device that is being taken down while its listeners are still
// registered.
void ad_delete(const ad_cx_pt& ad) {
  {
    std::unique_lock lock(ad->name_lock);
    if (ad->deleted) return;
    ad->deleted = true;
  }
  for (const watched_property_t& w : c_device_props_to_listen) {
    ad->hal->remove_listener(ad->id, w.address, device_property_listener, ad->listener_client);
  }
}

}  // namespace adm_detail

namespace {

// Both the size query and the read must succeed or the count is 0; the result is the sum over all
// streams, so two stereo streams give 4.
int ad_num_channels(const ad_cx_pt& ad, bool input) {
  const hal::scope_e scope = input ? hal::scope_input : hal::scope_output;
  uint32_t bytes = 0;
  if (hal::status_t s = ad->hal->property_data_size(ad->id, {hal::sel_stream_configuration, scope, hal::c_element_main}, bytes)) {
    lgr_err(lgr_area_audio, "ad_num_channels, AudioObjectGetPropertyDataSize, name: %s is_input: %d, OSStatus: %d",
            ad_name(ad).c_str(), input ? 1 : 0, s);
    return 0;
  }
  std::vector<uint32_t> streams;
  if (hal::status_t s = ad->hal->stream_configuration(ad->id, scope, streams)) {
    lgr_err(lgr_area_audio, "ad_num_channels, AudioObjectGetPropertyData, name: %s, is_input: %d, OSStatus: %d",
            ad_name(ad).c_str(), input ? 1 : 0, s);
    return 0;
  }
  int total = 0;
  for (uint32_t channels : streams) total += static_cast<int>(channels);
  return total;
}

}  // namespace

uint32_t ad_device_id(const ad_cx_pt& ad) { return ad->id; }

// Shared lock because device_property_listener replaces the name under a unique lock on the
// notification thread.
std::string ad_name(const ad_cx_pt& ad) {
  std::shared_lock lock(ad->name_lock);
  return ad->name;
}

// Not cached: each call goes to the hardware layer, and failure yields an empty string.
std::string ad_instance_uid(const ad_cx_pt& ad) { return ad_read_string(ad->hal, ad->id, hal::sel_device_uid); }

int ad_num_input_channels(const ad_cx_pt& ad) { return ad_num_channels(ad, true); }
int ad_num_output_channels(const ad_cx_pt& ad) { return ad_num_channels(ad, false); }

double ad_sample_rate(const ad_cx_pt& ad) { return ad->sample_rate.load(); }

// The cached rate is not updated here; it changes only when the rate-change notification reaches
// device_property_listener.
bool ad_set_sample_rate(const ad_cx_pt& ad, double rate) {
  if (hal::status_t s = ad->hal->set_nominal_sample_rate(ad->id, rate)) {
    lgr_err(lgr_area_audio, "ad_set_sample_rate, device: %s OSStatus: %d", ad_name(ad).c_str(), s);
    return false;
  }
  return true;
}

uint32_t ad_buffer_size(const ad_cx_pt& ad) {
  uint32_t frames = 0;
  if (hal::status_t s = ad->hal->buffer_frame_size(ad->id, frames)) {
    lgr_err(lgr_area_audio, "ad_buffer_size, device: %s OSStatus: %d", ad_name(ad).c_str(), s);
    return 0;
  }
  return frames;
}

bool ad_set_buffer_size(const ad_cx_pt& ad, int frames) {
  // A negative count never reaches the hardware layer; it is reported as status_bad_size and the
  // call returns false.
  hal::status_t s = frames < 0 ? hal::status_bad_size : ad->hal->set_buffer_frame_size(ad->id, static_cast<uint32_t>(frames));
  if (s != hal::status_ok) {
    lgr_err(lgr_area_audio, "ad_set_buffer_size, device: %s OSStatus: %d", ad_name(ad).c_str(), s);
    return false;
  }
  return true;
}

// sample_rate is ignored; the sizes come from the device's current buffer-size ranges.
std::vector<int> ad_buffer_sizes(const ad_cx_pt& ad, double sample_rate) {
  (void)sample_rate;
  uint32_t bytes = 0;
  if (hal::status_t s = ad->hal->property_data_size(ad->id, global(hal::sel_buffer_frame_size_range), bytes)) {
    lgr_err(lgr_area_audio, "ad_buffer_sizes b1 - device: %s, OSStatus: %d", ad_name(ad).c_str(), s);
    return {};
  }
  std::vector<hal::value_range_t> ranges;
  if (hal::status_t s = ad->hal->buffer_frame_size_range(ad->id, ranges)) {
    lgr_err(lgr_area_audio, "ad_buffer_sizes b2 - device: %s OSStatus: %d", ad_name(ad).c_str(), s);
    return {};
  }
  static constexpr double c_power_of_two_sizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
  std::set<double> sizes;
  // Each range contributes its ends and the powers of two strictly inside it; a one-value range
  // contributes only that value. For [32, 1024] this gives 32, 64, 128, 256, 512, 1024, and the
  // set sorts and removes duplicates across ranges.
  for (const hal::value_range_t& r : ranges) {
    sizes.insert(r.minimum);
    if (r.minimum == r.maximum) continue;
    sizes.insert(r.maximum);
    for (double size : c_power_of_two_sizes) {
      if (size > r.minimum && size < r.maximum) sizes.insert(size);
    }
  }
  std::vector<int> result;
  for (double size : sizes) result.push_back(static_cast<int>(size));
  return result;
}
