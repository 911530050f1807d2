// A filter set designed for one sample rate: the preamp as a linear gain and one biquad per
// filter. Built on a control thread, then read (never changed) by the audio thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "headphone_eq/biquad.h"
#include "headphone_eq/eq_settings.h"

namespace headphone_eq {

struct eq_chain_t {
  float preamp_gain = 1.0f;
  std::vector<biquad_coefficients_t> sections;
};

/// Any thread (not the audio thread: it allocates): empty with `error` set (naming the line)
/// when a filter cannot be built at `sample_rate_hz` or there are too many.
std::optional<eq_chain_t> design_chain(const eq_settings_t& settings, double sample_rate_hz, std::string* error);

/// Audio thread: runs `chain` (null: passes the sound unchanged) over a stereo block in place.
/// `states` holds two per section, left ear first; both ears get the same filters.
void run_chain(const eq_chain_t* chain, biquad_state_t* states, float* left, float* right, int frames);

}  // namespace headphone_eq
