// Second-order sections from the audio-EQ cookbook (R. Bristow-Johnson) and the plain kernel that
// runs them: transposed direct form II with double state, so that low, narrow filters at high
// rates keep their shape and noise floor on a float signal.
#pragma once

#include <complex>
#include <optional>
#include <string>

#include "headphone_eq/eq_settings.h"

namespace headphone_eq {

/// Normalised so that a0 = 1.
struct biquad_coefficients_t {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0;
  double a1 = 0.0, a2 = 0.0;
};

struct biquad_state_t {
  double s1 = 0.0, s2 = 0.0;
};

/// Any thread: the cookbook's peaking or shelving filter (shelves take the file's Q as their Q)
/// at `sample_rate_hz`; empty with `error` set (naming the file line) when the corner frequency
/// is not below half the rate.
std::optional<biquad_coefficients_t> design_biquad(const eq_filter_t& filter, double sample_rate_hz,
                                                   std::string* error);

/// Any thread: the section's complex response at `frequency_hz`.
std::complex<double> biquad_response(const biquad_coefficients_t& c, double frequency_hz, double sample_rate_hz);

/// Audio thread: the reference kernel; filters `samples` in place.
void biquad_process_reference(const biquad_coefficients_t& c, biquad_state_t& state, float* samples, int frames);

}  // namespace headphone_eq
