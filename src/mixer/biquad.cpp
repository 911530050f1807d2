#include "mixer/biquad.h"
#include "foundation/target_clones.h"

#include <cmath>

namespace mixer {

biquad_coefficients_t biquad_coefficients_t::low_pass(double cutoff_hz, double sample_rate, double q) {
  const double w0 = 2.0 * 3.14159265358979323846 * cutoff_hz / sample_rate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  biquad_coefficients_t c;
  c.b0 = (1.0 - std::cos(w0)) / 2.0 / a0;
  c.b1 = (1.0 - std::cos(w0)) / a0;
  c.b2 = c.b0;
  c.a1 = -2.0 * std::cos(w0) / a0;
  c.a2 = (1.0 - alpha) / a0;
  return c;
}

namespace {
// One sample of the section from state (z0, z1): returns y and advances the state.
double step(const biquad_coefficients_t& c, double x, double& z0, double& z1) {
  const double y = c.b0 * x + z0;
  z0 = c.b1 * x - c.a1 * y + z1;
  z1 = c.b2 * x - c.a2 * y;
  return y;
}
}  // namespace

void block_biquad_t::set(const biquad_coefficients_t& c) {
  c_ = c;
  reset();
  // Each column comes from running the section for one step's worth of samples with a unit
  // input (or a unit state) and nothing else: the system is linear, so a step is their sum.
  for (int j = 0; j < c_step; ++j) {
    double z0 = 0, z1 = 0;
    for (int k = 0; k < c_step; ++k) taps_[j][k] = static_cast<float>(step(c, k == j ? 1.0 : 0.0, z0, z1));
    into_state_[j][0] = static_cast<float>(z0);
    into_state_[j][1] = static_cast<float>(z1);
  }
  for (int s = 0; s < 2; ++s) {
    double z0 = s == 0 ? 1.0 : 0.0, z1 = s == 1 ? 1.0 : 0.0;
    v8sf& out = s == 0 ? from_z0_ : from_z1_;
    for (int k = 0; k < c_step; ++k) out[k] = static_cast<float>(step(c, 0.0, z0, z1));
    jump_[0][s] = z0;
    jump_[1][s] = z1;
  }
}

// The audio thread's loop. The eight outputs and the input's share of the next state do not
// depend on the state, so they overlap with the previous step; the state's own jump is two
// multiply-adds per step. The state and its jump stay in double precision: with poles near
// the unit circle (a low-pass far below the sample rate) that keeps the output within about
// 1e-6 of the exact recursion, where a float recursion drifts by 1e-4 and more.
TAVLIN_CLONES_X86_64_V3 void block_biquad_t::process(float* x, int frames) {
  double z0 = z0_, z1 = z1_;
  int n = 0;
  for (; n + c_step <= frames; n += c_step) {
    // Two partial sums each, so that the multiply-adds form two short chains, not one long one.
    v8sf y_even{}, y_odd{};
    v4sf into_even{}, into_odd{};
#pragma GCC unroll 4
    for (int j = 0; j < c_step; j += 2) {
      y_even += taps_[j] * x[n + j];
      y_odd += taps_[j + 1] * x[n + j + 1];
      into_even += into_state_[j] * x[n + j];
      into_odd += into_state_[j + 1] * x[n + j + 1];
    }
    const v8sf y = (y_even + y_odd) + from_z0_ * static_cast<float>(z0) + from_z1_ * static_cast<float>(z1);
    const v4sf into = into_even + into_odd;
    __builtin_memcpy(x + n, &y, sizeof y);
    const double next0 = jump_[0][0] * z0 + jump_[0][1] * z1 + into[0];
    z1 = jump_[1][0] * z0 + jump_[1][1] * z1 + into[1];
    z0 = next0;
  }
  double state[2] = {z0, z1};
  process_reference(c_, state, x + n, frames - n);
  z0_ = state[0];
  z1_ = state[1];
}

void block_biquad_t::process_reference(const biquad_coefficients_t& c, double state[2], float* x, int frames) {
  for (int n = 0; n < frames; ++n) x[n] = static_cast<float>(step(c, x[n], state[0], state[1]));
}

}  // namespace mixer
