// Compares a recording with a reference when the two are offset by an unknown delay (device
// cushions, graph latency): finds the lag that lines them up best and their correlation there.
#pragma once

#include <span>

namespace test_support {

struct aligned_match_t {
  int lag_frames = 0;        // recording[i + lag_frames] lines up with reference[i]
  double correlation = 0.0;  // normalised correlation at that lag, -1..1
};

// Searches lags 0..max_lag_frames (the recording is assumed to lag behind the reference) and
// correlates the overlap; both signals are mono (one ear each).
aligned_match_t best_aligned_match(std::span<const float> reference, std::span<const float> recording,
                                   int max_lag_frames);

// Normalised correlation of two equally long stretches; 0 when either is silent.
double normalised_correlation(std::span<const float> a, std::span<const float> b);

// Index of the first sample whose magnitude reaches threshold, or -1.
long first_onset(std::span<const float> signal, float threshold);

}  // namespace test_support
