// Saved state: one compact JSON object, written and read on the host's main thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/lgr.h"
#include "plugin/core/plugin_processor_core.h"

namespace {

// The state's major version. A state written by a newer major version may mean something
// else by the same keys, so it is refused whole rather than applied in part.
constexpr int c_state_version = 1;

nlohmann::json solo_mute_json(const bit_array_t& solos, const bit_array_t& mutes) {
  return {{"solos", solos}, {"mutes", mutes}};
}

// "hrtf_on" was written as a number by older states.
bool read_on_off(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>() != 0;
  return value.get<bool>();
}

// A whole number in [lo, hi], checked before any conversion: JSON numbers may be 1e300 or
// 3e9, which no int holds. Empty for anything else.
std::optional<int> whole_number_in(const nlohmann::json& value, int lo, int hi) {
  if (!value.is_number()) return std::nullopt;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto n = value.get<uint64_t>();
      if (hi < 0 || n > static_cast<uint64_t>(hi) || (lo > 0 && n < static_cast<uint64_t>(lo))) return std::nullopt;
      return static_cast<int>(n);
    }
    const auto n = value.get<int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<int>(n);
  }
  const double d = value.get<double>();
  if (!std::isfinite(d) || d < lo || d > hi || d != std::floor(d)) return std::nullopt;
  return static_cast<int>(d);
}

int whole_number_or_throw(const nlohmann::json& value, int lo, int hi, const char* what) {
  if (!value.is_number()) throw std::invalid_argument(std::string(what) + " is not a number");
  const std::optional<int> n = whole_number_in(value, lo, hi);
  if (!n) throw std::out_of_range(std::string(what) + " out of range");
  return *n;
}

// The state's major version: 1 when absent (the first states wrote 1), else the whole part
// of the number; anything that is no number at all is refused.
double state_major_version(const nlohmann::json& state) {
  if (!state.is_object() || !state.contains("version")) return c_state_version;
  const nlohmann::json& version = state["version"];
  if (!version.is_number()) throw std::invalid_argument("version is not a number");
  const double v = version.get<double>();
  if (!std::isfinite(v)) throw std::out_of_range("version out of range");
  return std::floor(v);
}

}  // namespace

std::string plugin_processor_core_t::save_state() {
  std::lock_guard lock(control_mutex_);
  // All 12 channels' choices, whatever the bus is now: a narrower bus must not forget them.
  const auto [solos, mutes] = channel_solo_mute();
  nlohmann::json state{
      {"version", c_state_version},
      {"input_gain_db", read_input_gain_db()},
      {"ht_on", head_tracking_on_},
      {"hrtf_on", hrtf_mode_ != 0},
      {"solo_mute", solo_mute_json(solos, mutes)},
      {"rendering_profile", profile_parameter_index()},
      {"input_solo", input_solo_.load()},
  };
  if (auto reorder = user_channel_reorder(); !reorder.empty()) state["user_channel_reorder"] = reorder;
  return state.dump();
}

bool plugin_processor_core_t::restore_state(const void* data, size_t size) {
  if (size == 0) return true;
  std::lock_guard lock(control_mutex_);
  // Automation that arrived before the state is older than it: apply it first, as if it had
  // been applied on arrival, so that it cannot overwrite the restored values afterwards.
  apply_pending_parameter_changes();
  try {
    const char* text = static_cast<const char*>(data);
    const nlohmann::json state = nlohmann::json::parse(text, text + size);
    if (const double major = state_major_version(state); major > c_state_version) {
      lgr_err(lgr_area_audio,
              "plugin_processor_t::setStateInformation - state version %.0f is newer than this plug-in's %d, not "
              "restored",
              major, c_state_version);
      return false;
    }
    try {
      restore_state_json(state);
    } catch (...) {
      store_parameters_in_force();  // what was applied before the fault is what the host must see
      throw;
    }
    store_parameters_in_force();
    return true;
  } catch (const std::exception& e) {
    lgr_err(lgr_area_audio, "plugin_processor_t::setStateInformation - %s", e.what());
    return false;
  }
}

// Each step applies at once; a bad value throws and leaves the earlier steps applied.
void plugin_processor_core_t::restore_state_json(const nlohmann::json& state) {
  const nlohmann::json& gain = state.at("input_gain_db");
  if (!gain.is_number()) throw std::invalid_argument("input_gain_db is not a number");
  const double gain_db = gain.get<double>();
  if (!std::isfinite(gain_db) || gain_db < plugin_params::c_gain_min_db || gain_db > plugin_params::c_gain_max_db) {
    throw std::out_of_range("input_gain_db out of range");
  }
  const nlohmann::json& solo_mute_state = state.at("solo_mute");
  const auto solos = solo_mute_state.at("solos").get<bit_array_t>();
  const auto mutes = solo_mute_state.at("mutes").get<bit_array_t>();
  if (solos.size() != mutes.size()) throw std::length_error("solo_mute: solos and mutes differ in length");
  if (solos.size() > static_cast<size_t>(plugin_params::c_max_channels)) {
    throw std::length_error("solo_mute: more than 12 channels");
  }

  if (gain_db != read_input_gain_db()) set_input_gain_db(gain_db, flag_apply_to_mixer | flag_store_in_front_end | flag_tell_ui);

  const bool ht_on = state.at("ht_on").get<bool>();
  const bool hrtf_on = read_on_off(state.at("hrtf_on"));
  record_hrtf_choice(ht_on, hrtf_on);
  update_hrtf_from_settings(ht_on, hrtf_on);

  restore_solo_mute(solo_mute_state);

  const int current_profile = profile_parameter_index();
  int profile = current_profile;
  if (state.contains("rendering_profile")) {
    profile = whole_number_or_throw(state["rendering_profile"], 0, c_num_rendering_profiles - 1, "rendering_profile");
  }
  if (profile != current_profile) set_rendering_profile(profile, flag_apply_to_mixer | flag_store_in_front_end | flag_tell_ui);

  if (state.contains("user_channel_reorder")) {
    const nlohmann::json& reorder_state = state["user_channel_reorder"];
    if (!reorder_state.is_array()) throw std::invalid_argument("user_channel_reorder is not an array");
    std::vector<int> reorder;
    for (const auto& slot : reorder_state) {
      reorder.push_back(whole_number_or_throw(slot, 0, plugin_params::c_max_channels - 1, "user_channel_reorder"));
    }
    update_user_channel_reorder(reorder, true);
  }
  restore_input_solo(state);
}

// States list all 12 channels; older ones only the bus's. Channels a state does not list
// are neither soloed nor muted.
void plugin_processor_core_t::restore_solo_mute(const nlohmann::json& solo_mute_state) {
  const auto solos = solo_mute_state.at("solos").get<bit_array_t>();
  const auto mutes = solo_mute_state.at("mutes").get<bit_array_t>();
  {
    std::lock_guard lock(channel_choices_mutex_);
    for (size_t c = 0; c < chosen_solos_.size(); ++c) {
      chosen_solos_[c] = c < solos.size() && solos[c];
      chosen_mutes_[c] = c < mutes.size() && mutes[c];
    }
  }
  install_channel_choices();
}

// An input solo the current bus does not have would silence every channel: it is dropped
// (no solo) with a log line.
void plugin_processor_core_t::restore_input_solo(const nlohmann::json& state) {
  if (!state.contains("input_solo") || !state["input_solo"].is_number()) return;
  const std::optional<int> solo = whole_number_in(state["input_solo"], -1, get_num_input_channels() - 1);
  if (!solo) {
    lgr_err(lgr_area_audio, "plugin_processor_t::setStateInformation - input_solo %s is not a channel of this bus, dropped",
            state["input_solo"].dump().c_str());
  }
  set_input_solo(solo.value_or(-1));
}

// The host learns every parameter's value in force, so a host that shows or saves
// parameters agrees with what is heard (the saved state stays the one source).
void plugin_processor_core_t::store_parameters_in_force() {
  using namespace plugin_params;
  const auto [solos, mutes] = channel_solo_mute();
  const int mode = (head_tracking_on_ ? 2 : 0) + (hrtf_mode_ != 0 ? 1 : 0);
  store_parameter_value(index_renderer_mode, static_cast<float>(mode) / static_cast<float>(c_num_renderer_modes - 1));
  for (int c = 0; c < c_max_channels; ++c) {
    store_parameter_value(3 + 2 * c, solos[static_cast<size_t>(c)] ? 1.0f : 0.0f);
    store_parameter_value(4 + 2 * c, mutes[static_cast<size_t>(c)] ? 1.0f : 0.0f);
  }
}
