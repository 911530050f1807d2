/*
 * Builds the parameter table once, on first use: the three fixed parameters, then a solo and a
 * mute toggle for each host channel. Ids and display names are derived from the parameter index,
 * and names add the speaker that host channel carries on the 7.1.4 bus. Every table here is a
 * function-local static, so repeat calls return the same vector.
 */
#include "plugin/core/plugin_parameters.h"

#include <cstdio>
#include <map>

#include "plugin/core/channel_layout2.h"
#include "render/base_processor.h"

namespace plugin_params {

std::string solo_mute_id(int index) {
  char text[32];
  // Index 3 gives is_solo true and channel 0, so "solo_01"; index 4 gives "mute_01"; index 26
  // gives "mute_12".
  std::snprintf(text, sizeof text, "%s_%02d", is_solo(index) ? "solo" : "mute", channel_of(index) + 1);
  return text;
}

std::string solo_mute_name(int index) {
  char text[64];
  // The role vector is indexed unchecked, so index must stay within 3 … c_num_parameters - 1.
  const std::string& role = bed_port_roles()[static_cast<size_t>(channel_of(index))];
  std::snprintf(text, sizeof text, "%s %02d (%s)", is_solo(index) ? "Solo" : "Mute", channel_of(index) + 1,
                speaker_name(role).c_str());
  return text;
}

const std::vector<std::string>& bed_port_roles() {
  static const std::vector<std::string> roles = chl2::parse_channels(chl2::c_714_file_order);
  return roles;
}

std::string speaker_name(const std::string& role) {
  static const std::map<std::string, std::string> words{
      {"L", "Left"},
      {"R", "Right"},
      {"C", "Centre"},
      {"LFE", "LFE"},
      {"Lss", "Left Side Surround"},
      {"Rss", "Right Side Surround"},
      {"Rls", "Left Rear Surround"},
      {"Rrs", "Right Rear Surround"},
      {"Ltf", "Top Front Left"},
      {"Rtf", "Top Front Right"},
      {"Ltr", "Top Rear Left"},
      {"Rtr", "Top Rear Right"},
  };
  const std::vector<std::string> parsed = chl2::parse_channels(role);
  // Only the first role the text parses to is looked up; an empty parse or an unknown role returns
  // the text unchanged.
  const auto it = parsed.empty() ? words.end() : words.find(parsed.front());
  return it == words.end() ? role : it->second;
}

const std::vector<std::string>& renderer_mode_names() {
  static const std::vector<std::string> names{"Static", "Static Personalized", "Headtracking",
                                              "Headtracking Personalized"};
  return names;
}

const std::vector<std::string>& rendering_profile_names() {
  static const std::vector<std::string> names{"Speakers Music", "Headphones Music", "Headphones Movie"};
  return names;
}

const std::vector<parameter_info_t>& parameter_table() {
  static const std::vector<parameter_info_t> table = [] {
    std::vector<parameter_info_t> t;
    t.push_back({"input_gain", "Input Gain", kind_e::decibels, c_gain_min_db, c_gain_max_db, 0.0, {}});
    t.push_back({"renderer_mode", "Renderer Mode", kind_e::choice, 0.0, c_num_renderer_modes - 1.0, 0.0,
                 renderer_mode_names()});
    // Choice ranges run from 0 to count - 1 in plain index values; the default is the Headphones
    // Music index.
    t.push_back({"rendering_profile", "Rendering Profile", kind_e::choice, 0.0, c_num_rendering_profiles - 1.0,
                 static_cast<double>(profile_headphones_music), rendering_profile_names()});
    // From index 3, odd indices are solos and even indices mutes, two per channel.
    for (int index = 3; index < c_num_parameters; ++index) {
      t.push_back({solo_mute_id(index), solo_mute_name(index), kind_e::toggle, 0.0, 1.0, 0.0, {}});
    }
    return t;
  }();
  return table;
}

}  // namespace plugin_params
