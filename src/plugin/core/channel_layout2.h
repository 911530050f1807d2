// The catalogue of channel orders per host family and channel count, and the small
// permutation helpers the plug-in builds its channel routes from. Constant data plus pure
// functions: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "component/channel_names.h"

namespace chl2 {

// Host families as the catalogue knows them; no_family for every other host.
enum host_family_e : int {
  no_family = -1,
  family_any = 0,
  family_logic = 1,  // Logic and GarageBand
  family_pro_tools = 3,
  family_cubase = 5,  // Cubase and Nuendo
  family_reaper = 6,
};

// Plug-in formats, numbered as JUCE numbers its wrapper types.
enum wrapper_e : int {
  wrapper_any = 0,
  wrapper_vst3 = 2,
  wrapper_lv2 = 8,
};

// The order the 12 inputs have in both formats: that of 7.1.4 files.
inline constexpr const char* c_714_file_order = chn::c_7_1_4_file_order;

using names_t = std::vector<std::string>;
using permutation_t = std::vector<int>;

struct DAWChannelLayoutDescriptor {
  int channel_count;
  int host_family;
  int wrapper;
  const char* daw_order;
  const char* plugin_order;
  const char* mixer_order;
};

struct ParsedChannelLayoutDescriptor {
  const DAWChannelLayoutDescriptor* raw = nullptr;
  names_t daw;
  names_t plugin;
  names_t mixer;
  permutation_t ab;  // plug-in channel → DAW position
  permutation_t cb;  // plug-in channel → mixer slot
  permutation_t ac;  // mixer slot → DAW position
  permutation_t ca;  // DAW position → mixer slot
};

/// Builds the parsed catalogue once per process; every operation below calls it first.
void initialise();

/// Splits an order text at white space and replaces aliased names.
names_t parse_channels(const std::string& text);
/// For each source name, its position in destination. Throws std::runtime_error when a
/// name is missing.
permutation_t index(const names_t& destination, const names_t& source);
/// Composition: result[i] = x[y[i]].
permutation_t follow(const permutation_t& x, const permutation_t& y);

/// The best catalogue entry for a host, a wrapper and a channel count; null when none.
const ParsedChannelLayoutDescriptor* best_descriptor(int host_family, int wrapper, int channels);
/// The mixer's channel names for a channel count; empty when the catalogue has none.
names_t au_channels(int channels);
/// The default user reorder: DAW position → mixer slot; the identity when unknown.
permutation_t initial_ui_order(int host_family, int wrapper, int channels);
/// True for stereo, 5.1 and 7.1.4, given a space-separated speaker arrangement (JUCE's
/// abbreviations); the channel order plays no part.
bool is_speaker_arrangement_supported(const std::string& arrangement);

/// The mixer's input layout tag for a channel count; Unknown for other counts.
uint32_t mixer_format_tag(int channels);

/// The parsed catalogue, in search order.
const std::vector<ParsedChannelLayoutDescriptor>& parsed_descriptors();

}  // namespace chl2
