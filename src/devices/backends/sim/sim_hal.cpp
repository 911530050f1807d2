/*
 * Implements a scriptable simulated HAL. Scripting calls add, change and remove devices, set rate
 * policies and inject property or start failures; the hal_it calls answer from that state. The
 * device table, the defaults and the failure table are guarded by mutex_, and every method that
 * posts a notification does so after releasing it. IO calls look the device up under mutex_ and
 * then work under the device's own io_mutex_. Calls that hold both take mutex_ first.
 */
#include "devices/backends/sim/sim_hal.h"

#include <algorithm>

#include "devices/backends/sim/sim_device.h"

namespace hal {

namespace {
// Set in a failures_ key's selector to keep a scripted failure of a size query apart from one of a
// value read of the same property.
constexpr uint64_t c_size_query_bit = 1ull << 40;

// Bounds are inclusive. An empty list matches nothing, so a device with no listed rates refuses
// every rate.
bool in_ranges(const std::vector<value_range_t>& ranges, double value) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const value_range_t& r) { return value >= r.minimum && value <= r.maximum; });
}

constexpr property_address_t global(selector_e selector) { return {selector, scope_global, c_element_main}; }
}  // namespace

sim_hal_t::sim_hal_t(sim_options_t options) : options_(options) {}

sim_hal_t::~sim_hal_t() {
  std::map<object_id_t, device_pt> devices;
  {
    std::lock_guard lock(mutex_);
    devices.swap(devices_);
  }
  // stop_all joins IO threads and waits for a running cycle, so it runs on the swapped-out devices
  // after mutex_ is released.
  for (auto& [id, device] : devices) device->stop_all();
}

sim_hal_t::device_pt sim_hal_t::find(object_id_t device) {
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : it->second;
}

status_t sim_hal_t::failure(object_id_t object, selector_e selector, bool size_query) {
  // A size query looks up the same selector with c_size_query_bit set; no entry means status_ok.
  auto it = failures_.find({object, selector | (size_query ? c_size_query_bit : 0)});
  return it == failures_.end() ? status_ok : it->second;
}

// With mutex_ held.
status_t sim_hal_t::query(object_id_t device, selector_e selector, device_pt& found) {
  found = find(device);
  // An unknown device reports status_bad_object before any scripted failure of the selector.
  if (!found) return status_bad_object;
  return failure(device, selector, false);
}

template <typename T, typename F>
status_t sim_hal_t::read_property(object_id_t id, selector_e selector, T& out, F read) {
  std::lock_guard lock(mutex_);
  device_pt device;
  if (status_t s = query(id, selector, device)) return s;
  // The value is copied out while mutex_ is held, so no scripting call can change it halfway
  // through.
  out = read(*device);
  return status_ok;
}

void sim_hal_t::post(object_id_t object, std::vector<property_address_t> addresses) {
  hub_.post(object, std::move(addresses));
}

// ---- scripting ----

object_id_t sim_hal_t::add_device(const sim_device_config_t& config) {
  object_id_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    auto device = std::make_shared<device_t>();
    device->id = id;
    device->config = config;
    // relayout runs before the device is published, so its buffers match its configuration from
    // the first start.
    device->relayout();
    devices_[id] = device;
  }
  post(c_system_object, {global(sel_devices)});
  return id;
}

void sim_hal_t::remove_device(object_id_t id, bool stays_alive) {
  device_pt gone;
  {
    std::lock_guard lock(mutex_);
    device_pt device = find(id);
    if (!device) return;
    device->listed = false;
    // With stays_alive the device leaves device_ids but stays in devices_, still answering its
    // properties and accepting IO; otherwise it is erased and reports dead to anyone still holding
    // it.
    device->alive = stays_alive;
    if (!stays_alive) {
      devices_.erase(id);
      // Holding the device past the lock lets stop_all join its IO thread without mutex_ held.
      gone = device;
    }
  }
  if (gone) gone->stop_all();  // a vanished device stops calling its procedures
  post(c_system_object, {global(sel_devices)});
}

void sim_hal_t::set_default_devices(object_id_t input, object_id_t output) {
  std::vector<property_address_t> changed;
  {
    std::lock_guard lock(mutex_);
    // c_unknown_object leaves that default as it is. Only selectors that really changed are
    // posted, and the id is not checked against devices_.
    if (input != c_unknown_object && input != default_input_) {
      default_input_ = input;
      changed.push_back(global(sel_default_input_device));
    }
    if (output != c_unknown_object && output != default_output_) {
      default_output_ = output;
      changed.push_back(global(sel_default_output_device));
    }
  }
  if (!changed.empty()) post(c_system_object, std::move(changed));
}

void sim_hal_t::change_sample_rate(object_id_t id, double rate) {
  {
    std::lock_guard lock(mutex_);
    device_pt device = find(id);
    // Bypasses the rate policy and the available rates; setting the current rate posts nothing.
    if (!device || device->config.sample_rate == rate) return;
    device->config.sample_rate = rate;
    device->relayout();
  }
  post(id, {global(sel_nominal_sample_rate)});
}

void sim_hal_t::set_rate_policy(object_id_t id, sim_rate_policy_e policy, double settle_rate) {
  std::lock_guard lock(mutex_);
  // An unknown id is ignored, as in the other scripting setters.
  if (device_pt device = find(id)) {
    device->rate_policy = policy;
    device->settle_rate = settle_rate;
  }
}

void sim_hal_t::set_stream_configuration(object_id_t id, scope_e scope, std::vector<uint32_t> channels) {
  {
    std::lock_guard lock(mutex_);
    device_pt device = find(id);
    if (!device) return;
    (scope == scope_input ? device->config.input_streams : device->config.output_streams) = std::move(channels);
    device->relayout();
  }
  post(id, {{sel_stream_configuration, scope, c_element_main}});
}

void sim_hal_t::rename(object_id_t id, const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    device_pt device = find(id);
    if (!device) return;
    device->config.name = name;
  }
  post(id, {global(sel_name)});
}

void sim_hal_t::set_buffer_frame_ranges(object_id_t id, std::vector<value_range_t> ranges) {
  {
    std::lock_guard lock(mutex_);
    device_pt device = find(id);
    if (!device) return;
    // The current buffer_frames is kept even when it falls outside the new ranges.
    device->config.buffer_frame_ranges = std::move(ranges);
  }
  post(id, {global(sel_buffer_frame_size_range)});
}

void sim_hal_t::fail_start(object_id_t id, status_t status) {
  std::lock_guard lock(mutex_);
  // Passing status_ok turns the scripted start failure off again.
  if (device_pt device = find(id)) device->start_failure = status;
}

void sim_hal_t::fail_property(object_id_t object, selector_e selector, status_t status, bool size_query) {
  std::lock_guard lock(mutex_);
  const std::pair<object_id_t, uint64_t> key{object, selector | (size_query ? c_size_query_bit : 0)};
  // status_ok removes the entry, so failure() answers status_ok again.
  if (status == status_ok) {
    failures_.erase(key);
  } else {
    failures_[key] = status;
  }
}

void sim_hal_t::report(object_id_t object, std::vector<property_address_t> addresses) {
  // Posts any addresses without changing any state.
  post(object, std::move(addresses));
}

void sim_hal_t::flush_notifications() { hub_.flush(); }

bool sim_hal_t::step(object_id_t id, uint32_t cycles) {
  device_pt device;
  {
    std::lock_guard lock(mutex_);
    device = find(id);
  }
  // The device pointer is copied under mutex_, and step waits up to 10 seconds without it, so
  // other calls keep working meanwhile.
  return device && device->step(cycles);
}

uint64_t sim_hal_t::cycles_run(object_id_t id) {
  std::lock_guard lock(mutex_);
  device_pt device = find(id);
  // Takes the device's io_mutex_ while holding mutex_, so it waits for a running cycle to end.
  return device ? device->cycles_run() : 0;
}

size_t sim_hal_t::io_proc_count(object_id_t id) {
  std::lock_guard lock(mutex_);
  device_pt device = find(id);
  return device ? device->proc_count() : 0;
}

uint64_t sim_hal_t::io_stops(object_id_t id) {
  std::lock_guard lock(mutex_);
  device_pt device = find(id);
  return device ? device->stops() : 0;
}

std::vector<std::vector<float>> sim_hal_t::last_output(object_id_t id) {
  std::lock_guard lock(mutex_);
  device_pt device = find(id);
  return device ? device->last_output() : std::vector<std::vector<float>>{};
}

// ---- hal_it: system object ----

status_t sim_hal_t::device_ids(std::vector<object_id_t>& ids) {
  std::lock_guard lock(mutex_);
  if (status_t s = failure(c_system_object, sel_devices, false)) return s;
  ids.clear();
  for (const auto& [id, device] : devices_) {
    // Devices removed with stays_alive are skipped here but can still be queried by id.
    if (device->listed) ids.push_back(id);
  }
  return status_ok;
}

status_t sim_hal_t::default_device(bool input, object_id_t& id) {
  std::lock_guard lock(mutex_);
  if (status_t s = failure(c_system_object, input ? sel_default_input_device : sel_default_output_device, false)) return s;
  id = input ? default_input_ : default_output_;
  return status_ok;
}

status_t sim_hal_t::property_data_size(object_id_t object, const property_address_t& address, uint32_t& bytes) {
  std::lock_guard lock(mutex_);
  // Scripted failures are checked before the object is looked up, so here one wins over
  // status_bad_object, unlike in query.
  if (status_t s = failure(object, address.selector, true)) return s;
  if (object == c_system_object) {
    if (address.selector != sel_devices) return status_unknown_property;
    bytes = 0;
    // Three devices with one unlisted give 2 * sizeof(object_id_t).
    for (const auto& [id, device] : devices_) bytes += device->listed ? sizeof(object_id_t) : 0;
    return status_ok;
  }
  device_pt device = find(object);
  if (!device) return status_bad_object;
  const sim_device_config_t& c = device->config;
  // Global scope, like any scope but scope_input, sizes the output streams.
  const auto& streams = address.scope == scope_input ? c.input_streams : c.output_streams;
  switch (address.selector) {
    case sel_streams: bytes = static_cast<uint32_t>(streams.size() * sizeof(object_id_t)); return status_ok;
    // A count followed by one audio_buffer_t per stream: two streams give sizeof(uint32_t) + 2 *
    // sizeof(audio_buffer_t).
    case sel_stream_configuration: bytes = static_cast<uint32_t>(sizeof(uint32_t) + streams.size() * sizeof(audio_buffer_t)); return status_ok;
    case sel_buffer_frame_size_range: bytes = static_cast<uint32_t>(c.buffer_frame_ranges.size() * sizeof(value_range_t)); return status_ok;
    case sel_available_nominal_sample_rates: bytes = static_cast<uint32_t>(c.sample_rates.size() * sizeof(value_range_t)); return status_ok;
    // Any other selector, even one the device does not have, answers sizeof(uint64_t).
    default: bytes = sizeof(uint64_t); return status_ok;
  }
}

// ---- hal_it: device properties ----

status_t sim_hal_t::is_alive(object_id_t id, bool& alive) {
  return read_property(id, sel_is_alive, alive, [](const device_t& d) { return d.alive; });
}

status_t sim_hal_t::name(object_id_t id, std::string& name) {
  return read_property(id, sel_name, name, [](const device_t& d) { return d.config.name; });
}

status_t sim_hal_t::uid(object_id_t id, std::string& uid) {
  return read_property(id, sel_device_uid, uid, [](const device_t& d) { return d.config.uid; });
}

status_t sim_hal_t::nominal_sample_rate(object_id_t id, double& rate) {
  return read_property(id, sel_nominal_sample_rate, rate, [](const device_t& d) { return d.config.sample_rate; });
}

status_t sim_hal_t::set_nominal_sample_rate(object_id_t id, double rate) {
  {
    std::lock_guard lock(mutex_);
    device_pt device;
    if (status_t s = query(id, sel_nominal_sample_rate, device)) return s;
    // The range check comes first, so even the ignore policy refuses a rate outside sample_rates.
    if (!in_ranges(device->config.sample_rates, rate)) return status_unsupported;
    if (device->rate_policy == sim_rate_policy_e::refuse) return status_unsupported;
    if (device->rate_policy == sim_rate_policy_e::ignore) return status_ok;
    // settle_elsewhere stores settle_rate without checking it: asked for 96000 with settle_rate
    // 44100, the device goes to 44100, posts the change and still returns status_ok.
    const double settled = device->rate_policy == sim_rate_policy_e::settle_elsewhere ? device->settle_rate : rate;
    // An unchanged rate posts nothing.
    if (settled == device->config.sample_rate) return status_ok;
    device->config.sample_rate = settled;
    device->relayout();
  }
  post(id, {global(sel_nominal_sample_rate)});
  return status_ok;
}

status_t sim_hal_t::available_sample_rates(object_id_t id, std::vector<value_range_t>& rates) {
  return read_property(id, sel_available_nominal_sample_rates, rates,
                       [](const device_t& d) { return d.config.sample_rates; });
}

status_t sim_hal_t::buffer_frame_size(object_id_t id, uint32_t& frames) {
  return read_property(id, sel_buffer_frame_size, frames, [](const device_t& d) { return d.config.buffer_frames; });
}

status_t sim_hal_t::set_buffer_frame_size(object_id_t id, uint32_t frames) {
  {
    std::lock_guard lock(mutex_);
    device_pt device;
    if (status_t s = query(id, sel_buffer_frame_size, device)) return s;
    // An out-of-range size gives status_bad_size, not status_unsupported as a rate does.
    if (!in_ranges(device->config.buffer_frame_ranges, frames)) return status_bad_size;
    if (frames == device->config.buffer_frames) return status_ok;
    device->config.buffer_frames = frames;
    device->relayout();
  }
  post(id, {global(sel_buffer_frame_size)});
  return status_ok;
}

status_t sim_hal_t::buffer_frame_size_range(object_id_t id, std::vector<value_range_t>& ranges) {
  return read_property(id, sel_buffer_frame_size_range, ranges,
                       [](const device_t& d) { return d.config.buffer_frame_ranges; });
}

status_t sim_hal_t::stream_configuration(object_id_t id, scope_e scope, std::vector<uint32_t>& channels) {
  return read_property(id, sel_stream_configuration, channels, [scope](const device_t& d) {
    return scope == scope_input ? d.config.input_streams : d.config.output_streams;
  });
}

// ---- hal_it: listeners and IO ----

status_t sim_hal_t::add_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                                 void* client_data) {
  // Listeners go to hub_ without checking that the object exists.
  return hub_.add(object, address, proc, client_data);
}

status_t sim_hal_t::remove_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                                    void* client_data) {
  return hub_.remove(object, address, proc, client_data);
}

status_t sim_hal_t::create_io_proc(object_id_t id, io_proc_t proc, void* client_data, io_proc_id_t& proc_id) {
  device_pt device;
  {
    std::lock_guard lock(mutex_);
    device = find(id);
    if (!device) return status_bad_object;
    // An unknown device is reported before a null procedure.
    if (proc == nullptr) return status_illegal_operation;
    // Procedure ids come from one counter shared by all devices, so two devices never get the same
    // id from it.
    proc_id = next_proc_id_++;
  }
  // add_proc takes the device's io_mutex_ after mutex_ is released, so a running cycle does not
  // hold up mutex_.
  return device->add_proc(proc_id, proc, client_data);
}

status_t sim_hal_t::destroy_io_proc(object_id_t id, io_proc_id_t proc_id) {
  device_pt device;
  {
    std::lock_guard lock(mutex_);
    device = find(id);
  }
  // An id not on this device gives status_illegal_operation; removing the last started procedure
  // joins the IO thread.
  return device ? device->remove_proc(proc_id) : status_bad_object;
}

status_t sim_hal_t::start(object_id_t id, io_proc_id_t proc_id) {
  device_pt device;
  {
    std::lock_guard lock(mutex_);
    device = find(id);
    if (!device) return status_bad_object;
    // A scripted start failure is returned before the procedure id is checked.
    if (device->start_failure != status_ok) return device->start_failure;
  }
  // options_.stepping only takes effect when this start launches the IO thread.
  return device->start_proc(proc_id, options_.stepping);
}

status_t sim_hal_t::stop(object_id_t id, io_proc_id_t proc_id) {
  device_pt device;
  {
    std::lock_guard lock(mutex_);
    device = find(id);
  }
  // Returns once the procedure's current cycle has ended.
  return device ? device->stop_proc(proc_id) : status_bad_object;
}

}  // namespace hal
