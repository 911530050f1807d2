// The names of bed channels: one spelling per loudspeaker, used wherever channel orders are
// read, printed or matched (the plug-in's layout catalogue, the offline renderer's --order,
// its messages and its demo table). Hosts and files spell some speakers differently; those
// spellings are aliases that parse to the one name. Constant data and pure functions: any
// thread may call them.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace chn {

struct channel_name_t {
  const char* name;         // "Rls": the spelling used in orders, messages and tables
  const char* description;  // "rear left"
};

/// Every channel name, front to back, floor before height.
const std::vector<channel_name_t>& known_names();
/// Other spellings (left) and the name each stands for (right).
const std::vector<std::pair<const char*, const char*>>& aliases();

/// The name `word` stands for: itself when it is a name, its target when it is an alias,
/// "" when it is neither.
std::string name_for(const std::string& word);
/// `word` with an alias replaced by its name; other words unchanged.
std::string resolve_alias(const std::string& word);
/// Splits `text` at white space and replaces aliases; words that are no name are kept.
std::vector<std::string> parse_names(const std::string& text);
/// "rear left" for "Rls" (or an alias of it); "" for an unknown word.
const char* description(const std::string& word);

/// For messages: "L R C LFE ... Ls Rs (also Lfe, Lrs, ...)".
std::string accepted_names_text();

/// One loudspeaker of the renderer's 7.1.4 bed, as each place outside this file spells it.
struct bed_channel_t {
  const char* name;       // "Rls": the spelling above
  const char* page_name;  // "Lrs": the pages' (control ids "in_Lrs", labels "LRS")
  const char* position;   // "RL": PipeWire's audio.position
  const char* lv2_group;  // "pg:rearLeft": the LV2 port group's designation; "" where LV2 has none
};

/// The renderer's twelve inputs in the order it takes them: the side pair before the rear pair,
/// then the four heights.
const std::array<bed_channel_t, 12>& bed_7_1_4();
/// The names of bed_7_1_4() as an order text: "L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr".
const char* bed_7_1_4_order();
/// The channel order of 7.1.4 files (WAVE_FORMAT_EXTENSIBLE's speaker order): rears before sides.
inline constexpr const char* c_7_1_4_file_order = "L R C LFE Rls Rrs Lss Rss Ltf Rtf Ltr Rtr";

}  // namespace chn
