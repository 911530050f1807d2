#include "headphone_eq/eq_chain.h"

#include <cmath>

namespace headphone_eq {

namespace {

// Below this a state value is inaudible; zeroing it keeps a decaying tail from reaching
// subnormal doubles, which are many times slower on most processors.
constexpr double c_state_floor = 1e-30;

void flush_tiny(biquad_state_t& state) {
  if (std::fabs(state.s1) < c_state_floor) state.s1 = 0.0;
  if (std::fabs(state.s2) < c_state_floor) state.s2 = 0.0;
}

}  // namespace

std::optional<eq_chain_t> design_chain(const eq_settings_t& settings, double sample_rate_hz, std::string* error) {
  if (static_cast<int>(settings.filters.size()) > c_max_eq_filters) {
    if (error) *error = "more than " + std::to_string(c_max_eq_filters) + " filters";
    return std::nullopt;
  }
  eq_chain_t chain;
  chain.preamp_gain = static_cast<float>(std::pow(10.0, settings.preamp_db / 20.0));
  chain.sections.reserve(settings.filters.size());
  for (const eq_filter_t& filter : settings.filters) {
    const auto section = design_biquad(filter, sample_rate_hz, error);
    if (!section) return std::nullopt;
    chain.sections.push_back(*section);
  }
  return chain;
}

void run_chain(const eq_chain_t* chain, biquad_state_t* states, float* left, float* right, int frames) {
  if (chain == nullptr) return;
  if (chain->preamp_gain != 1.0f) {
    for (int n = 0; n < frames; ++n) left[n] *= chain->preamp_gain, right[n] *= chain->preamp_gain;
  }
  for (size_t i = 0; i < chain->sections.size(); ++i) {
    biquad_process_reference(chain->sections[i], states[2 * i], left, frames);
    biquad_process_reference(chain->sections[i], states[2 * i + 1], right, frames);
    flush_tiny(states[2 * i]);
    flush_tiny(states[2 * i + 1]);
  }
}

}  // namespace headphone_eq
