// Sample rates as people read them.
#pragma once

#include <string>

namespace shared {

/// The rate in kHz with one digit after the point, cut rather than rounded, so that no rate
/// reads as one it is not: 44100 → "44.1", 22050 → "22.0", 47999 → "47.9".
std::string khz_text(double rate_hz);

}  // namespace shared
