// The fast kernel behind run_chain: a cascade of biquads on a stereo pair, run as a wavefront.
//
// A biquad's recursion allows one sample per two chained multiply-adds, so section after
// section and ear after ear on their own leave the processor waiting most of the time. Here a
// vector of four doubles holds two consecutive sections for both ears, and section k works on
// sample t - k while section k - 1 works on sample t - k + 1: every section of a group takes one
// step at once, fed by the output its predecessor made in the step before. The first and last
// steps of a block hold back the sections whose sample is outside it, so a block ends with every
// section at its last sample and nothing in flight.
//
// State and arithmetic stay in double precision, as in the reference: the same cascade in float
// lands up to 1e-4 of full scale away from it for a typical ten-filter correction at 48 kHz,
// and 3 % for shelves and peaks below 40 Hz at 192 kHz, where poles sit close to z = 1 and
// float coefficients and state no longer hold them. The price is half the lanes per vector.
#pragma once

#include "headphone_eq/eq_chain.h"

namespace headphone_eq {

/// Audio thread: filters a stereo block in place: `input_gain`, then `count` section pairs in order.
void run_section_pairs(const section_pair_t* pairs, section_pair_state_t* states, int count, double input_gain,
                       float* left, float* right, int frames);

/// Any thread: the same as run_section_pairs on a CPU without AVX-512, for tests on CPUs that have it.
void run_section_pairs_without_avx512(const section_pair_t* pairs, section_pair_state_t* states, int count,
                                      double input_gain, float* left, float* right, int frames);

}  // namespace headphone_eq
