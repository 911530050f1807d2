// The fast kernel behind run_chain: a cascade of biquads on a stereo pair, run as a wavefront.
//
// A biquad's recursion allows one sample per two chained multiply-adds, so section after
// section and ear after ear on their own leave the processor waiting most of the time. Here a
// vector of four doubles holds two consecutive sections for both ears, and section k works on
// sample t - k while section k - 1 works on sample t - k + 1: every section of a group takes one
// step at once, fed by the output its predecessor made in the step before. The first and last
// steps of a block hold back the sections whose sample is outside it, so a block ends with every
// section at its last sample and nothing in flight. State and arithmetic stay in double
// precision, as in the reference.
#pragma once

#include "headphone_eq/eq_chain.h"

namespace headphone_eq {

/// Audio thread: filters a stereo block in place: `input_gain`, then `count` section pairs in order.
void run_section_pairs(const section_pair_t* pairs, section_pair_state_t* states, int count, double input_gain,
                       float* left, float* right, int frames);

}  // namespace headphone_eq
