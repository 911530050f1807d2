/*
 * Matches a bed file's channels to one of the renderer's speaker layouts by channel name. A fixed
 * layout table, smallest first, holds for each layout a mixer order and a usual WAV order, and it
 * can be searched by channel count, by layout name, or by which layout holds a set of names.
 * Channel names come either from an --order text, checked word by word, or from a libsndfile
 * channel map, where rear, side and top codes are named by the channel count. mixer_from_file then
 * turns the file's names into a table giving, for each mixer slot, the file channel that feeds it.
 */
#include "channel_order.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>

#include "component/channel_layout.h"
#include "component/channel_names.h"

namespace render_app {

namespace {

// Smallest first: a file whose channels fit several layouts is placed in the first.
const bed_layout_t c_layouts[] = {
    {"stereo", au::layout_tag_stereo, "L R", "L R"},
    {"5.0", au::layout_tag_mpeg_5_0_a, "L R C Ls Rs", "L R C Ls Rs"},
    {"5.1", au::layout_tag_mpeg_5_1_a, "L R C LFE Ls Rs", "L R C LFE Ls Rs"},
    {"7.1", au::layout_tag_wave_7_1, "L R C LFE Rls Rrs Lss Rss", "L R C LFE Rls Rrs Lss Rss"},
    {"7.1.2", au::layout_tag_atmos_7_1_2, "L R C LFE Lss Rss Rls Rrs Ltm Rtm", "L R C LFE Rls Rrs Lss Rss Ltm Rtm"},
    {"7.1.4", au::layout_tag_atmos_7_1_4, chn::bed_7_1_4_order(), chn::c_7_1_4_file_order},
    {"7.1.6", au::layout_tag_layout_203, "L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltm Rtm Ltr Rtr",
     "L R C LFE Rls Rrs Lss Rss Ltf Rtf Ltm Rtm Ltr Rtr"},
    {"9.1.6", au::layout_tag_atmos_9_1_6, "L R C LFE Lss Rss Rls Rrs Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr",
     "L R C LFE Rls Rrs Lss Rss Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr"},
};

// A libsndfile channel-map code as the channel name it stands for, or "" when it has none here.
std::string name_for_code(int code, bool five_surrounds, bool top_middle) {
  // With five_surrounds, rear and side codes both fold to Ls/Rs; with top_middle, the top front
  // codes become Ltm/Rtm. For example, SF_CHANNEL_MAP_SIDE_LEFT without five_surrounds gives
  // "Lss", and SF_CHANNEL_MAP_MONO counts as "C".
  switch (code) {
    case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: return "L";
    case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: return "R";
    case SF_CHANNEL_MAP_CENTER: case SF_CHANNEL_MAP_FRONT_CENTER: case SF_CHANNEL_MAP_MONO: return "C";
    case SF_CHANNEL_MAP_LFE: return "LFE";
    case SF_CHANNEL_MAP_REAR_LEFT: return five_surrounds ? "Ls" : "Rls";
    case SF_CHANNEL_MAP_REAR_RIGHT: return five_surrounds ? "Rs" : "Rrs";
    case SF_CHANNEL_MAP_SIDE_LEFT: return five_surrounds ? "Ls" : "Lss";
    case SF_CHANNEL_MAP_SIDE_RIGHT: return five_surrounds ? "Rs" : "Rss";
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return "Lw";
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return "Rw";
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return top_middle ? "Ltm" : "Ltf";
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return top_middle ? "Rtm" : "Rtf";
    case SF_CHANNEL_MAP_TOP_REAR_LEFT: return "Ltr";
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return "Rtr";
    // Any code not listed gives the empty string, which names_from_channel_map treats as an
    // unknown entry.
    default: return {};
  }
}

// True when any entry of map equals any of codes; an empty map gives false.
bool has_code(const std::vector<int>& map, std::initializer_list<int> codes) {
  return std::any_of(map.begin(), map.end(),
                     [&](int c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); });
}

}  // namespace

// Returns the first entry, in table order, whose tag reports exactly this many channels, or null
// when no entry does.
const bed_layout_t* layout_for_channels(int channels) {
  for (const auto& l : c_layouts) {
    if (static_cast<int>(au::layout_tag_channel_count(l.tag)) == channels) return &l;
  }
  return nullptr;
}

// The name must match exactly and is case-sensitive, so "5.1" is found but "5.1 " is not.
const bed_layout_t* layout_by_name(const std::string& name) {
  for (const auto& l : c_layouts) {
    if (name == l.name) return &l;
  }
  return nullptr;
}

std::string known_layout_names() {
  std::string out;
  // Gives the names in table order, separated by ", " with no leading separator.
  for (const auto& l : c_layouts) out += (out.empty() ? "" : ", ") + std::string(l.name);
  return out;
}

bool layout_holds(const bed_layout_t& layout, const std::vector<std::string>& names) {
  // Each name is compared exactly with the layout's parsed mixer order, so an alias that was not
  // replaced does not match. An empty names list is held by every layout.
  const std::vector<std::string> speakers = parse_order(layout.mixer_order);
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::find(speakers.begin(), speakers.end(), n) != speakers.end();
  });
}

// The table is searched smallest first, so {L, R, C} skips stereo, which has no C, and returns
// 5.0. An empty list returns stereo.
const bed_layout_t* layout_holding(const std::vector<std::string>& names) {
  for (const auto& l : c_layouts) {
    if (layout_holds(l, names)) return &l;
  }
  return nullptr;
}

// Commas become spaces so that "L,R" and "L R" give the same words; chn::parse_names does the
// splitting and the alias replacement.
std::vector<std::string> parse_order(const std::string& text) {
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  return chn::parse_names(spaced);
}

std::optional<std::vector<std::string>> parse_user_order(const std::string& text, std::string* error) {
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  // words holds the canonical names. given holds the same text split by hand at white space,
  // without alias replacement, so that error texts can quote the word as it was typed. Both are
  // read at the same index.
  const std::vector<std::string> words = parse_order(text), given = [&] {
    std::vector<std::string> raw;
    std::string word;
    // The appended space ends the last word, so no separate check is needed after the loop.
    for (char c : spaced + " ") {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!word.empty()) raw.push_back(word), word.clear();
      } else {
        word += c;
      }
    }
    return raw;
  }();
  // Covers both an empty text and a text made only of commas and white space.
  if (words.empty()) {
    *error = "--order \"" + text + "\" names no channel; give the file's channel names in order, e.g. "
             "--order \"L R C LFE Ls Rs\"";
    return std::nullopt;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    // A word for which chn::name_for returns an empty string is refused, and the message quotes
    // the word as typed.
    if (chn::name_for(words[i]).empty()) {
      *error = "--order: \"" + given[i] + "\" is not a channel name; accepted are " + chn::accepted_names_text();
      return std::nullopt;
    }
    // The comparison runs on canonical names, so "Rls Lrs" is refused as naming Rls twice. The
    // message reports the two channels 1-based, the earlier one first.
    for (size_t j = 0; j < i; ++j) {
      if (words[j] == words[i]) {
        *error = "--order names the " + std::string(chn::description(words[i])) + " channel twice (" + given[j] +
                 " as channel " + std::to_string(j + 1) + " and " + given[i] + " as channel " + std::to_string(i + 1) +
                 "); each channel of the file needs its own name";
        return std::nullopt;
      }
    }
  }
  return words;
}

std::optional<std::vector<std::string>> names_from_channel_map(const std::vector<int>& map, int* unknown_index) {
  // True when exactly one of the rear-left and side-left codes is present; a 7.1 map with both
  // gives false.
  const bool one_surround_pair = has_code(map, {SF_CHANNEL_MAP_REAR_LEFT}) != has_code(map, {SF_CHANNEL_MAP_SIDE_LEFT});
  // Both a 5.1 map tagged with side codes and one tagged with rear codes name their surrounds
  // Ls/Rs, matching the 5.0 and 5.1 mixer orders.
  const bool five = (map.size() == 5 || map.size() == 6) && one_surround_pair;
  // A 10-channel map with no top rear code is read as 7.1.2, whose height pair is Ltm/Rtm in the
  // mixer order.
  const bool top_middle = map.size() == 10 && !has_code(map, {SF_CHANNEL_MAP_TOP_REAR_LEFT, SF_CHANNEL_MAP_TOP_REAR_RIGHT});
  std::vector<std::string> names;
  for (size_t i = 0; i < map.size(); ++i) {
    std::string name = name_for_code(map[i], five, top_middle);
    if (name.empty()) {
      // unknown_index may be null; when given, it receives the position of the first entry without
      // a name, and the names gathered so far are dropped. An empty map returns an empty list, not
      // nullopt.
      if (unknown_index) *unknown_index = static_cast<int>(i);
      return std::nullopt;
    }
    names.push_back(name);
  }
  return names;
}

std::optional<std::vector<int>> mixer_from_file(const bed_layout_t& layout, const std::vector<std::string>& file_names,
                                                std::string* error, bool allow_silent) {
  const std::vector<std::string> mixer = parse_order(layout.mixer_order);
  // With allow_silent the file may name fewer channels than the layout has; without it the counts
  // must be equal. For example, L R C against 5.1 is accepted only with allow_silent.
  if (allow_silent ? file_names.size() > mixer.size() : file_names.size() != mixer.size()) {
    *error = "the order names " + std::to_string(file_names.size()) + " channels, the " + layout.name +
             " layout has " + std::to_string(mixer.size());
    return std::nullopt;
  }
  for (const auto& name : file_names) {
    // Duplicates need this check only with allow_silent. Without it, equal counts plus a duplicate
    // leave some mixer name unmatched, and the slot loop below reports it.
    if (allow_silent && std::count(file_names.begin(), file_names.end(), name) > 1) {
      *error = "channel " + name + " appears more than once in the order";
      return std::nullopt;
    }
    if (std::find(mixer.begin(), mixer.end(), name) == mixer.end()) {
      *error = "the " + std::string(layout.name) + " layout (" + layout.mixer_order + ") has no " + name + " channel";
      return std::nullopt;
    }
  }
  // Slots that no file channel fills keep -1, meaning silent.
  std::vector<int> source(mixer.size(), -1);
  for (size_t slot = 0; slot < mixer.size(); ++slot) {
    // Takes the first matching file channel. For example, a stereo layout with file names "R L"
    // gives source {1, 0}.
    auto it = std::find(file_names.begin(), file_names.end(), mixer[slot]);
    if (it == file_names.end()) {
      if (allow_silent) continue;
      *error = "channel " + mixer[slot] + " of the " + layout.name + " layout (" + layout.mixer_order +
               ") is missing from the file's order";
      return std::nullopt;
    }
    source[slot] = static_cast<int>(it - file_names.begin());
  }
  return source;
}

}  // namespace render_app
