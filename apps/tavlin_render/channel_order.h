// Channel orders of bed files and of the mixer, by channel name.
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

/// Splits an order text at white space and commas, replacing aliases (Lrs → Rls, Tfl → Ltf…).
std::vector<std::string> parse_order(const std::string& text);

/// Channel names from a libsndfile channel map (SF_CHANNEL_MAP_*), or nothing when an entry
/// has no name here. Surrounds are called Ls/Rs in 5-/6-channel beds.
std::optional<std::vector<std::string>> names_from_channel_map(const std::vector<int>& map);

/// For each mixer slot, the file channel that feeds it; an error text when the names do not
/// form the layout's set of channels.
std::optional<std::vector<int>> mixer_from_file(const bed_layout_t& layout, const std::vector<std::string>& file_names,
                                                std::string* error);

}  // namespace render_app
