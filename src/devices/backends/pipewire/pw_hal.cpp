/*
 * Implements the hardware layer on PipeWire. A thread loop hosts the core, registry and metadata
 * proxies, and their callbacks feed node and settings state into pw_hal_impl_t under mutex_.
 * Registry globals of audio classes become pw_node_t records bound with info and Format listeners;
 * a record is listed once its first info arrives, and each change is posted to hub_ as property
 * addresses for an object id. Queries read the cached state under mutex_, while setters write the
 * "settings" metadata and remember what they forced so release_forced_settings can undo it.
 * connect and settle wait on core sync round trips and then call hub_.flush.
 */
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "devices/backends/pipewire/pw_context.h"
#include "devices/backends/pipewire/pw_hal_impl.h"
#include "foundation/lgr.h"

namespace hal {

namespace {

// Builds the global-scope, main-element address used below for device-wide and system-object
// properties.
constexpr property_address_t global(selector_e selector) { return {selector, scope_global, c_element_main}; }

// Nodes of any other media class are never bound by on_global, so they never become devices.
bool is_audio_device_class(const std::string& media_class) {
  return media_class == "Audio/Sink" || media_class == "Audio/Source" || media_class == "Audio/Source/Virtual" ||
         media_class == "Audio/Duplex";
}
bool has_output_streams(const std::string& media_class) {
  return media_class == "Audio/Sink" || media_class == "Audio/Duplex";
}
// Audio/Duplex is the only class that reports streams in both directions.
bool has_input_streams(const std::string& media_class) {
  return media_class == "Audio/Source" || media_class == "Audio/Source/Virtual" || media_class == "Audio/Duplex";
}

// A null dictionary and a missing key both yield an empty string, so callers can compare values
// without null checks.
std::string dict_get(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? value : "";
}

// "[ FL FR ]", "FL,FR" or "FL FR" into short channel names.
std::vector<std::string> parse_positions(const std::string& text) {
  std::vector<std::string> names;
  std::string current;
  // Brackets, commas, spaces and quotes all act as separators, and runs of them produce no empty
  // entries; e.g. "[ FL, FR ]" gives {"FL", "FR"}.
  for (char ch : text) {
    if (ch == '[' || ch == ']' || ch == ',' || ch == ' ' || ch == '"') {
      if (!current.empty()) names.push_back(current);
      current.clear();
    } else {
      current += ch;
    }
  }
  // The last name has no trailing separator, so it is pushed after the loop.
  if (!current.empty()) names.push_back(current);
  return names;
}

std::vector<double> parse_numbers(const std::string& text) {
  std::vector<double> values;
  // Reuses the position splitter, then keeps only the items std::stod accepts; e.g. "[ 44100 48000
  // x ]" gives {44100, 48000}, and x is dropped silently.
  for (const std::string& item : parse_positions(text)) {
    try {
      values.push_back(std::stod(item));
    } catch (...) {
    }
  }
  return values;
}

// The "default" metadata holds {"name": "<node.name>"}.
std::string name_from_json(const char* value) {
  if (value == nullptr) return {};
  // With exceptions disabled, malformed text parses to a discarded value, which fails is_object;
  // that case and a missing or non-string name all give an empty name.
  const nlohmann::json doc = nlohmann::json::parse(value, nullptr, false);
  if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) return {};
  return doc["name"].get<std::string>();
}

void core_done(void* data, uint32_t id, int seq) {
  // Only done events for the core object advance the round-trip sequence; done events for other
  // proxies are ignored.
  if (id == PW_ID_CORE) static_cast<pw_hal_impl_t*>(data)->on_core_done(seq);
}
void core_error(void* data, uint32_t id, int seq, int res, const char* message) {
  static_cast<pw_hal_impl_t*>(data)->on_core_error(id, seq, res, message);
}
// Positional initialisation of pw_core_events: only the done and error slots are filled, and the
// other callbacks stay null.
const pw_core_events c_core_events = {PW_VERSION_CORE_EVENTS, nullptr, core_done, nullptr, core_error,
                                      nullptr, nullptr, nullptr, nullptr};

void registry_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  static_cast<pw_hal_impl_t*>(data)->on_global(id, type, props);
}
void registry_global_remove(void* data, uint32_t id) { static_cast<pw_hal_impl_t*>(data)->on_global_remove(id); }
const pw_registry_events c_registry_events = {PW_VERSION_REGISTRY_EVENTS, registry_global, registry_global_remove};

// Stored in the node proxy's user data, which on_global sizes for it, so it lives exactly as long
// as the proxy; it maps node callbacks back to the layer and the record.
struct node_binding_t {
  pw_hal_impl_t* hal;
  pw_node_t* node;
};

void node_info(void* data, const pw_node_info* info) {
  auto* binding = static_cast<node_binding_t*>(data);
  binding->hal->on_node_info(binding->node, info);
}
void node_param(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  // Only a raw audio Format with a non-zero channel count is passed on; that negotiated count then
  // takes precedence over the property-derived one.
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_audio || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0 || info.channels == 0) return;
  auto* binding = static_cast<node_binding_t*>(data);
  binding->hal->on_node_format(binding->node, info.channels);
}

const pw_node_events c_node_events = {PW_VERSION_NODE_EVENTS, node_info, node_param};

int settings_property(void* data, uint32_t subject, const char* key, const char*, const char* value) {
  // Both metadata objects share on_metadata; the first argument tells which one the entry came
  // from.
  static_cast<pw_hal_impl_t*>(data)->on_metadata(true, subject, key, value);
  return 0;
}
int default_property(void* data, uint32_t subject, const char* key, const char*, const char* value) {
  static_cast<pw_hal_impl_t*>(data)->on_metadata(false, subject, key, value);
  return 0;
}
const pw_metadata_events c_settings_events = {PW_VERSION_METADATA_EVENTS, settings_property};
const pw_metadata_events c_default_events = {PW_VERSION_METADATA_EVENTS, default_property};

// Ensures pw_init runs once per process, however many layers are created.
std::once_flag s_pw_init;

}  // namespace

std::shared_ptr<pw_hal_t> pw_hal_t::create(std::string& error) {
  std::call_once(s_pw_init, [] { pw_init(nullptr, nullptr); });
  auto hal = std::make_shared<pw_hal_impl_t>();
  // When connect fails, the half-built object is dropped here and its destructor releases whatever
  // connect had already created.
  if (!hal->connect(error)) return nullptr;
  return hal;
}

pw_hal_impl_t::pw_hal_impl_t() = default;

bool pw_hal_impl_t::connect(std::string& error) {
  // Each early return leaves the members created so far for the destructor to release.
  loop_ = pw_thread_loop_new("tavlin-pw", nullptr);
  if (loop_ == nullptr) {
    error = "pw_thread_loop_new failed";
    return false;
  }
  // The context is created before the loop thread starts. A null context short-circuits the
  // condition, so the loop is not started.
  context_ = new_realtime_context(pw_thread_loop_get_loop(loop_));
  if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
    error = "pw_context_new failed";
    return false;
  }
  // The loop thread may already dispatch events, so proxies and listeners are created with the
  // loop lock held.
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    error = "cannot connect to the PipeWire daemon: " + std::string(strerror(errno));
    return false;
  }
  pw_core_add_listener(core_, &core_listener_, &c_core_events, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registry_listener_, &c_registry_events, this);
  pw_thread_loop_unlock(loop_);
  // One round trip lists the globals, a second one delivers the bound nodes' info and metadata.
  if (!roundtrip() || !roundtrip()) {
    error = "no answer from the PipeWire daemon";
    return false;
  }
  // hub_ is flushed only after both round trips, so changes queued during the initial enumeration
  // go out once the device table is populated.
  hub_.flush();
  return true;
}

// The order matters: forced settings are given back while the core is still connected, and IO
// procedures are destroyed before the loop stops. The loop is stopped before any proxy is
// destroyed, so no callback runs against a record being freed.
pw_hal_impl_t::~pw_hal_impl_t() {
  if (core_ != nullptr) release_forced_settings();
  std::vector<io_proc_id_t> ids;
  {
    std::lock_guard lock(mutex_);
    // The ids are copied out under mutex_ because destroy_io_proc is called only after the lock is
    // released.
    for (auto& [id, io] : procs_) ids.push_back(id);
  }
  for (io_proc_id_t id : ids) destroy_io_proc(c_unknown_object, id);
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  for (auto& [gid, node] : nodes_) {
    if (node->proxy != nullptr) pw_proxy_destroy(node->proxy);
  }
  if (settings_md_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(settings_md_));
  if (default_md_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(default_md_));
  if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

// Sends a core sync and waits on the loop's condition until on_core_done reports a sequence at
// least as new, or five seconds pass. For example, if the sync returns 7, done events for 5 or 6
// keep it waiting.
bool pw_hal_impl_t::roundtrip() {
  pw_thread_loop_lock(loop_);
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  pending_seq_ = seq;
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, 5 * SPA_NSEC_PER_SEC);
  bool ok = true;
  while (done_seq_ < seq) {
    // A non-zero result, which is the deadline passing, ends the wait as a failure. Signals from
    // on_core_error only cause the sequence to be checked again.
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) {
      ok = false;
      break;
    }
  }
  pw_thread_loop_unlock(loop_);
  return ok;
}

bool pw_hal_impl_t::settle() {
  // Performs the same two round trips as connect, and flushes hub_ even when one of them timed
  // out.
  const bool ok = roundtrip() && roundtrip();
  hub_.flush();
  return ok;
}

void pw_hal_impl_t::on_core_done(int seq) {
  // std::max keeps done_seq_ from moving backwards if an older sequence is reported after a newer
  // one.
  done_seq_ = std::max(done_seq_, seq);
  pw_thread_loop_signal(loop_, false);
}

void pw_hal_impl_t::on_core_error(uint32_t id, int seq, int res, const char* message) {
  lgr_err(lgr_area_audio, "pw_hal_t - core error, id: %u, seq: %d, res: %d, %s", id, seq, res,
          message != nullptr ? message : "");
  if (id == PW_ID_CORE) pw_thread_loop_signal(loop_, false);
}

// Runs on the loop thread. Only the first metadata object named "settings" and the first named
// "default" are bound. An audio node gets a proxy with room for node_binding_t, info and Format
// listeners, and a layer id from next_id_; ids are never reused, so a node that reappears gets a
// new one.
void pw_hal_impl_t::on_global(uint32_t global_id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string md_name = dict_get(props, "metadata.name");
    if (md_name == "settings" && settings_md_ == nullptr) {
      settings_md_ = static_cast<pw_metadata*>(pw_registry_bind(registry_, global_id, type, PW_VERSION_METADATA, 0));
      pw_metadata_add_listener(settings_md_, &settings_listener_, &c_settings_events, this);
    } else if (md_name == "default" && default_md_ == nullptr) {
      default_md_ = static_cast<pw_metadata*>(pw_registry_bind(registry_, global_id, type, PW_VERSION_METADATA, 0));
      pw_metadata_add_listener(default_md_, &default_listener_, &c_default_events, this);
    }
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  if (!is_audio_device_class(dict_get(props, PW_KEY_MEDIA_CLASS))) return;
  auto node = std::make_unique<pw_node_t>();
  node->global_id = global_id;
  node->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, global_id, type, PW_VERSION_NODE, sizeof(node_binding_t)));
  // If the bind fails, the record is dropped and the node never appears.
  if (node->proxy == nullptr) return;
  auto* binding = static_cast<node_binding_t*>(pw_proxy_get_user_data(node->proxy));
  binding->hal = this;
  binding->node = node.get();
  pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &c_node_events, binding);
  uint32_t format_param = SPA_PARAM_Format;
  // Subscribing to Format makes node_param fire again whenever the node's negotiated format
  // changes.
  pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), &format_param, 1);
  // Only the maps need mutex_; before this point, no other thread can reach the record.
  std::lock_guard lock(mutex_);
  node->id = next_id_++;
  by_id_[node->id] = node.get();
  nodes_[global_id] = std::move(node);
}

void pw_hal_impl_t::on_node_info(pw_node_t* node, const pw_node_info* info) {
  // Only property changes are handled. The channel count prefers the negotiated format, then
  // audio.channels, then the number of positions, then 2; e.g. with no format, no audio.channels
  // and position "[ FL FR RL RR ]", the count is 4.
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 || info->props == nullptr) return;
  std::vector<property_address_t> changed;
  bool list_changed = false;
  {
    std::lock_guard lock(mutex_);
    const std::string description = dict_get(info->props, PW_KEY_NODE_DESCRIPTION);
    const std::string node_name = dict_get(info->props, PW_KEY_NODE_NAME);
    node->media_class = dict_get(info->props, PW_KEY_MEDIA_CLASS);
    node->positions = parse_positions(dict_get(info->props, "audio.position"));
    const std::vector<double> channels = parse_numbers(dict_get(info->props, "audio.channels"));
    node->props_channels = !channels.empty() ? static_cast<uint32_t>(channels[0])
                           : !node->positions.empty() ? static_cast<uint32_t>(node->positions.size())
                                                      : 2;
    const uint32_t count = node->format_channels != 0 ? node->format_channels : node->props_channels;
    // Name and stream changes are reported only after the first info; before that, nobody has seen
    // the node.
    if (node->has_info && description != node->description) changed.push_back(global(sel_name));
    if (node->has_info && count != node->channels) {
      if (has_input_streams(node->media_class)) changed.push_back({sel_stream_configuration, scope_input, c_element_main});
      if (has_output_streams(node->media_class)) changed.push_back({sel_stream_configuration, scope_output, c_element_main});
    }
    node->description = description.empty() ? node_name : description;
    node->name = node_name;
    node->channels = count;
    // The first info is when the node becomes listed, so default devices naming it can only
    // resolve from here on.
    if (!node->has_info) {
      node->has_info = true;
      node->listed = true;
      list_changed = true;
      std::vector<property_address_t> defaults;
      update_defaults(defaults);
      if (!defaults.empty()) hub_.post(c_system_object, std::move(defaults));
    }
  }
  // Posting happens after mutex_ is released, and the list change is queued after any
  // default-device change.
  if (list_changed) hub_.post(c_system_object, {global(sel_devices)});
  if (!changed.empty()) hub_.post(node->id, std::move(changed));
}

// Always stores the negotiated count so later infos prefer it. Before the first info it only
// presets channels; after it, a different count replaces the current one and posts stream
// configuration changes for the directions the class has.
void pw_hal_impl_t::on_node_format(pw_node_t* node, uint32_t channels) {
  std::vector<property_address_t> changed;
  {
    std::lock_guard lock(mutex_);
    node->format_channels = channels;
    if (!node->has_info || channels == node->channels) {
      if (!node->has_info) node->channels = channels;
      return;
    }
    node->channels = channels;
    if (has_input_streams(node->media_class)) changed.push_back({sel_stream_configuration, scope_input, c_element_main});
    if (has_output_streams(node->media_class)) changed.push_back({sel_stream_configuration, scope_output, c_element_main});
  }
  if (!changed.empty()) hub_.post(node->id, std::move(changed));
}

// The hook and proxy are removed before the record is erased, so no node callback can reach a
// freed pw_node_t. Defaults are recomputed because a removed default device now resolves to
// c_unknown_object.
void pw_hal_impl_t::on_global_remove(uint32_t global_id) {
  bool was_listed = false;
  std::vector<property_address_t> defaults;
  {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(global_id);
    if (it == nodes_.end()) return;
    pw_node_t* node = it->second.get();
    was_listed = node->listed;
    by_id_.erase(node->id);
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
    nodes_.erase(it);
    update_defaults(defaults);
  }
  if (was_listed) hub_.post(c_system_object, {global(sel_devices)});
  if (!defaults.empty()) hub_.post(c_system_object, std::move(defaults));
}

void pw_hal_impl_t::on_metadata(bool settings, uint32_t subject, const char* key, const char* value) {
  // Entries for other subjects, and entries without a key, are ignored.
  if (subject != PW_ID_CORE || key == nullptr) return;
  const std::string k = key;
  const std::string v = value != nullptr ? value : "";
  // atof reads an empty or non-numeric value as 0. The rate, quantum and quantum bounds then fall
  // back to 48000, 1024, 32 and 2048.
  const double number = v.empty() ? 0.0 : std::atof(v.c_str());
  std::vector<property_address_t> device_changes;
  std::vector<property_address_t> system_changes;
  {
    std::lock_guard lock(mutex_);
    if (settings) {
      const double old_rate = settings_.effective_rate();
      const uint32_t old_quantum = settings_.effective_quantum();
      const uint32_t old_min = settings_.min_quantum, old_max = settings_.max_quantum;
      if (k == "clock.rate") settings_.rate = number > 0 ? number : 48000;
      if (k == "clock.force-rate") settings_.force_rate = number;
      if (k == "clock.allowed-rates") settings_.allowed_rates = parse_numbers(v);
      if (k == "clock.quantum") settings_.quantum = number > 0 ? static_cast<uint32_t>(number) : 1024;
      if (k == "clock.force-quantum") settings_.force_quantum = static_cast<uint32_t>(number);
      if (k == "clock.min-quantum") settings_.min_quantum = number > 0 ? static_cast<uint32_t>(number) : 32;
      if (k == "clock.max-quantum") settings_.max_quantum = number > 0 ? static_cast<uint32_t>(number) : 2048;
      // A write to allowed-rates is always reported. Rate, quantum and range changes are reported
      // only when their effective value actually moved, e.g. a new clock.rate while a force-rate
      // is in effect reports nothing.
      if (k == "clock.allowed-rates") device_changes.push_back(global(sel_available_nominal_sample_rates));
      if (old_rate != settings_.effective_rate()) device_changes.push_back(global(sel_nominal_sample_rate));
      if (old_quantum != settings_.effective_quantum()) device_changes.push_back(global(sel_buffer_frame_size));
      if (old_min != settings_.min_quantum || old_max != settings_.max_quantum) {
        device_changes.push_back(global(sel_buffer_frame_size_range));
      }
    } else {
      if (k == "default.audio.sink") default_sink_name_ = name_from_json(value);
      if (k == "default.audio.source") default_source_name_ = name_from_json(value);
      // Default device names come from the JSON value; a deleted entry gives an empty name, which
      // resolves to no listed node.
      update_defaults(system_changes);
    }
  }
  if (!system_changes.empty()) hub_.post(c_system_object, std::move(system_changes));
  if (device_changes.empty()) return;
  // The graph has one clock: a rate or quantum change concerns every device.
  std::vector<object_id_t> ids;
  {
    std::lock_guard lock(mutex_);
    // Ids are collected under the lock and the same change list is posted to each one afterwards.
    for (const auto& [id, node] : by_id_) {
      if (node->listed) ids.push_back(id);
    }
  }
  for (object_id_t id : ids) hub_.post(id, device_changes);
}

// Called with mutex_ held. Only listed nodes match; otherwise the result is c_unknown_object.
object_id_t pw_hal_impl_t::id_by_node_name(const std::string& name) {
  for (const auto& [id, node] : by_id_) {
    if (node->listed && node->name == name) return id;
  }
  return c_unknown_object;
}

// Appends a selector only for a side whose resolved id changed, so repeated calls with unchanged
// state append nothing.
void pw_hal_impl_t::update_defaults(std::vector<property_address_t>& changed) {
  const object_id_t output = id_by_node_name(default_sink_name_);
  const object_id_t input = id_by_node_name(default_source_name_);
  if (input != default_input_) {
    default_input_ = input;
    changed.push_back(global(sel_default_input_device));
  }
  if (output != default_output_) {
    default_output_ = output;
    changed.push_back(global(sel_default_output_device));
  }
}

pw_node_t* pw_hal_impl_t::node_by_id(object_id_t id) {
  auto it = by_id_.find(id);
  // A node that has not yet received its first info counts as absent for every query and setter.
  return it == by_id_.end() || !it->second->has_info ? nullptr : it->second;
}

// ---- queries ----

status_t pw_hal_impl_t::device_ids(std::vector<object_id_t>& ids) {
  // Device ids come from by_id_, so they are the layer's own ids, not PipeWire global ids.
  std::lock_guard lock(mutex_);
  ids.clear();
  for (const auto& [id, node] : by_id_) {
    if (node->listed) ids.push_back(id);
  }
  return status_ok;
}

status_t pw_hal_impl_t::default_device(bool input, object_id_t& id) {
  std::lock_guard lock(mutex_);
  id = input ? default_input_ : default_output_;
  return status_ok;
}

// The sizes mirror what the typed queries return: one stream per present direction, a count plus
// one audio_buffer_t for the configuration, and one range for the size range. Rates get at least
// one range, since the list falls back to clock.rate. Any other selector gets eight bytes.
status_t pw_hal_impl_t::property_data_size(object_id_t object, const property_address_t& address, uint32_t& bytes) {
  std::lock_guard lock(mutex_);
  if (object == c_system_object) {
    if (address.selector != sel_devices) return status_unknown_property;
    bytes = 0;
    for (const auto& [id, node] : by_id_) bytes += node->listed ? sizeof(object_id_t) : 0;
    return status_ok;
  }
  pw_node_t* node = node_by_id(object);
  if (node == nullptr) return status_bad_object;
  const bool present = (address.scope == scope_input && has_input_streams(node->media_class)) ||
                       (address.scope == scope_output && has_output_streams(node->media_class));
  switch (address.selector) {
    case sel_streams: bytes = present ? sizeof(object_id_t) : 0; return status_ok;
    case sel_stream_configuration: bytes = sizeof(uint32_t) + (present ? sizeof(audio_buffer_t) : 0); return status_ok;
    case sel_buffer_frame_size_range: bytes = sizeof(value_range_t); return status_ok;
    case sel_available_nominal_sample_rates:
      bytes = static_cast<uint32_t>(std::max<size_t>(1, settings_.allowed_rates.size()) * sizeof(value_range_t));
      return status_ok;
    default: bytes = sizeof(uint64_t); return status_ok;
  }
}

status_t pw_hal_impl_t::is_alive(object_id_t id, bool& alive) {
  std::lock_guard lock(mutex_);
  alive = node_by_id(id) != nullptr;
  // An unknown or not-yet-informed id sets alive to false and also returns status_bad_object.
  return alive ? status_ok : status_bad_object;
}

status_t pw_hal_impl_t::name(object_id_t id, std::string& name) {
  std::lock_guard lock(mutex_);
  pw_node_t* node = node_by_id(id);
  if (node == nullptr) return status_bad_object;
  // The description already falls back to the node name when the node has none.
  name = node->description;
  return status_ok;
}

status_t pw_hal_impl_t::uid(object_id_t id, std::string& uid) {
  std::lock_guard lock(mutex_);
  pw_node_t* node = node_by_id(id);
  if (node == nullptr) return status_bad_object;
  uid = node->name;
  return status_ok;
}

status_t pw_hal_impl_t::nominal_sample_rate(object_id_t id, double& rate) {
  std::lock_guard lock(mutex_);
  if (node_by_id(id) == nullptr) return status_bad_object;
  // Every device reports the graph's single rate, the forced one when it is set.
  rate = settings_.effective_rate();
  return status_ok;
}

status_t pw_hal_impl_t::available_sample_rates(object_id_t id, std::vector<value_range_t>& rates) {
  std::lock_guard lock(mutex_);
  if (node_by_id(id) == nullptr) return status_bad_object;
  rates.clear();
  // Each allowed rate becomes a range of zero width.
  for (double r : settings_.allowed_rates) rates.push_back({r, r});
  if (rates.empty()) rates.push_back({settings_.rate, settings_.rate});
  return status_ok;
}

status_t pw_hal_impl_t::buffer_frame_size(object_id_t id, uint32_t& frames) {
  std::lock_guard lock(mutex_);
  if (node_by_id(id) == nullptr) return status_bad_object;
  frames = settings_.effective_quantum();
  return status_ok;
}

status_t pw_hal_impl_t::buffer_frame_size_range(object_id_t id, std::vector<value_range_t>& ranges) {
  std::lock_guard lock(mutex_);
  if (node_by_id(id) == nullptr) return status_bad_object;
  ranges = {{static_cast<double>(settings_.min_quantum), static_cast<double>(settings_.max_quantum)}};
  return status_ok;
}

status_t pw_hal_impl_t::stream_configuration(object_id_t id, scope_e scope, std::vector<uint32_t>& channels) {
  std::lock_guard lock(mutex_);
  pw_node_t* node = node_by_id(id);
  if (node == nullptr) return status_bad_object;
  channels.clear();
  const bool present = (scope == scope_input && has_input_streams(node->media_class)) ||
                       (scope == scope_output && has_output_streams(node->media_class));
  // Each class has at most one stream per direction, so the list holds either nothing or the
  // node's channel count.
  if (present) channels.push_back(node->channels);
  return status_ok;
}

// ---- setters: the graph's settings metadata ----

status_t pw_hal_impl_t::write_setting(const char* key, const std::string& value) {
  // Takes the loop lock because the metadata proxy is used from the loop thread. status_ok means
  // only that the write was sent; the value comes back later through on_metadata.
  pw_thread_loop_lock(loop_);
  status_t result = status_unsupported;
  if (settings_md_ != nullptr) {
    pw_metadata_set_property(settings_md_, PW_ID_CORE, key, nullptr, value.c_str());
    result = status_ok;
  }
  pw_thread_loop_unlock(loop_);
  return result;
}

status_t pw_hal_impl_t::set_nominal_sample_rate(object_id_t id, double rate) {
  {
    std::lock_guard lock(mutex_);
    if (node_by_id(id) == nullptr) return status_bad_object;
    const auto& allowed = settings_.allowed_rates;
    // A rate is accepted if it equals clock.rate or appears in clock.allowed-rates. For example,
    // with the graph at 48000 and no write pending, asking for 48000 returns ok without writing.
    // After forcing 44100 that has not come back yet, asking for 48000 writes again.
    const bool supported = rate == settings_.rate || std::find(allowed.begin(), allowed.end(), rate) != allowed.end();
    // The graph only switches among its allowed rates; anything else is refused openly.
    if (!supported || rate <= 0) return status_unsupported;
    // The graph already runs at it, unless a write of ours is still on its way back.
    if (rate == settings_.effective_rate() && (forced_rate_ == 0 || forced_rate_ == rate)) return status_ok;
  }
  // The rate is written as a whole number, and forced_rate_ remembers it for
  // release_forced_settings.
  const status_t s = write_setting("clock.force-rate", std::to_string(static_cast<int64_t>(rate)));
  if (s == status_ok) {
    std::lock_guard lock(mutex_);
    forced_rate_ = rate;
  }
  return s;
}

status_t pw_hal_impl_t::set_buffer_frame_size(object_id_t id, uint32_t frames) {
  {
    std::lock_guard lock(mutex_);
    if (node_by_id(id) == nullptr) return status_bad_object;
    // The size must lie within clock.min-quantum..clock.max-quantum; e.g. with the defaults
    // 32..2048, a request for 4096 returns status_bad_size.
    if (frames < settings_.min_quantum || frames > settings_.max_quantum) return status_bad_size;
    // The graph already runs at it, unless a write of ours (another size, moments ago) is still
    // on its way back: skipping then would leave that other size in force.
    if (frames == settings_.effective_quantum() && (forced_quantum_ == 0 || forced_quantum_ == frames)) return status_ok;
  }
  const status_t s = write_setting("clock.force-quantum", std::to_string(frames));
  if (s == status_ok) {
    std::lock_guard lock(mutex_);
    // Recorded only after a successful send, so a refused write leaves nothing to give back.
    forced_quantum_ = frames;
  }
  return s;
}

// Control thread. A forced value someone else has replaced since is theirs, and stays.
void pw_hal_impl_t::release_forced_settings() {
  {
    std::lock_guard lock(mutex_);
    if (forced_rate_ == 0 && forced_quantum_ == 0) return;
  }
  // If nothing was ever forced, this returns before touching the daemon.
  roundtrip();  // our own last writes have come back into settings_
  bool rate = false, quantum = false;
  {
    std::lock_guard lock(mutex_);
    // A value is reset only if the metadata still holds exactly what was forced; e.g. a quantum
    // forced to 256 and later set to 512 elsewhere stays at 512. Both remembered values are
    // cleared either way.
    rate = forced_rate_ > 0 && settings_.force_rate == forced_rate_;
    quantum = forced_quantum_ > 0 && settings_.force_quantum == forced_quantum_;
    forced_rate_ = 0;
    forced_quantum_ = 0;
  }
  if (!rate && !quantum) return;
  if (rate) write_setting("clock.force-rate", "0");
  if (quantum) write_setting("clock.force-quantum", "0");
  lgr_msg(lgr_area_audio, "pw_hal_t - gave back the graph settings this process forced:%s%s", rate ? " rate" : "",
          quantum ? " quantum" : "");
  roundtrip();  // the daemon has the writes before the caller goes on (or the process ends)
}

// ---- listeners ----

status_t pw_hal_impl_t::add_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                                     void* client_data) {
  // Registration and delivery are handled by hub_, which the event handlers above post to.
  return hub_.add(object, address, proc, client_data);
}

status_t pw_hal_impl_t::remove_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                                        void* client_data) {
  return hub_.remove(object, address, proc, client_data);
}

}  // namespace hal
