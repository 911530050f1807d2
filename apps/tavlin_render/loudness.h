// Peak and integrated loudness (ITU-R BS.1770-4: K-weighting, 400 ms blocks with 75 % overlap,
// absolute gate −70 LUFS, relative gate −10 LU) of a stereo stream, fed block by block.
#pragma once

#include <cstddef>
#include <vector>

namespace render_app {

class loudness_meter_t {
 public:
  explicit loudness_meter_t(double sample_rate);
  void add(const float* left, const float* right, size_t frames);
  /// Integrated loudness in LUFS; −inf when everything was gated away.
  double integrated_lufs() const;
  double peak_dbfs(int ear) const;

 private:
  struct biquad_t {
    double b0, b1, b2, a1, a2;
    double z1[2] = {0, 0}, z2[2] = {0, 0};
    double run(double x, int ear);
  };
  biquad_t shelf_, highpass_;
  size_t step_frames_;            // 100 ms
  double step_energy_ = 0;        // K-weighted energy summed over both ears in this step
  size_t step_fill_ = 0;
  std::vector<double> steps_;     // energy per 100 ms step
  float peak_[2] = {0, 0};
};

}  // namespace render_app
