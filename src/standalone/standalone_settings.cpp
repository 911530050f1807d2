// The settings file: written through a temporary file, fsync and rename, so that a crash or
// a full disk never leaves a truncated file; a file that does not parse is kept beside it as
// "<name>.bad" before anything overwrites it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "foundation/atomic_file.h"
#include "foundation/lgr.h"
#include "standalone/standalone_processor.h"

namespace {

// Write failures and parse failures each log through their own lgr_once_t object.
lgr_once_t s_write_failure;
lgr_once_t s_parse_failure;

// default_settings_path joins this name to the configuration folder.
constexpr const char* c_settings_file_name = "com.kelvadorine.tavlin.standalone.json";

// Copies doc[key] into out only when the key exists and its JSON type suits T. A bool needs a JSON
// boolean, std::string needs a string, an integral type needs an integer (so 2.5 is refused for an
// int), and anything else accepts any number. On a missing key or a mismatch it returns false and
// leaves out untouched. This is why callers load out with a default or current value first:
// "ht_on": 1 leaves a bool as it was.
template <typename T>
bool read_as(const nlohmann::json& doc, const char* key, T& out) {
  const auto it = doc.find(key);
  if (it == doc.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) return false;
  } else {
    if (!it->is_number()) return false;
  }
  out = it->get<T>();
  return true;
}

// When the key holds an array, out is reset to exactly size entries of false and then filled from
// the array. Non-boolean entries stay false, a short array leaves the tail false, and extra
// entries are ignored: size 3 with [true, 1] gives {true, false, false}. Whatever out held before
// is discarded in that case. A missing key or a non-array returns false and leaves out as it was.
bool read_bools(const nlohmann::json& doc, const char* key, std::vector<bool>& out, size_t size) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return false;
  out.assign(size, false);
  for (size_t i = 0; i < size && i < it->size(); ++i) out[i] = (*it)[i].is_boolean() && (*it)[i].get<bool>();
  return true;
}

}  // namespace

// An XDG_CONFIG_HOME that is unset, empty or relative (not starting with '/') is ignored in favour
// of $HOME/.config. When HOME is also unset, the folder becomes "/.config".
std::string standalone_processor_t::default_settings_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string folder;
  if (config != nullptr && config[0] == '/') {
    folder = config;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home != nullptr ? home : "") + "/.config";
  }
  return folder + "/" + c_settings_file_name;
}

// Writes the current state under the same keys apply_settings_json reads, so renaming a key here
// means renaming it there too. hrtf_mode_ is stored as a boolean, with any non-zero mode written
// as true.
nlohmann::json standalone_processor_t::settings_to_json() {
  nlohmann::json doc;
  doc["ht_on"] = head_tracking_on_;
  doc["hrtf_on"] = hrtf_mode_ != 0;
  doc["aux_name_1"] = aux_names_[0];
  doc["aux_name_2"] = aux_names_[1];
  doc["buffer_size"] = buffer_size_.load();
  doc["sample_rate"] = sample_rate_.load();
  doc["main_input_gain"] = main_input_gain_;
  doc["aux_input_gain_1"] = read_aux_gain_db(0);
  doc["aux_input_gain_2"] = read_aux_gain_db(1);
  doc["rendering_profile"] = rendering_profile_;
  doc["headtracker_status"] = headtracker_status_;
  doc["mute_pass_through"] = pass_through_mute();
  doc["headphone_eq_file"] = headphone_eq_file_;
  doc["headphone_eq_on"] = headphone_eq_on();
  const auto [solos, mutes] = solo_mute();
  doc["solos"] = solos;
  doc["mutes"] = mutes;
  // The three entries are in engine index order (aux 1, aux 2, main) and are read back into
  // input_mutes[0..2].
  doc["input_mutes"] = {input_mute(0), input_mute(1), input_mute(2)};
  // These are parallel arrays: entry i of keys and entry i of modifiers both belong to
  // key_commands_[i]. The reader takes at most the first three of each.
  nlohmann::json keys = nlohmann::json::array(), modifiers = nlohmann::json::array();
  for (const key_command_t& k : key_commands_) {
    keys.push_back(k.key_code);
    modifiers.push_back(k.modifiers);
  }
  doc["keycommands"] = {{"keys", keys}, {"modifiers", modifiers}};
  // A role waiting for its device to come back keeps that device in the file: quitting while
  // the headphones are unplugged does not lose them.
  for (const role_t& r : roles_) {
    // A render role that follows the system output is saved with system_output true and a stereo
    // mapping {0, 1}, but no device UID. find_settings_devices turns that flag back into
    // c_system_output_device_id.
    if (r.type == device_type_render && follow_system_output_) {
      doc[r.key] = {{"system_output", true}, {"channel_mapping", std::vector<int>{0, 1}}};
    } else if (r.device) {
      const std::vector<int16_t> mapping = router_.mapping_of(r.type);
      doc[r.key] = {{"device_uid", ad_instance_uid(r.device)},
                    {"device_name", ad_name(r.device)},
                    {"channel_mapping", std::vector<int>(mapping.begin(), mapping.end())}};
    } else if (!r.departed.uid.empty()) {
      // A role with neither a device nor a remembered UID writes no key at all.
      doc[r.key] = {{"device_uid", r.departed.uid}, {"device_name", r.departed.name}, {"channel_mapping", r.departed.mapping}};
    }
  }
  return doc;
}

bool standalone_processor_t::save_settings_to_file() {
  // With no path there is nothing to write, so the call reports failure without touching the disk
  // or warning the user.
  if (settings_path_.empty()) return false;
  // ~/.config may not exist yet.
  if (!shared::replace_file_atomically(settings_path_, settings_to_json().dump(), nullptr,
                                       {.create_folder = true, .mode = 0644})) {
    // errno is captured straight after the failure, before the logging and string building below
    // can change it.
    const std::string reason = std::strerror(errno);
    s_write_failure.err(lgr_area_file_maintenance, "standalone_processor_t::save_settings_to_file - Can't write file properly");
    // Only the first failure of this processor raises a dialog. save_failure_reported_ is not
    // cleared here, so later failures are only logged.
    if (!save_failure_reported_) {
      save_failure_reported_ = true;
      warn("Settings Not Saved", "The settings could not be saved to " + settings_path_ + " (" + reason + ").");
    }
    return false;
  }
  return true;
}

bool standalone_processor_t::read_settings_from_file() {
  // Both lists are cleared first so they describe only this read. true means the current values
  // were kept or the file was applied; false means settings_error_ holds the reason.
  settings_error_.clear();
  settings_warnings_.clear();
  if (settings_path_.empty()) return true;
  std::error_code ec;
  // When exists() itself fails (ec set), a first run is not assumed. The code falls through to the
  // open below, which reports the file as unreadable if it cannot be opened.
  if (!std::filesystem::exists(settings_path_, ec) && !ec) return true;  // first run: defaults
  std::ifstream in(settings_path_, std::ios::binary);
  // A directory at the settings path is also reported as unreadable instead of being parsed.
  if (!in || std::filesystem::is_directory(settings_path_, ec)) {
    settings_error_ = settings_path_ + ": cannot be read";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
    // Valid JSON that is not an object, such as an array or the number 42, takes the same path as
    // a syntax error.
    if (!doc.is_object()) throw std::runtime_error("the settings are not a JSON object");
  } catch (const std::exception& e) {
    s_parse_failure.err(lgr_area_files, "standalone_processor_t::read_settings_from_file - Bad settings file: %s\n", e.what());
    settings_error_ = settings_path_ + ": " + e.what();
    // Keep what the user had; the next save writes a fresh file.
    std::rename(settings_path_.c_str(), (settings_path_ + ".bad").c_str());
    return false;
  }
  // Settings are applied only once the whole text has parsed, so a broken file changes no setting.
  apply_settings_json(doc);
  return true;
}

// Maps each of the three device objects in doc to a current device id. A role missing from doc, or
// whose device is not present now, gets 0. The Link device is the one named c_sv_device_name.
standalone_processor_t::settings_devices_t standalone_processor_t::find_settings_devices(const adm_cx_pt& adm,
                                                                                      const nlohmann::json& doc) {
  // The Link device is only ever an input, and only a device that is the Link is taken as it
  // (an ordinary output found by a stale UID would become the input and be dropped next start).
  auto find = [](const std::vector<ad_cx_pt>& list, const std::string& uid, const std::string* name,
                 bool link) -> uint32_t {
    // A device qualifies only when its having the name c_sv_device_name matches link. Ordinary
    // searches therefore skip that device, and the Link search sees nothing else.
    auto usable = [link](const ad_cx_pt& d) { return (ad_name(d) == c_sv_device_name) == link; };
    // The UID is tried across the whole list first, with the name as a fallback. A device whose
    // UID changed but whose name did not is still found; among devices sharing a name, the first
    // listed wins.
    for (const ad_cx_pt& d : list) {
      if (usable(d) && ad_instance_uid(d) == uid) return ad_device_id(d);
    }
    if (name != nullptr) {
      for (const ad_cx_pt& d : list) {
        if (usable(d) && ad_name(d) == *name) return ad_device_id(d);
      }
    }
    return 0;
  };
  // Yields an empty string when the key is missing or not a string.
  auto text = [](const nlohmann::json& obj, const char* key) {
    std::string value;
    read_as(obj, key, value);
    return value;
  };
  const std::vector<ad_cx_pt> outputs = adm_enum(adm, false);
  const std::vector<ad_cx_pt> inputs = adm_enum(adm, true);
  settings_devices_t ids;
  if (!doc.is_object()) return ids;
  if (const auto it = doc.find("copy_input_device"); it != doc.end() && it->is_object()) {
    const std::string name = text(*it, "device_name");
    // The copy-input device is looked up among the output devices, first by UID and then by name.
    ids.copy = find(outputs, text(*it, "device_uid"), &name, false);
  }
  if (const auto it = doc.find("render_device"); it != doc.end() && it->is_object()) {
    const std::string name = text(*it, "device_name");
    bool system = false;
    read_as(*it, "system_output", system);
    // When system_output is true, the system output id is chosen whatever UID is stored beside it.
    ids.render = system ? c_system_output_device_id : find(outputs, text(*it, "device_uid"), &name, false);
  }
  if (const auto it = doc.find("input_device"); it != doc.end() && it->is_object()) {
    const std::string name = text(*it, "device_name");
    // An input saved under the Link name is looked up among the outputs by UID only, with no name
    // fallback. Any other input is looked up among the inputs by UID, then by name.
    ids.input = name == c_sv_device_name ? find(outputs, text(*it, "device_uid"), nullptr, true)
                                         : find(inputs, text(*it, "device_uid"), &name, false);
  }
  return ids;
}

// JSON text longer than 40 characters is cut to its first 37 plus "...", 40 in all, so a long
// value cannot flood the message. The warning goes both to settings_warnings_ and to the log.
void standalone_processor_t::settings_warning(const char* key, const nlohmann::json& value, const char* expected) {
  std::string shown = value.dump();
  if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
  settings_warnings_.push_back(std::string("settings: \"") + key + "\" = " + shown + " is not " + expected +
                               "; the default applies");
  lgr_err(lgr_area_files, "standalone_processor_t::read_settings_from_file - %s", settings_warnings_.back().c_str());
}

namespace {

/// The value of `key` when it is a number within [low, high] (integral when asked), else nullopt.
std::optional<double> number_within(const nlohmann::json& doc, const char* key, double low, double high, bool integral) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The negated comparison also refuses NaN. With integral set, 512.0 passes while 512.5 is
  // refused; a JSON integer such as 512 is read as 512.0.
  if (!(value >= low && value <= high) || (integral && value != std::floor(value))) return std::nullopt;
  return value;
}

}  // namespace

// Every value is checked before it reaches the engine: one out of range (a buffer of -1 or
// 1e8 frames, a rate the engine does not run, a profile or gain beyond the controls) is
// dropped with a warning naming it, and its default applies. The file itself is left as it
// is until the next save.
void standalone_processor_t::apply_settings_scalars(const nlohmann::json& doc) {
  // If the key is absent, the fallback applies silently. If it is present but not a number within
  // [low, high], or not whole when integral is set, a warning naming the key and the expected text
  // is recorded first. For example, "buffer_size": 1e8 records a warning and yields 512.
  auto checked = [&](const char* key, double low, double high, bool integral, double fallback, const char* expected) {
    if (!doc.contains(key)) return fallback;
    if (const auto value = number_within(doc, key, low, high, integral)) return *value;
    settings_warning(key, doc[key], expected);
    return fallback;
  };
  buffer_size_.store(static_cast<int>(checked("buffer_size", c_min_buffer_frames, c_max_buffer_frames, true, 512,
                                              "a buffer size from 32 to 2048 frames")));
  // The 0 to 1e6 range only screens out non-numbers and absurd values. The rate must then exactly
  // equal one of c_engine_sample_rates, so 44100.5 passes the first check but is replaced by 48000
  // with a warning.
  double rate = checked("sample_rate", 0, 1e6, false, 48000, "one of the engine's sample rates");
  if (std::find(c_engine_sample_rates.begin(), c_engine_sample_rates.end(), rate) == c_engine_sample_rates.end()) {
    settings_warning("sample_rate", doc["sample_rate"], "one of the engine's sample rates");
    rate = 48000;
  }
  // The rate in force before this load goes into rate_before_request_ before the new rate is
  // stored. With the two lines swapped, the new rate would be recorded as the previous one.
  rate_before_request_ = sample_rate_.load();
  sample_rate_.store(rate);
  main_input_gain_ = checked("main_input_gain", c_min_input_gain_db, c_max_input_gain_db, false, 0, "a gain from -120 to 20 dB");
  router_.controls.aux_gains_db[0].store(checked("aux_input_gain_1", c_min_input_gain_db, c_max_input_gain_db, false, 0, "a gain from -120 to 20 dB"));
  router_.controls.aux_gains_db[1].store(checked("aux_input_gain_2", c_min_input_gain_db, c_max_input_gain_db, false, 0, "a gain from -120 to 20 dB"));
  // Names go back to their defaults first, so a missing or non-string name yields the default
  // rather than the name from before the load.
  aux_names_ = {"Aux input 1", "Aux input 2"};
  read_as(doc, "aux_name_1", aux_names_[0]);
  read_as(doc, "aux_name_2", aux_names_[1]);
  // The fallback here is the current profile, so an absent or bad entry leaves the profile
  // unchanged instead of resetting it.
  rendering_profile_ = static_cast<int>(checked("rendering_profile", 0, 2, true, rendering_profile_, "a rendering profile from 0 to 2"));
  read_as(doc, "headtracker_status", headtracker_status_);
  // Starting from the current value means only a JSON boolean in the file can change it.
  bool pass_through = router_.controls.mute_pass_through.load();
  read_as(doc, "mute_pass_through", pass_through);
  router_.controls.mute_pass_through.store(pass_through);
  // Unlike pass-through mute, the EQ switch falls back to on rather than to its current state.
  bool eq_on = true;
  read_as(doc, "headphone_eq_on", eq_on);
  set_headphone_eq_on(eq_on);
  std::string eq_file;
  // Only a string value is tried. A refused file is recorded with the "headphone_eq_file: <path>:
  // <reason>" format that standalone_gui_t::headphone_eq_reason searches for, so both places must
  // use that exact format.
  if (read_as(doc, "headphone_eq_file", eq_file)) {
    std::string why;
    if (!set_headphone_eq_file(eq_file, &why)) {
      // Kept as chosen, so the next save does not lose it; the sound goes on without it.
      headphone_eq_file_ = eq_file;
      settings_warnings_.push_back("headphone_eq_file: " + eq_file + ": " + why);
      lgr_err(lgr_area_file_maintenance, "standalone_processor_t - headphone EQ %s: %s", eq_file.c_str(), why.c_str());
    }
  }
}

// Applies doc in a fixed order: scalars, solos and mutes, input mutes, key commands, devices, then
// channel mappings and the HRTF choice. Mappings come after the devices are set, so each is
// applied to the device now in its role.
void standalone_processor_t::apply_settings_json(const nlohmann::json& doc) {
  apply_settings_scalars(doc);
  // The current solos and mutes are the starting point. A file with only one of the two lists
  // replaces that list entirely and keeps the other; with neither present, set_solo_mute is not
  // called.
  auto [solos, mutes] = solo_mute();
  const bool has_solos = read_bools(doc, "solos", solos, c_mixer_inputs);
  const bool has_mutes = read_bools(doc, "mutes", mutes, c_mixer_inputs);
  if (has_solos || has_mutes) set_solo_mute(solos, mutes);
  std::vector<bool> input_mutes;
  // After read_bools there are exactly three entries, with missing ones false, so the loop's
  // indexing stays in bounds.
  if (read_bools(doc, "input_mutes", input_mutes, 3)) {
    for (size_t i = 0; i < 3; ++i) router_.controls.input_mutes[i].store(input_mutes[i]);
  }
  if (const auto kc = doc.find("keycommands"); kc != doc.end() && kc->is_object()) {
    const auto keys = kc->find("keys");
    const auto mods = kc->find("modifiers");
    // Only three slots are read, and each key and modifier is taken on its own. A key code must be
    // an integer and a modifier an unsigned integer, so a negative modifier is skipped. A slot
    // with no valid entry keeps its current value.
    for (size_t i = 0; i < 3; ++i) {
      if (keys != kc->end() && keys->is_array() && i < keys->size() && (*keys)[i].is_number_integer()) {
        key_commands_[i].key_code = (*keys)[i].get<int>();
      }
      if (mods != kc->end() && mods->is_array() && i < mods->size() && (*mods)[i].is_number_unsigned()) {
        key_commands_[i].modifiers = (*mods)[i].get<uint64_t>();
      }
    }
  }

  const settings_devices_t ids = find_settings_devices(adm_, doc);
  auto device_object = [&](const char* key) -> const nlohmann::json* {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_object() ? &*it : nullptr;
  };
  const nlohmann::json* copy = device_object("copy_input_device");
  const nlohmann::json* render = device_object("render_device");
  const nlohmann::json* input = device_object("input_device");
  // Devices that were not found are set with id 0. The same ids then tell wait_for_absent_devices
  // which roles should keep waiting.
  const uint32_t input_id = ids.input, render_id = ids.render, copy_id = ids.copy;
  set_input_device(input_id);
  set_render_device(render_id);
  set_copy_input_device(copy_id);
  // wait_for_absent_devices indexes both arrays by role type. They must therefore list the roles
  // in the same order as each other and as the numbering of those types.
  wait_for_absent_devices({input, copy, render}, {input_id, copy_id, render_id});

  // Entries that are not channel numbers of the device become -1 (restore_mapping).
  auto restore = [this](const nlohmann::json* obj, e_device_type type) {
    if (obj == nullptr) return;
    const auto it = obj->find("channel_mapping");
    if (it == obj->end() || !it->is_array()) return;
    std::vector<int16_t> mapping;
    for (const auto& entry : *it) {
      const int channel = entry.is_number_integer() ? entry.get<int>() : -1;
      mapping.push_back(static_cast<int16_t>(channel >= 0 && channel <= 0x7fff ? channel : -1));
    }
    restore_mapping(type, mapping);
  };
  restore(copy, device_type_copy_input);
  restore(render, device_type_render);
  restore(input, device_type_input);
  // hrtf_on is accepted as a boolean or a number, where a non-zero number means on: 2 gives on, 0
  // gives off. ht_on is read only in this branch, so without hrtf_on neither choice is applied.
  if (const auto it = doc.find("hrtf_on"); it != doc.end() && (it->is_boolean() || it->is_number())) {
    const bool hrtf_on = it->is_boolean() ? it->get<bool>() : it->get<double>() != 0.0;
    bool ht_on = head_tracking_on_;
    read_as(doc, "ht_on", ht_on);
    record_hrtf_choice(ht_on, hrtf_on);
    update_hrtf_from_settings(ht_on, hrtf_on);
  }
}

// A device the settings name that is not present takes its role when it is listed later.
void standalone_processor_t::wait_for_absent_devices(const std::array<const nlohmann::json*, 3>& objects,
                                                     const std::array<uint32_t, 3>& found) {
  for (role_t& r : roles_) {
    const nlohmann::json* object = objects[r.type];
    // Only roles that have a saved object but were given id 0 are touched. A role whose device was
    // found keeps whatever departed entry it had.
    if (object == nullptr || found[r.type] != 0) continue;
    departed_t departed;
    read_as(*object, "device_uid", departed.uid);
    read_as(*object, "device_name", departed.name);
    // The Link flag is set only for the input role when it was saved under the Link name.
    departed.link = r.type == device_type_input && departed.name == c_sv_device_name;
    if (const auto it = object->find("channel_mapping"); it != object->end() && it->is_array()) {
      for (const auto& entry : *it) {
        // Entries are clamped into -1..15 rather than replaced, so 20 becomes 15 and -5 becomes
        // -1; a non-integer entry becomes -1.
        departed.mapping.push_back(entry.is_number_integer() ? static_cast<int16_t>(std::clamp(entry.get<int>(), -1, 15)) : -1);
      }
    }
    // Nothing is remembered without a UID. This matches settings_to_json, which writes a departed
    // entry only when its UID is non-empty.
    if (!departed.uid.empty()) r.departed = std::move(departed);
  }
}

// Snapshots into stored_settings_ everything the settings window can change, including each role's
// departed device. activate_settings_view calls this when the window opens, and
// load_values_from_stored_settings restores it on Cancel.
void standalone_processor_t::store_current_settings() {
  standalone_settings_t& s = stored_settings_;
  s.buffer_size = buffer_size_.load();
  s.sample_rate = sample_rate_.load();
  s.aux_names = aux_names_;
  s.input_device_id = get_input_device_id();
  s.render_device_id = get_render_device_id();
  s.copy_input_device_id = get_copy_input_device_id();
  s.mute_pass_through = pass_through_mute();
  s.key_commands = key_commands_;
  s.render_mapping = render_mapping();
  s.copy_mapping = copy_mapping();
  s.input_mapping = input_mapping();
  for (role_t& r : roles_) r.stored_departed = r.departed;
}

// Restores the store_current_settings snapshot while playback is stopped, then restarts playback.
// The GUI is told about the aux names and the pass-through mute. Devices are set before their
// mappings, so each mapping lands on the restored device.
void standalone_processor_t::load_values_from_stored_settings() {
  const standalone_settings_t& s = stored_settings_;
  stop_playback();
  buffer_size_.store(s.buffer_size);
  sample_rate_.store(s.sample_rate);
  aux_names_ = s.aux_names;
  if (gui_) {
    gui_->notify_aux_name_changed(0, aux_names_[0]);
    gui_->notify_aux_name_changed(1, aux_names_[1]);
  }
  router_.controls.mute_pass_through.store(s.mute_pass_through);
  notify_passthrough_mute_changed();
  set_copy_input_device(s.copy_input_device_id);
  set_render_device(s.render_device_id);
  set_input_device(s.input_device_id);
  // Cancelling chooses nothing: a role that was waiting for its device still waits.
  for (role_t& r : roles_) {
    if (!r.device) r.departed = r.stored_departed;
  }
  key_commands_ = s.key_commands;
  // Each stored mapping is copied into the vector form restore_mapping takes.
  router_.restore_mapping(device_type_render, {s.render_mapping.begin(), s.render_mapping.end()});
  router_.restore_mapping(device_type_copy_input, {s.copy_mapping.begin(), s.copy_mapping.end()});
  router_.restore_mapping(device_type_input, {s.input_mapping.begin(), s.input_mapping.end()});
  start_playback();
}
