/*
 * Maps the many spellings of a loudspeaker onto one canonical name. known_names holds the
 * canonical names with descriptions, and aliases maps other spellings onto them. resolve_alias,
 * name_for, parse_names and description all resolve an alias first and then search known_names.
 * bed_7_1_4 lists the renderer's twelve inputs with each outside spelling, and bed_7_1_4_order
 * joins their names once into a cached string.
 */
#include "component/channel_names.h"

#include <sstream>

namespace chn {

const std::vector<channel_name_t>& known_names() {
  // The table is built on the first call and then shared; accepted_names_text prints it in this
  // order.
  static const std::vector<channel_name_t> names{
      {"L", "front left"},          {"R", "front right"},          {"C", "centre"},
      {"LFE", "LFE"},               {"Lw", "wide left"},           {"Rw", "wide right"},
      {"Lss", "side left"},         {"Rss", "side right"},         {"Ls", "surround left"},
      {"Rs", "surround right"},     {"Rls", "rear left"},          {"Rrs", "rear right"},
      {"Ltf", "top front left"},    {"Rtf", "top front right"},    {"Ltm", "top middle left"},
      {"Rtm", "top middle right"},  {"Ltr", "top rear left"},      {"Rtr", "top rear right"},
  };
  return names;
}

// The host's, the file formats' and the mixer's spellings of the same speaker meet here.
const std::vector<std::pair<const char*, const char*>>& aliases() {
  // Each right-hand side must be a name in known_names, or name_for returns "" for that alias. For
  // example "Lrs" resolves to "Rls", whose description is "rear left".
  static const std::vector<std::pair<const char*, const char*>> s_channel_aliases{
      {"Vhl", "Ltf"}, {"Vhr", "Rtf"}, {"Lfe", "LFE"}, {"Tfl", "Ltf"}, {"Tfr", "Rtf"}, {"Trl", "Ltr"},
      {"Trr", "Rtr"}, {"Lrs", "Rls"}, {"Wl", "Lw"},   {"Wr", "Rw"},   {"Tsl", "Ltm"}, {"Tsr", "Rtm"},
  };
  return s_channel_aliases;
}

// Resolution takes one step and matches exactly, including case, so "lfe" is not an alias and
// stays unchanged.
std::string resolve_alias(const std::string& word) {
  for (const auto& [from, to] : aliases()) {
    if (word == from) return to;
  }
  return word;
}

std::string name_for(const std::string& word) {
  const std::string name = resolve_alias(word);
  for (const auto& n : known_names()) {
    // Returns the resolved name: "Vhl" gives "Ltf", "C" gives "C", and an unknown word such as "X"
    // gives "".
    if (name == n.name) return name;
  }
  return {};
}

std::vector<std::string> parse_names(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> names;
  // operator>> splits at any white space, so empty or blank text gives an empty vector. Unknown
  // words are kept as typed.
  for (std::string word; in >> word;) names.push_back(resolve_alias(word));
  return names;
}

const char* description(const std::string& word) {
  const std::string name = resolve_alias(word);
  for (const auto& n : known_names()) {
    if (name == n.name) return n.description;
  }
  return "";
}

std::string accepted_names_text() {
  std::string text;
  // A separator is added only once text is non-empty, which gives "L R C ..." with no leading
  // space.
  for (const auto& n : known_names()) text += (text.empty() ? "" : " ") + std::string(n.name);
  std::string also;
  for (const auto& [from, to] : aliases()) also += (also.empty() ? "" : ", ") + std::string(from);
  // The result looks like "L R ... Rtr (also Vhl, Vhr, Lfe, ...)".
  return text + " (also " + also + ")";
}

const std::array<bed_channel_t, 12>& bed_7_1_4() {
  // The outer braces initialize the std::array and the inner ones its element array. The seventh
  // row shows the spellings diverging: name "Rls", page name "Lrs".
  static const std::array<bed_channel_t, 12> bed{{
      {"L", "L", "FL", "pg:left"},
      {"R", "R", "FR", "pg:right"},
      {"C", "C", "FC", "pg:center"},
      {"LFE", "LFE", "LFE", "pg:lowFrequencyEffects"},
      {"Lss", "Lss", "SL", "pg:sideLeft"},
      {"Rss", "Rss", "SR", "pg:sideRight"},
      {"Rls", "Lrs", "RL", "pg:rearLeft"},
      {"Rrs", "Rrs", "RR", "pg:rearRight"},
      {"Ltf", "Ltf", "TFL", ""},
      {"Rtf", "Rtf", "TFR", ""},
      {"Ltr", "Ltr", "TRL", ""},
      {"Rtr", "Rtr", "TRR", ""},
  }};
  return bed;
}

const char* bed_7_1_4_order() {
  // The lambda runs once on the first call. Because the string is static, the returned c_str()
  // pointer stays valid for the rest of the program.
  static const std::string order = [] {
    std::string text;
    for (const bed_channel_t& c : bed_7_1_4()) text += (text.empty() ? "" : " ") + std::string(c.name);
    return text;
  }();
  return order.c_str();
}

}  // namespace chn
