/*
 * Turns parsed settings into a filter chain and runs it on a stereo block. design_chain designs
 * one biquad per filter and keeps them as designed, for run_chain_reference. pack_sections then
 * leaves out the 0 dB sections and builds the packed pairs and the single input gain that
 * run_chain hands to run_section_pairs. The two paths read different fields of the same
 * eq_chain_t, and design_chain fills both from the same designed sections.
 */
#include "headphone_eq/eq_chain.h"

#include <cmath>

#include "headphone_eq/eq_cascade.h"

namespace headphone_eq {

namespace {

// Runs once per block, not per sample, so a value that drops below the floor mid-block is zeroed
// only at the block's end.
void flush_tiny(biquad_state_t& state) {
  if (std::fabs(state.s1) < c_state_floor) state.s1 = 0.0;
  if (std::fabs(state.s2) < c_state_floor) state.s2 = 0.0;
}

// A peak or shelf of 0 dB designs to exactly b = a: the section passes the sound unchanged.
bool passes_unchanged(const biquad_coefficients_t& c) {
  return c.b0 == 1.0 && c.b1 == c.a1 && c.b2 == c.a2;
}

// The section's numerator divided by its b0 (never 0 for a peak or a shelf); `later_b0s` is
// the product of the b0s of the sections after it.
void put_section(section_pair_t& pair, int half, const biquad_coefficients_t& c, double later_b0s) {
  // half 0 fills lanes 0 and 1 (left and right of the pair's first section), half 1 fills lanes 2
  // and 3, and both ears get identical values.
  for (int lane = 2 * half; lane < 2 * half + 2; ++lane) {
    pair.b1[lane] = c.b1 / c.b0, pair.b2[lane] = c.b2 / c.b0;
    pair.a1[lane] = c.a1, pair.a2[lane] = c.a2;
    pair.state_floor[lane] = c_state_floor * std::fabs(later_b0s);
  }
}

void pack_sections(eq_chain_t& chain) {
  std::vector<biquad_coefficients_t> kept;
  for (const biquad_coefficients_t& c : chain.sections) {
    if (!passes_unchanged(c)) kept.push_back(c);
  }
  if (kept.size() % 2 == 1) kept.push_back(biquad_coefficients_t{});
  chain.pairs.assign(kept.size() / 2, section_pair_t{});
  double later_b0s = 1.0;
  // Walks from the last section back, so later_b0s holds the product of the b0s after section i:
  // with b0s 2 then 3, section 1 gets 1, section 0 gets 3, and the input gain is the preamp times
  // 6.
  for (size_t i = kept.size(); i-- > 0;) {
    put_section(chain.pairs[i / 2], static_cast<int>(i % 2), kept[i], later_b0s);
    later_b0s *= kept[i].b0;
  }
  chain.input_gain = chain.preamp_gain * later_b0s;
}

}  // namespace

std::optional<eq_chain_t> design_chain(const eq_settings_t& settings, double sample_rate_hz, std::string* error) {
  if (static_cast<int>(settings.filters.size()) > c_max_eq_filters) {
    if (error) *error = "more than " + std::to_string(c_max_eq_filters) + " filters";
    return std::nullopt;
  }
  eq_chain_t chain;
  chain.preamp_gain = std::pow(10.0, settings.preamp_db / 20.0);
  chain.sections.reserve(settings.filters.size());
  for (const eq_filter_t& filter : settings.filters) {
    const auto section = design_biquad(filter, sample_rate_hz, error);
    if (!section) return std::nullopt;
    chain.sections.push_back(*section);
  }
  pack_sections(chain);
  return chain;
}

void run_chain(const eq_chain_t* chain, section_pair_state_t* states, float* left, float* right, int frames) {
  if (chain == nullptr) return;
  if (!chain->pairs.empty()) {
    run_section_pairs(chain->pairs.data(), states, static_cast<int>(chain->pairs.size()), chain->input_gain, left,
                      right, frames);
  } else if (chain->input_gain != 1.0) {
    const auto gain = static_cast<float>(chain->input_gain);
    for (int n = 0; n < frames; ++n) left[n] *= gain, right[n] *= gain;
  }
}

void run_chain_reference(const eq_chain_t* chain, biquad_state_t* states, float* left, float* right, int frames) {
  if (chain == nullptr) return;
  if (chain->preamp_gain != 1.0) {
    const auto gain = static_cast<float>(chain->preamp_gain);
    for (int n = 0; n < frames; ++n) left[n] *= gain, right[n] *= gain;
  }
  for (size_t i = 0; i < chain->sections.size(); ++i) {
    biquad_process_reference(chain->sections[i], states[2 * i], left, frames);
    biquad_process_reference(chain->sections[i], states[2 * i + 1], right, frames);
    flush_tiny(states[2 * i]);
    flush_tiny(states[2 * i + 1]);
  }
}

}  // namespace headphone_eq
