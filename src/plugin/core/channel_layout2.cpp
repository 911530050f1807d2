/*
 * Holds a fixed table of channel orders: for a channel count, a host family and a wrapper, each
 * entry gives the order names as the DAW delivers them, as the plug-in declares them and as the
 * mixer takes them. The table is parsed once, on first use through initialise or
 * parsed_descriptors, into name lists plus four permutations built with index. best_descriptor
 * searches that parsed list, and the routing helpers read its permutations. Two smaller tables map
 * channel counts to mixer layout tags and list the speaker arrangements the plug-in accepts.
 */
#include "plugin/core/channel_layout2.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "component/channel_layout.h"
#include "component/channel_names.h"

namespace chl2 {

namespace {

// Where an entry uses c_714_daw for both its DAW and mixer orders, its ac and ca map each position
// to itself, as long as the parsed names are distinct.
const char* const c_714_daw = chn::bed_7_1_4_order();
constexpr const char* c_714_plugin = "L R C Lfe Lss Rss Tfl Tfr Trl Trr Lrs Rrs";

// Searched in this order: the first match wins.
const DAWChannelLayoutDescriptor gs_raw_channel_descriptors[] = {
    {2, family_any, wrapper_any, "L R", "L R", "L R"},
    {6, family_any, wrapper_any, "L R C LFE Ls Rs", "L R C Lfe Ls Rs", "L R C LFE Ls Rs"},
    {6, family_logic, wrapper_any, "L R C LFE Ls Rs", "L R Ls Rs C LFE", "L R C LFE Ls Rs"},
    {8, family_any, wrapper_any, "L R C Lfe Lss Rss Lrs Rrs", "L R C Lfe Lss Rss Lrs Rrs", "L R C LFE Rls Rrs Lss Rss"},
    {12, family_any, wrapper_any, c_714_daw, c_714_plugin, c_714_daw},
    // JUCE 7's VST3 wrapper maps the host's speakers onto JUCE's own 7.1.4 order (sides
    // before heights, rears last), so a VST3 build sees the same order as the generic entry.
    {12, family_any, wrapper_vst3, c_714_daw, c_714_plugin, c_714_daw},
    // The LV2 build's ports are written in the order of 7.1.4 files, so that a 12-channel
    // track plays through it as it plays through the VST3.
    {12, family_any, wrapper_lv2, c_714_file_order, c_714_file_order, c_714_daw},
    {12, family_pro_tools, wrapper_any, "L C R Lss Rss Lrs Rrs LFE Ltf Rtf Ltr Rtr", c_714_plugin, c_714_daw},
    {12, family_logic, wrapper_any, c_714_daw, "L R Rls Rrs Lss Rss C LFE Vhl Vhr Ltr Rtr", c_714_daw},
};

// Searched linearly by mixer_format_tag; a count missing here, such as 4, gives
// layout_tag_unknown.
const std::pair<int, uint32_t> c_mixer_format_tags[] = {
    {2, au::layout_tag_stereo},         {5, au::layout_tag_mpeg_5_0_a},     {6, au::layout_tag_mpeg_5_1_a},
    {8, au::layout_tag_wave_7_1},       {10, au::layout_tag_atmos_7_1_2},   {12, au::layout_tag_atmos_7_1_4},
    {14, au::layout_tag_layout_203},    {16, au::layout_tag_atmos_9_1_6},
};

// Speaker arrangements (JUCE's abbreviations) of stereo, 5.1 and 7.1.4.
const char* const c_supported_plugin_formats[] = {
    "L R",
    "L R C Lfe Ls Rs",
    "L R C Lfe Lss Rss Lrs Rrs Tfl Tfr Trl Trr",
};

// Filled once by initialise under gs_parse_once and never changed afterwards, so the pointers
// best_descriptor returns stay valid and later reads from several threads need no lock.
std::vector<ParsedChannelLayoutDescriptor> gs_parsed_channel_descriptors;
std::once_flag gs_parse_once;

// Each index(dest, src) gives, for each name in src, its position in dest. Example, the
// family_logic 6-channel entry: plug-in order L R Ls Rs C LFE against DAW order L R C LFE Ls Rs
// gives ab = 0 1 4 5 2 3. Throws when a name of one order is missing from the other.
ParsedChannelLayoutDescriptor parse_descriptor(const DAWChannelLayoutDescriptor& raw) {
  ParsedChannelLayoutDescriptor d;
  d.raw = &raw;
  d.daw = parse_channels(raw.daw_order);
  d.plugin = parse_channels(raw.plugin_order);
  d.mixer = parse_channels(raw.mixer_order);
  d.ab = index(d.daw, d.plugin);
  d.cb = index(d.mixer, d.plugin);
  d.ac = index(d.daw, d.mixer);
  d.ca = index(d.mixer, d.daw);
  return d;
}

// Sorting makes the comparison in is_speaker_arrangement_supported ignore order, so "R L" and "L
// R" both become L R. Duplicates are kept, so "L L" does not match stereo, and no alias
// replacement happens here.
names_t sorted_words(const std::string& text) {
  std::istringstream in(text);
  names_t words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

}  // namespace

// Every accessor calls this first; call_once makes concurrent first callers wait for a single
// parse.
void initialise() {
  std::call_once(gs_parse_once, [] {
    for (const auto& raw : gs_raw_channel_descriptors) gs_parsed_channel_descriptors.push_back(parse_descriptor(raw));
  });
}

const std::vector<ParsedChannelLayoutDescriptor>& parsed_descriptors() {
  initialise();
  return gs_parsed_channel_descriptors;
}

// The channel names and their aliases are the ones every other part of the system uses.
names_t parse_channels(const std::string& text) { return chn::parse_names(text); }

// The search is linear for each name; if destination repeats a name, its first position wins.
permutation_t index(const names_t& destination, const names_t& source) {
  permutation_t result;
  result.reserve(source.size());
  for (const auto& name : source) {
    const auto it = std::find(destination.begin(), destination.end(), name);
    if (it == destination.end()) {
      throw std::runtime_error("channel_layout.cpp, index, Channel " + name + " not found in destination channel set");
    }
    result.push_back(static_cast<int>(it - destination.begin()));
  }
  if (result.size() < source.size()) {
    throw std::runtime_error("channel_layout.cpp, index, 2 - Some channels were not mapped!");
  }
  return result;
}

// Example: x = 2 0 1 and y = 1 2 0 give x[1] x[2] x[0] = 0 1 2. The result has x's size, so y
// needs at least that many entries, each a valid index into x.
permutation_t follow(const permutation_t& x, const permutation_t& y) {
  permutation_t result(x.size());
  for (size_t i = 0; i < x.size(); ++i) result[i] = x[static_cast<size_t>(y[i])];
  return result;
}

// Three passes over the same list, each taking the first entry with the requested channel count:
// one for the given family (any wrapper) when the family is a real one, then a family_any entry
// for this wrapper, then any family_any entry. Example: no_family with wrapper_lv2 and 12 channels
// skips the first pass and finds the LV2 entry in the second; family_cubase with wrapper_vst3 and
// 2 channels fails the first two and gets the stereo entry in the third.
const ParsedChannelLayoutDescriptor* best_descriptor(int host_family, int wrapper, int channels) {
  const auto& all = parsed_descriptors();
  const auto first = [&](auto&& match) -> const ParsedChannelLayoutDescriptor* {
    for (const auto& d : all) {
      if (d.raw->channel_count == channels && match(*d.raw)) return &d;
    }
    return nullptr;
  };
  if (host_family != no_family && host_family != family_any) {
    if (auto* d = first([&](const auto& r) { return r.host_family == host_family; })) return d;
  }
  if (auto* d = first([&](const auto& r) { return r.host_family == family_any && r.wrapper == wrapper; })) return d;
  return first([](const auto& r) { return r.host_family == family_any; });
}

// Takes the first entry with that count, whatever its family or wrapper, so for 12 channels the
// generic entry's mixer order is returned.
names_t au_channels(int channels) {
  for (const auto& d : parsed_descriptors()) {
    if (d.raw->channel_count == channels) return d.mixer;
  }
  return {};
}

// With no entry, for example 4 channels, the result is 0 1 2 3; a negative count gives an empty
// permutation.
permutation_t initial_ui_order(int host_family, int wrapper, int channels) {
  if (const auto* d = best_descriptor(host_family, wrapper, channels)) return d->ca;
  permutation_t identity(static_cast<size_t>(std::max(channels, 0)));
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int>(i);
  return identity;
}

bool is_speaker_arrangement_supported(const std::string& arrangement) {
  const names_t roles = sorted_words(arrangement);
  return std::any_of(std::begin(c_supported_plugin_formats), std::end(c_supported_plugin_formats),
                     [&](const char* format) { return sorted_words(format) == roles; });
}

uint32_t mixer_format_tag(int channels) {
  for (const auto& [count, tag] : c_mixer_format_tags) {
    if (count == channels) return tag;
  }
  return au::layout_tag_unknown;
}

}  // namespace chl2
