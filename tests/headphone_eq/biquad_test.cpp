// The designed sections against the cookbook's analog prototypes, and the kernel against the
// designed response.
#include "headphone_eq/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using headphone_eq::eq_filter_t;
using headphone_eq::eq_filter_type_t;

constexpr double c_rate_hz = 48000;

double to_db(double magnitude) { return 20 * std::log10(magnitude); }

// The cookbook's analog H(s), s normalised to the corner frequency.
std::complex<double> analog_prototype(const eq_filter_t& f, std::complex<double> s) {
  const double a = std::pow(10.0, f.gain_db / 40), q = f.q, sqrt_a = std::sqrt(a);
  switch (f.type) {
    case eq_filter_type_t::peaking: return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
    case eq_filter_type_t::low_shelf: return a * (s * s + (sqrt_a / q) * s + a) / (a * s * s + (sqrt_a / q) * s + 1.0);
    case eq_filter_type_t::high_shelf: return a * (a * s * s + (sqrt_a / q) * s + 1.0) / (s * s + (sqrt_a / q) * s + a);
  }
  return 1.0;
}

// The bilinear transform, prewarped at the corner, maps digital frequency f to this analog one.
double warped(double frequency_hz, double corner_hz) {
  return std::tan(std::numbers::pi * frequency_hz / c_rate_hz) / std::tan(std::numbers::pi * corner_hz / c_rate_hz);
}

const std::vector<eq_filter_t> c_filters{
    {eq_filter_type_t::peaking, 105, 4.8, 0.7, 0},   {eq_filter_type_t::peaking, 3000, -9, 4, 0},
    {eq_filter_type_t::low_shelf, 105, 5.5, 0.71, 0}, {eq_filter_type_t::low_shelf, 20, -3, 0.5, 0},
    {eq_filter_type_t::high_shelf, 10000, -2.1, 0.7, 0}, {eq_filter_type_t::high_shelf, 2500, 12, 1.5, 0},
};

TEST(biquad, magnitude_follows_the_analog_prototype) {
  for (const eq_filter_t& f : c_filters) {
    const auto c = headphone_eq::design_biquad(f, c_rate_hz, nullptr);
    ASSERT_TRUE(c);
    for (double hz : {10.0, 50.0, f.frequency_hz, 440.0, 1000.0, 5000.0, 15000.0, 23000.0}) {
      const double digital_db = to_db(std::abs(headphone_eq::biquad_response(*c, hz, c_rate_hz)));
      const double analog_db = to_db(std::abs(analog_prototype(f, {0.0, warped(hz, f.frequency_hz)})));
      EXPECT_NEAR(digital_db, analog_db, 1e-6) << "type " << int(f.type) << " Fc " << f.frequency_hz << " at " << hz;
    }
  }
}

struct landmark_t {
  eq_filter_t filter;
  double frequency_hz;
  double expected_db;
  double tolerance_db;
};

TEST(biquad, reaches_its_gain_where_the_cookbook_says) {
  const std::vector<landmark_t> landmarks{
      {{eq_filter_type_t::peaking, 1000, 6, 1, 0}, 1000, 6, 1e-9},          // the full gain at Fc
      {{eq_filter_type_t::peaking, 1000, -12, 8, 0}, 1000, -12, 1e-9},
      {{eq_filter_type_t::peaking, 1000, 6, 1, 0}, 20000, 0, 0.05},         // flat far away
      {{eq_filter_type_t::low_shelf, 200, 8, 0.7, 0}, 0, 8, 1e-9},          // DC: the whole shelf
      {{eq_filter_type_t::low_shelf, 200, 8, 0.7, 0}, 15, 8, 0.05},
      {{eq_filter_type_t::low_shelf, 200, 8, 0.7, 0}, 24000, 0, 1e-9},
      {{eq_filter_type_t::low_shelf, 200, 8, 0.7, 0}, 200, 4, 1e-9},        // half the gain at Fc
      {{eq_filter_type_t::high_shelf, 5000, -6, 0.7, 0}, 24000, -6, 1e-9},  // Nyquist: the whole shelf
      {{eq_filter_type_t::high_shelf, 5000, -6, 0.7, 0}, 0, 0, 1e-9},
      {{eq_filter_type_t::high_shelf, 5000, -6, 0.7, 0}, 5000, -3, 1e-9},
  };
  for (const landmark_t& l : landmarks) {
    const auto c = headphone_eq::design_biquad(l.filter, c_rate_hz, nullptr);
    ASSERT_TRUE(c);
    EXPECT_NEAR(to_db(std::abs(headphone_eq::biquad_response(*c, l.frequency_hz, c_rate_hz))), l.expected_db,
                l.tolerance_db)
        << "type " << int(l.filter.type) << " Fc " << l.filter.frequency_hz << " at " << l.frequency_hz << " Hz";
  }
}

TEST(biquad, corner_at_or_above_half_the_rate_is_refused_naming_the_line) {
  std::string error;
  EXPECT_FALSE(headphone_eq::design_biquad({eq_filter_type_t::peaking, 24000, 3, 1, 7}, c_rate_hz, &error));
  EXPECT_EQ(error, "line 7: Fc 24000 Hz is not between 0 and 24000 Hz (half the sample rate of 48000 Hz)");
  EXPECT_TRUE(headphone_eq::design_biquad({eq_filter_type_t::peaking, 23999, 3, 1, 7}, c_rate_hz, &error));
}

// The kernel, run on a sine until it settles, scales it by the designed magnitude.
TEST(biquad, reference_kernel_gives_the_designed_response) {
  for (const eq_filter_t& f : c_filters) {
    const auto c = headphone_eq::design_biquad(f, c_rate_hz, nullptr);
    ASSERT_TRUE(c);
    for (double hz : {100.0, 1000.0, 8000.0}) {
      std::vector<float> x(static_cast<size_t>(c_rate_hz));  // a second: long enough for Q 4 at 3 kHz and a 20 Hz shelf
      for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * n / c_rate_hz));
      headphone_eq::biquad_state_t state;
      headphone_eq::biquad_process_reference(*c, state, x.data(), static_cast<int>(x.size()));
      // Whole periods in the second half: its RMS times sqrt(2) is the amplitude.
      double energy = 0;
      for (size_t n = x.size() / 2; n < x.size(); ++n) energy += static_cast<double>(x[n]) * x[n];
      const double amplitude = std::sqrt(2 * energy / static_cast<double>(x.size() / 2));
      const double expected = 0.5 * std::abs(headphone_eq::biquad_response(*c, hz, c_rate_hz));
      EXPECT_NEAR(amplitude, expected, expected * 2e-3) << "type " << int(f.type) << " Fc " << f.frequency_hz << " at " << hz;
    }
  }
}

}  // namespace
