// Saved state: one compact JSON object, written and read on the host's main thread.
#include <exception>
#include <stdexcept>

#include "foundation/lgr.h"
#include "plugin/plugin_processor_core.h"

namespace {

constexpr int c_state_version = 1;

nlohmann::json solo_mute_json(const bit_array_t& solos, const bit_array_t& mutes) {
  return {{"solos", solos}, {"mutes", mutes}};
}

// "hrtf_on" was written as a number by older states.
bool read_on_off(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>() != 0;
  return value.get<bool>();
}

}  // namespace

std::string plugin_processor_core_t::save_state() {
  std::lock_guard lock(control_mutex_);
  const auto [solos, mutes] = solo_mute();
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
    restore_state_json(nlohmann::json::parse(text, text + size));
    return true;
  } catch (const std::exception& e) {
    lgr_err(lgr_area_audio, "plugin_processor_t::setStateInformation - %s", e.what());
    return false;
  }
}

// Each step applies at once; a bad value throws and leaves the earlier steps applied.
void plugin_processor_core_t::restore_state_json(const nlohmann::json& state) {
  const double gain_db = state.at("input_gain_db").get<double>();
  const nlohmann::json& solo_mute_state = state.at("solo_mute");
  const auto solos = solo_mute_state.at("solos").get<bit_array_t>();
  const auto mutes = solo_mute_state.at("mutes").get<bit_array_t>();
  if (solos.size() != mutes.size()) throw std::length_error("solo_mute: solos and mutes differ in length");

  if (gain_db != read_input_gain_db()) set_input_gain_db(gain_db, flag_apply_to_mixer | flag_store_in_front_end | flag_tell_ui);

  const bool ht_on = state.at("ht_on").get<bool>();
  const bool hrtf_on = read_on_off(state.at("hrtf_on"));
  update_hrtf_from_settings(ht_on, hrtf_on);

  if (solo_mute() != std::pair{solos, mutes}) {
    set_solo_mute(solos, mutes);
    notify_ui_solo_mute_changed(solos, mutes);
  }

  const int current_profile = profile_parameter_index();
  int profile = current_profile;
  if (state.contains("rendering_profile")) profile = state["rendering_profile"].get<int>();
  if (profile < 0 || profile >= c_num_rendering_profiles) throw std::out_of_range("rendering_profile out of range");
  if (profile != current_profile) set_rendering_profile(profile, flag_apply_to_mixer | flag_store_in_front_end | flag_tell_ui);

  if (state.contains("user_channel_reorder")) {
    update_user_channel_reorder(state["user_channel_reorder"].get<std::vector<int>>(), true);
  }
  if (state.contains("input_solo") && state["input_solo"].is_number()) set_input_solo(state["input_solo"].get<int>());
}
