/*
 * Cookbook sections for one filter line: design_biquad checks Q and the corner frequency, derives
 * w0, amplitude and alpha, picks the formula by type and divides by a0; the response and the
 * kernel take those normalised coefficients.
 */
#include "headphone_eq/biquad.h"

#include <cmath>
#include <numbers>
#include <sstream>

namespace headphone_eq {

namespace {

struct raw_coefficients_t {
  double b0, b1, b2, a0, a1, a2;
};

// b1 equals a1, so amplitude enters only through alpha; at Fc the gain comes out as amplitude
// squared, that is gain_db.
raw_coefficients_t peaking(double amplitude, double cos_w0, double alpha) {
  return {1 + alpha * amplitude, -2 * cos_w0, 1 - alpha * amplitude,
          1 + alpha / amplitude, -2 * cos_w0, 1 - alpha / amplitude};
}

raw_coefficients_t low_shelf(double amplitude, double cos_w0, double alpha) {
  const double a = amplitude, two_sqrt_a_alpha = 2 * std::sqrt(a) * alpha;
  return {a * ((a + 1) - (a - 1) * cos_w0 + two_sqrt_a_alpha), 2 * a * ((a - 1) - (a + 1) * cos_w0),
          a * ((a + 1) - (a - 1) * cos_w0 - two_sqrt_a_alpha), (a + 1) + (a - 1) * cos_w0 + two_sqrt_a_alpha,
          -2 * ((a - 1) + (a + 1) * cos_w0),                     (a + 1) + (a - 1) * cos_w0 - two_sqrt_a_alpha};
}

raw_coefficients_t high_shelf(double amplitude, double cos_w0, double alpha) {
  const double a = amplitude, two_sqrt_a_alpha = 2 * std::sqrt(a) * alpha;
  return {a * ((a + 1) + (a - 1) * cos_w0 + two_sqrt_a_alpha), -2 * a * ((a - 1) + (a + 1) * cos_w0),
          a * ((a + 1) + (a - 1) * cos_w0 - two_sqrt_a_alpha), (a + 1) - (a - 1) * cos_w0 + two_sqrt_a_alpha,
          2 * ((a - 1) - (a + 1) * cos_w0),                      (a + 1) - (a - 1) * cos_w0 - two_sqrt_a_alpha};
}

// Names the file line in error texts, or "a filter" when line is 0 or below.
std::string where(const eq_filter_t& filter) {
  return filter.line > 0 ? "line " + std::to_string(filter.line) : std::string("a filter");
}

}  // namespace

std::optional<biquad_coefficients_t> design_biquad(const eq_filter_t& filter, double sample_rate_hz,
                                                   std::string* error) {
  // Written as !(q > 0) so that a NaN Q fails too.
  if (!(filter.q > 0)) {
    if (error) *error = where(filter) + ": Q must be above 0";
    return std::nullopt;
  }
  const double nyquist_hz = sample_rate_hz / 2;
  if (!(filter.frequency_hz > 0 && filter.frequency_hz < nyquist_hz)) {
    std::ostringstream why;
    why << where(filter) << ": Fc " << filter.frequency_hz << " Hz is not between 0 and " << nyquist_hz
        << " Hz (half the sample rate of " << sample_rate_hz << " Hz)";
    if (error) *error = why.str();
    return std::nullopt;
  }
  const double w0 = 2 * std::numbers::pi * filter.frequency_hz / sample_rate_hz;
  // Amplitude is the square root of the linear gain: 6 dB gives 10^(6/40) ≈ 1.41.
  const double amplitude = std::pow(10.0, filter.gain_db / 40.0);
  // Example: Fc 1000 Hz at 48000 Hz gives w0 ≈ 0.131 and, with Q 0.707, alpha ≈ 0.092.
  const double cos_w0 = std::cos(w0), alpha = std::sin(w0) / (2 * filter.q);
  raw_coefficients_t raw{};
  switch (filter.type) {
    case eq_filter_type_t::peaking: raw = peaking(amplitude, cos_w0, alpha); break;
    case eq_filter_type_t::low_shelf: raw = low_shelf(amplitude, cos_w0, alpha); break;
    case eq_filter_type_t::high_shelf: raw = high_shelf(amplitude, cos_w0, alpha); break;
  }
  return biquad_coefficients_t{raw.b0 / raw.a0, raw.b1 / raw.a0, raw.b2 / raw.a0, raw.a1 / raw.a0, raw.a2 / raw.a0};
}

std::complex<double> biquad_response(const biquad_coefficients_t& c, double frequency_hz, double sample_rate_hz) {
  // z^-1 on the unit circle at the given frequency; numerator and denominator are evaluated by
  // Horner's rule.
  const std::complex<double> z_inv = std::polar(1.0, -2 * std::numbers::pi * frequency_hz / sample_rate_hz);
  return (c.b0 + z_inv * (c.b1 + z_inv * c.b2)) / (1.0 + z_inv * (c.a1 + z_inv * c.a2));
}

void biquad_process_reference(const biquad_coefficients_t& c, biquad_state_t& state, float* samples, int frames) {
  double s1 = state.s1, s2 = state.s2;
  for (int n = 0; n < frames; ++n) {
    const double x = samples[n];
    // Transposed direct form II: the output needs only the new sample and s1, and each state folds
    // in its share for the next two samples.
    const double y = c.b0 * x + s1;
    s1 = c.b1 * x - c.a1 * y + s2;
    s2 = c.b2 * x - c.a2 * y;
    samples[n] = static_cast<float>(y);
  }
  // State stays in double between blocks; only the output is rounded to float.
  state.s1 = s1, state.s2 = s2;
}

}  // namespace headphone_eq
