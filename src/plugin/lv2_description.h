// Corrections to the LV2 description (dsp.ttl, manifest.ttl) that JUCE's LV2 wrapper
// writes at build time. The wrapper writes choice labels at normalised values (0, 0.5, 1)
// although hosts exchange plain values (0, 1, 2), marks switches as enumerations, gives no
// units, names the audio ports "Audio In N" and lists an empty program as a preset. These
// functions replace each parameter's description with one written from the parameter table
// (the same table the processor builds its parameters from), name the input ports by the
// speaker the plug-in expects on them, and drop the empty preset. Pure text functions, so
// that tests can run them without a build.
#pragma once

#include <string>
#include <vector>

#include "plugin/plugin_parameters.h"

namespace lv2_description {

/// The Turtle description of one parameter, as JUCE's wrapper names it ("plug:" + id).
std::string describe_parameter(const plugin_params::parameter_info_t& info);

/// A readable port name for a channel role of the layout catalogue ("Lss" → "Left Side
/// Surround"); unknown roles are returned as they are.
std::string port_name_for_role(const std::string& role);

/// Rewrites dsp.ttl in place: every parameter of `parameters` described by
/// describe_parameter, and input port N named by input_roles[N-1]. False (with `error`)
/// when the text lacks a parameter or a port, which means the wrapper's output changed.
bool rewrite_dsp(std::string& text, const std::vector<plugin_params::parameter_info_t>& parameters,
                 const std::vector<std::string>& input_roles, std::string* error);

/// Removes every pset:Preset from manifest.ttl (the plug-in has no programs to offer).
void drop_presets(std::string& text);

}  // namespace lv2_description
