// The plug-in's automatable parameters: ids, names, kinds, ranges and defaults. One table
// that the host-facing processor builds its parameter objects from and the LV2 description
// is written from.
#pragma once

#include <string>
#include <vector>

// The automatable parameters, in host index order.
namespace plugin_params {
constexpr int c_max_channels = 12;
constexpr int c_num_parameters = 3 + 2 * c_max_channels;
constexpr int index_input_gain = 0;
constexpr int index_renderer_mode = 1;
constexpr int index_rendering_profile = 2;
constexpr double c_gain_min_db = -120.0;
constexpr double c_gain_max_db = 20.0;
constexpr int c_num_renderer_modes = 4;
constexpr int c_version_hint = 1;

/// "solo_01" … "mute_12" for parameter indices 3 … 26.
std::string solo_mute_id(int index);
/// "Solo 01 (Left)" … "Mute 12 (Top Rear Right)": the number is the host channel (port) the
/// switch acts on, the words the speaker that channel carries on the 7.1.4 bus.
std::string solo_mute_name(int index);
/// The speaker each host channel of the 7.1.4 bus carries, in the order of 7.1.4 files
/// ("L R C LFE Rls Rrs Lss Rss Ltf Rtf Ltr Rtr"), which both formats present.
const std::vector<std::string>& bed_port_roles();
/// A readable name for a channel role ("Lss" → "Left Side Surround"); unknown roles are
/// returned as they are.
std::string speaker_name(const std::string& role);
/// The host channel (from 0) a solo or mute parameter addresses.
constexpr int channel_of(int index) { return (index - 3) / 2; }
constexpr bool is_solo(int index) { return index % 2 == 1; }
const std::vector<std::string>& renderer_mode_names();
const std::vector<std::string>& rendering_profile_names();

enum class kind_e { decibels, choice, toggle };

/// One automatable parameter as every format presents it. The JUCE layer builds its
/// parameter objects from this table and the LV2 description is written from it, so the
/// two cannot disagree on ranges, defaults, choices or units.
struct parameter_info_t {
  std::string id;
  std::string name;
  kind_e kind;
  double minimum;  // plain values: dB, choice index, 0/1
  double maximum;
  double default_value;
  std::vector<std::string> choices;  // kind_e::choice only
};

/// The 27 parameters in host index order.
const std::vector<parameter_info_t>& parameter_table();
}  // namespace plugin_params
