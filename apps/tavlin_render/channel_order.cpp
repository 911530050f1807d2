#include "channel_order.h"

#include <sndfile.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "component/channel_layout.h"

namespace render_app {

namespace {

const bed_layout_t c_layouts[] = {
    {"stereo", au::layout_tag_stereo, "L R", "L R"},
    {"5.0", au::layout_tag_mpeg_5_0_a, "L R C Ls Rs", "L R C Ls Rs"},
    {"5.1", au::layout_tag_mpeg_5_1_a, "L R C LFE Ls Rs", "L R C LFE Ls Rs"},
    {"7.1", au::layout_tag_wave_7_1, "L R C LFE Rls Rrs Lss Rss", "L R C LFE Lrs Rrs Lss Rss"},
    {"7.1.2", au::layout_tag_atmos_7_1_2, "L R C LFE Lss Rss Rls Rrs Ltm Rtm", "L R C LFE Lrs Rrs Lss Rss Ltm Rtm"},
    {"7.1.4", au::layout_tag_atmos_7_1_4, "L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr",
     "L R C LFE Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr"},
    {"7.1.6", au::layout_tag_layout_203, "L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltm Rtm Ltr Rtr",
     "L R C LFE Lrs Rrs Lss Rss Ltf Rtf Ltm Rtm Ltr Rtr"},
    {"9.1.6", au::layout_tag_atmos_9_1_6, "L R C LFE Lss Rss Rls Rrs Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr",
     "L R C LFE Lrs Rrs Lss Rss Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr"},
};

const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> table{
      {"Vhl", "Ltf"}, {"Vhr", "Rtf"}, {"Lfe", "LFE"}, {"Tfl", "Ltf"}, {"Tfr", "Rtf"}, {"Trl", "Ltr"},
      {"Trr", "Rtr"}, {"Lrs", "Rls"}, {"Wl", "Lw"},   {"Wr", "Rw"},   {"Tsl", "Ltm"}, {"Tsr", "Rtm"},
  };
  return table;
}

}  // namespace

const bed_layout_t* layout_for_channels(int channels) {
  for (const auto& l : c_layouts) {
    if (static_cast<int>(au::layout_tag_channel_count(l.tag)) == channels) return &l;
  }
  return nullptr;
}

const bed_layout_t* layout_by_name(const std::string& name) {
  for (const auto& l : c_layouts) {
    if (name == l.name) return &l;
  }
  return nullptr;
}

std::string known_layout_names() {
  std::string out;
  for (const auto& l : c_layouts) out += (out.empty() ? "" : ", ") + std::string(l.name);
  return out;
}

std::vector<std::string> parse_order(const std::string& text) {
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::istringstream in(spaced);
  std::vector<std::string> names;
  for (std::string name; in >> name;) {
    auto it = aliases().find(name);
    names.push_back(it == aliases().end() ? name : it->second);
  }
  return names;
}

std::optional<std::vector<std::string>> names_from_channel_map(const std::vector<int>& map) {
  const bool five = map.size() == 5 || map.size() == 6;
  std::vector<std::string> names;
  for (int code : map) {
    switch (code) {
      case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: names.push_back("L"); break;
      case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: names.push_back("R"); break;
      case SF_CHANNEL_MAP_CENTER: case SF_CHANNEL_MAP_FRONT_CENTER: case SF_CHANNEL_MAP_MONO: names.push_back("C"); break;
      case SF_CHANNEL_MAP_LFE: names.push_back("LFE"); break;
      case SF_CHANNEL_MAP_REAR_LEFT: names.push_back(five ? "Ls" : "Rls"); break;
      case SF_CHANNEL_MAP_REAR_RIGHT: names.push_back(five ? "Rs" : "Rrs"); break;
      case SF_CHANNEL_MAP_SIDE_LEFT: names.push_back(five ? "Ls" : "Lss"); break;
      case SF_CHANNEL_MAP_SIDE_RIGHT: names.push_back(five ? "Rs" : "Rss"); break;
      case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: names.push_back("Lw"); break;
      case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: names.push_back("Rw"); break;
      case SF_CHANNEL_MAP_TOP_FRONT_LEFT: names.push_back(map.size() == 10 ? "Ltm" : "Ltf"); break;
      case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: names.push_back(map.size() == 10 ? "Rtm" : "Rtf"); break;
      case SF_CHANNEL_MAP_TOP_REAR_LEFT: names.push_back("Ltr"); break;
      case SF_CHANNEL_MAP_TOP_REAR_RIGHT: names.push_back("Rtr"); break;
      default: return std::nullopt;
    }
  }
  return names;
}

std::optional<std::vector<int>> mixer_from_file(const bed_layout_t& layout, const std::vector<std::string>& file_names,
                                                std::string* error) {
  const std::vector<std::string> mixer = parse_order(layout.mixer_order);
  if (file_names.size() != mixer.size()) {
    *error = "the order names " + std::to_string(file_names.size()) + " channels, the " + layout.name +
             " layout has " + std::to_string(mixer.size());
    return std::nullopt;
  }
  std::vector<int> source(mixer.size(), -1);
  for (size_t slot = 0; slot < mixer.size(); ++slot) {
    auto it = std::find(file_names.begin(), file_names.end(), mixer[slot]);
    if (it == file_names.end()) {
      *error = "channel " + mixer[slot] + " of the " + layout.name + " layout (" + layout.mixer_order +
               ") is missing from the file's order";
      return std::nullopt;
    }
    source[slot] = static_cast<int>(it - file_names.begin());
  }
  return source;
}

}  // namespace render_app
