/*
 * Correlates float sample spans, tries each lag to line a recording up with a reference, and finds
 * the first sample loud enough to count as an onset.
 */
#include "support/signal_match.h"

#include <algorithm>
#include <cmath>

namespace test_support {

double normalised_correlation(std::span<const float> a, std::span<const float> b) {
  // Only the common prefix counts; the longer span's tail is ignored.
  const size_t n = std::min(a.size(), b.size());
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  // Either side silent or empty gives 0 and avoids dividing by zero.
  if (aa <= 0.0 || bb <= 0.0) return 0.0;
  return ab / std::sqrt(aa * bb);
}

aligned_match_t best_aligned_match(std::span<const float> reference, std::span<const float> recording,
                                   int max_lag_frames) {
  aligned_match_t best;
  // Below the lowest real correlation (-1), so the first lag tried always wins.
  best.correlation = -2.0;
  for (int lag = 0; lag <= max_lag_frames && size_t(lag) < recording.size(); ++lag) {
    const auto shifted = recording.subspan(size_t(lag));
    const double c = normalised_correlation(reference, shifted);
    if (c > best.correlation) best = {lag, c};
  }
  // No lag was tried (empty recording or negative max lag), so lag 0 and correlation 0 are
  // returned.
  if (best.correlation < -1.0) best = {};
  return best;
}

long first_onset(std::span<const float> signal, float threshold) {
  for (size_t i = 0; i < signal.size(); ++i) {
    // Example: {0.01, -0.3, 0.5} with threshold 0.25 gives 1.
    if (std::fabs(signal[i]) >= threshold) return long(i);
  }
  return -1;
}

}  // namespace test_support
