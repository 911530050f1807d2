// Channel orders of bed files and of the mixer, by channel name (the names of
// component/channel_names.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace render_app {

struct bed_layout_t {
  const char* name;          // "7.1.4"
  uint32_t tag;              // the mixer's layout tag
  const char* mixer_order;   // the mixer's channel order
  const char* file_order;    // the usual WAV order for this channel count
};

/// The layouts the renderer knows, by channel count or by name ("5.1", "7.1.4", …).
const bed_layout_t* layout_for_channels(int channels);
const bed_layout_t* layout_by_name(const std::string& name);
std::string known_layout_names();
/// The first (smallest) layout that has a speaker for each name; null when none has.
const bed_layout_t* layout_holding(const std::vector<std::string>& names);
/// True when `layout` has a speaker for each name.
bool layout_holds(const bed_layout_t& layout, const std::vector<std::string>& names);

/// Splits an order text at white space and commas, replacing aliases (Lrs → Rls, Tfl → Ltf…).
std::vector<std::string> parse_order(const std::string& text);
/// An --order text as channel names; an error text naming the word when one is empty, not a
/// channel name, or names a channel twice.
std::optional<std::vector<std::string>> parse_user_order(const std::string& text, std::string* error);

/// Channel names from a libsndfile channel map (SF_CHANNEL_MAP_*), or nothing when an entry
/// has no name here (`unknown_index` then says which). Surrounds are called Ls/Rs in 5-/6-channel
/// beds with one surround pair; top front pairs are Ltm/Rtm in a 10-channel 7.1.2 mask.
std::optional<std::vector<std::string>> names_from_channel_map(const std::vector<int>& map,
                                                               int* unknown_index = nullptr);

/// For each mixer slot, the file channel that feeds it (-1: silent); an error text when the
/// names do not fit the layout. Unless `allow_silent`, the names must be the layout's whole set.
std::optional<std::vector<int>> mixer_from_file(const bed_layout_t& layout, const std::vector<std::string>& file_names,
                                                std::string* error, bool allow_silent = false);

}  // namespace render_app
