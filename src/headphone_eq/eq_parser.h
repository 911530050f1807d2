// Reads the text format headphone-measurement databases publish for equaliser software:
//   Preamp: -6.2 dB
//   Filter 1: ON PK Fc 105 Hz Gain 4.8 dB Q 0.70
// Types PK (peaking), LSC or LS (low shelf), HSC or HS (high shelf). Filters marked OFF are
// skipped; lines of other kinds are ignored with a note; '#' starts a comment. A malformed
// preamp or filter line refuses the whole file, naming the line: applying part of a correction
// would colour the sound in a way the user never asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headphone_eq/eq_settings.h"

namespace headphone_eq {

struct eq_parse_result_t {
  std::optional<eq_settings_t> settings;  // empty when the text was refused
  std::string error;                      // why, e.g. "line 7: Q must be above 0 ..."
  std::vector<std::string> notes;         // lines ignored, e.g. "line 3: ignored: ..."
};

/// Any thread (not the audio thread: it allocates).
eq_parse_result_t parse_eq_text(std::string_view text);

/// Any thread (not the audio thread): reads and parses `path`; a file that cannot be read is an
/// error naming the reason.
eq_parse_result_t read_eq_file(const std::string& path);

}  // namespace headphone_eq
