/*
 * Implements loudness_meter_t. add tracks each ear's peak, passes each sample through a shelf and
 * then a high-pass biquad with separate state per ear, and sums the K-weighted energy of both ears
 * into 100 ms steps. integrated_lufs joins each four consecutive steps into an overlapping block,
 * then averages the blocks that pass an absolute gate and then a relative one.
 */
#include "loudness.h"

#include <cmath>
#include <limits>

namespace render_app {

namespace {
constexpr double c_pi = 3.14159265358979323846;
}

// Both ears share the coefficients, but z1 and z2 keep separate state per ear, so the channels do
// not mix.
double loudness_meter_t::biquad_t::run(double x, int ear) {
  const double y = b0 * x + z1[ear];
  z1[ear] = b1 * x - a1 * y + z2[ear];
  z2[ear] = b2 * x - a2 * y;
  return y;
}

// K-weighting for any rate: the two stages of BS.1770 derived from their analog prototypes.
loudness_meter_t::loudness_meter_t(double rate) : step_frames_(static_cast<size_t>(rate / 10)) {
  {
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    // k = tan(π·f0/rate) is the prewarped bilinear-transform term, so the same analog stage gives
    // coefficients for any rate.
    const double k = std::tan(c_pi * f0 / rate);
    const double vh = std::pow(10.0, gain_db / 20.0), vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
              2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(c_pi * f0 / rate);
    const double a0 = 1.0 + k / q + k * k;
    highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
}

void loudness_meter_t::add(const float* left, const float* right, size_t frames) {
  const float* ears[2] = {left, right};
  for (size_t n = 0; n < frames; ++n) {
    for (int e = 0; e < 2; ++e) {
      const float x = ears[e][n];
      peak_[e] = std::fmax(peak_[e], std::fabs(x));
      const double y = highpass_.run(shelf_.run(x, e), e);
      step_energy_ += y * y;
    }
    // A trailing partial step is never stored.
    if (++step_fill_ == step_frames_) {
      steps_.push_back(step_energy_);
      step_energy_ = 0;
      step_fill_ = 0;
    }
  }
}

double loudness_meter_t::integrated_lufs() const {
  std::vector<double> blocks;  // mean-square power of each 400 ms block
  for (size_t i = 3; i < steps_.size(); ++i) {
    // Block i joins steps i−3 to i. Dividing by 4·step_frames gives mean-square power per frame,
    // with both ears' energy summed. Ten steps give seven blocks; fewer than four give none, and
    // the result is −inf.
    blocks.push_back((steps_[i] + steps_[i - 1] + steps_[i - 2] + steps_[i - 3]) / (4.0 * step_frames_));
  }
  auto lufs = [](double power) { return -0.691 + 10.0 * std::log10(power); };
  auto gated_mean = [&](double threshold_lufs) {
    double sum = 0;
    size_t count = 0;
    for (double b : blocks) {
      // The b > 0 test keeps log10 away from zero.
      if (b > 0 && lufs(b) > threshold_lufs) sum += b, ++count;
    }
    return count ? sum / static_cast<double>(count) : 0.0;
  };
  const double absolute = gated_mean(-70.0);
  if (absolute <= 0) return -std::numeric_limits<double>::infinity();
  // The relative threshold is 10 LU below the loudness of the absolute-gated mean.
  const double relative = gated_mean(lufs(absolute) - 10.0);
  return relative > 0 ? lufs(relative) : -std::numeric_limits<double>::infinity();
}

double loudness_meter_t::peak_dbfs(int ear) const {
  // A stream that never left zero gives −inf.
  return peak_[ear] > 0 ? 20.0 * std::log10(peak_[ear]) : -std::numeric_limits<double>::infinity();
}

}  // namespace render_app
