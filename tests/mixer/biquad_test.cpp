#include "mixer/biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// The eight-at-a-time section against the plain double-precision recursion, carried across
// calls of every length (steps, leftovers and calls shorter than a step), for the LFE's
// low-pass and a sharp resonant one whose poles sit close to the unit circle.
TEST(block_biquad, matches_the_plain_recursion_across_calls) {
  const std::vector<mixer::biquad_coefficients_t> filters = {
      mixer::biquad_coefficients_t::low_pass(120, 48000, 0.70710678),
      mixer::biquad_coefficients_t::low_pass(30, 44100, 8.0),
      mixer::biquad_coefficients_t::low_pass(15000, 96000, 0.5),
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> input(20000);
  for (auto& v : input) v = dist(rng);
  const int calls[] = {1, 7, 8, 9, 13, 64, 512, 3, 16, 100};
  for (const auto& c : filters) {
    mixer::block_biquad_t filter;
    filter.set(c);
    std::vector<float> fast = input, plain = input;
    double state[2] = {0, 0};
    mixer::block_biquad_t::process_reference(c, state, plain.data(), static_cast<int>(plain.size()));
    size_t pos = 0;
    for (int i = 0; pos < fast.size(); ++i) {
      const int n = std::min<int>(calls[i % std::size(calls)], static_cast<int>(fast.size() - pos));
      filter.process(fast.data() + pos, n);
      pos += static_cast<size_t>(n);
    }
    float peak = 0;
    for (float v : plain) peak = std::max(peak, std::fabs(v));
    for (size_t n = 0; n < fast.size(); ++n) ASSERT_NEAR(fast[n], plain[n], 1e-5f * peak) << "sample " << n;
  }
}

}  // namespace
