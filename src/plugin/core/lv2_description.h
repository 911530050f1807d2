// Corrections to the LV2 description (dsp.ttl, manifest.ttl) that JUCE's LV2 wrapper
// writes at build time. The wrapper offers the parameters as patch properties, which hosts
// show without labels or switches and do not save; names the audio ports "Audio In N"; and
// lists an empty program as a preset. These functions replace the patch properties with one
// control input port per parameter, written from the parameter table (the same table the
// processor builds its parameters from), name and designate the input ports by the speaker
// the plug-in expects on them, and drop the empty preset. Pure text functions, so that
// tests can run them without a build.
#pragma once

#include <string>
#include <vector>

#include "plugin/core/plugin_parameters.h"

namespace lv2_description {

/// Ports JUCE's wrapper declares: 12 audio inputs, 2 outputs, then its event input and
/// output, latency, free-wheeling and enabled. The control ports follow them, one per
/// parameter in parameter order; the plug-in's entry points read them at these indices.
constexpr int c_juce_ports = plugin_params::c_max_channels + 2 + 5;
constexpr int c_first_control_port = c_juce_ports;

/// The Turtle body of the control input port for `info` at port `index` (the lines inside
/// its "[ … ]").
std::string describe_control_port(const plugin_params::parameter_info_t& info, int index);

/// The port-groups designation ("pg:rearLeft") for a channel role; "" for a speaker the
/// port-groups vocabulary has no word for (the heights).
std::string designation_for_role(const std::string& role);

/// Rewrites dsp.ttl in place: drops the patch properties of `parameters`, adds a control
/// input port for each (from c_first_control_port on), and names and designates input port
/// N by input_roles[N-1]. False (with `error`) when the text lacks a parameter, a port or
/// the ports JUCE's wrapper is known to write, which means the wrapper's output changed.
bool rewrite_dsp(std::string& text, const std::vector<plugin_params::parameter_info_t>& parameters,
                 const std::vector<std::string>& input_roles, std::string* error);

/// Removes every pset:Preset from manifest.ttl (the plug-in has no programs to offer).
void drop_presets(std::string& text);

}  // namespace lv2_description
