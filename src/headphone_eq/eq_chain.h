// A filter set designed for one sample rate: the preamp as a linear gain and one biquad per
// filter. Built on a control thread, then read (never changed) by the audio thread.
//
// The audio thread runs the cascade as a wavefront (eq_cascade.h): both ears and two sections
// share one vector, each section a sample behind the one before it, so the sections' recursions
// run side by side instead of one after another.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "headphone_eq/biquad.h"
#include "headphone_eq/eq_settings.h"

namespace headphone_eq {

/// Two consecutive sections for both ears: lanes (first left, first right, second left, second
/// right). Each numerator is divided by its b0, so the sections' inputs need no multiply; the
/// b0s go into the chain's input gain. A section's signal is then the designed one times the b0s
/// of the sections after it, and so is the level below which its state is zeroed.
struct alignas(32) section_pair_t {
  double b1[4], b2[4], a1[4], a2[4];
  double state_floor[4];
};

/// The filter state of one section_pair_t, lane for lane.
struct alignas(32) section_pair_state_t {
  double s1[4] = {}, s2[4] = {};
};

/// State values below this (at the designed sections' level) are zeroed at the end of a block:
/// inaudible, and a decaying tail would otherwise reach subnormal doubles, which are many times
/// slower on most processors.
constexpr double c_state_floor = 1e-30;

/// The most section pairs a chain can have: every filter, and a pass-through to make the count even.
constexpr int c_max_section_pairs = (c_max_eq_filters + 1) / 2;

struct eq_chain_t {
  double preamp_gain = 1.0;
  std::vector<biquad_coefficients_t> sections;  // one per filter, as designed (what the reference runs)
  // The same cascade for run_chain: filters that do nothing (0 dB) left out, the others two to
  // a pair (an odd count ends with a pass-through), after one gain: the preamp times every b0.
  double input_gain = 1.0;
  std::vector<section_pair_t> pairs;
};

/// Any thread (not the audio thread: it allocates): empty with `error` set (naming the line)
/// when a filter cannot be built at `sample_rate_hz` or there are too many.
std::optional<eq_chain_t> design_chain(const eq_settings_t& settings, double sample_rate_hz, std::string* error);

/// Audio thread: runs `chain` (null: passes the sound unchanged) over a stereo block in place;
/// both ears get the same filters. `states` holds chain->pairs.size() entries.
void run_chain(const eq_chain_t* chain, section_pair_state_t* states, float* left, float* right, int frames);

/// Any thread: the plain version of run_chain that the tests hold it to: the preamp, then each
/// designed section on each ear in turn, one sample at a time. `states` holds two per section,
/// left ear first.
void run_chain_reference(const eq_chain_t* chain, biquad_state_t* states, float* left, float* right, int frames);

}  // namespace headphone_eq
