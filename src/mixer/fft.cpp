#include "mixer/fft.h"

#include <fftw3.h>

#include <map>
#include <stdexcept>
#include <mutex>

namespace mixer {

void fftw_deleter_t::operator()(float* p) const { fftwf_free(p); }

aligned_floats_t::aligned_floats_t(size_t count)
    : data_(static_cast<float*>(fftwf_malloc(sizeof(float) * (count > 0 ? count : 1)))), size_(count) {
  if (!data_) throw std::bad_alloc();
  for (size_t i = 0; i < count; ++i) data_[i] = 0.0f;
}

namespace {
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

const real_fft_t& real_fft_t::for_size(int n) {
  static std::map<int, std::unique_ptr<real_fft_t>> plans;
  std::lock_guard lock(planner_mutex());
  auto& slot = plans[n];
  if (!slot) {
    auto fft = std::make_unique<real_fft_t>();
    fft->n_ = n;
    // Interleaved transforms with measured plans are the fast ones; the spectra are split
    // (de-interleaved) around them, which the multiply-accumulate loops want anyway. Every
    // array comes from fftwf_malloc at 64-byte offsets, so the plans run on any of them.
    aligned_floats_t time(static_cast<size_t>(n)), spectrum(static_cast<size_t>(n + 2));
    auto* complex = reinterpret_cast<fftwf_complex*>(spectrum.data());
    fft->forward_plan_ = fftwf_plan_dft_r2c_1d(n, time.data(), complex, FFTW_ESTIMATE);
    fft->inverse_plan_ = fftwf_plan_dft_c2r_1d(n, complex, time.data(), FFTW_ESTIMATE);
    if (!fft->forward_plan_ || !fft->inverse_plan_) throw std::runtime_error("FFTW cannot plan a real transform");
    slot = std::move(fft);
  }
  return *slot;
}

void real_fft_t::forward(const float* in, float* re, float* im, float* scratch) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_plan_), const_cast<float*>(in),
                        reinterpret_cast<fftwf_complex*>(scratch));
  const int bins = n_ / 2 + 1;
  for (int i = 0; i < bins; ++i) {
    re[i] = scratch[2 * i];
    im[i] = scratch[2 * i + 1];
  }
}

void real_fft_t::inverse(const float* re, const float* im, float* out, float* scratch) const {
  const int bins = n_ / 2 + 1;
  for (int i = 0; i < bins; ++i) {
    scratch[2 * i] = re[i];
    scratch[2 * i + 1] = im[i];
  }
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_plan_), reinterpret_cast<fftwf_complex*>(scratch), out);
}

// The hot loop of the convolver: one pass over the input spectrum feeds both ears.
__attribute__((target_clones("arch=haswell", "default"))) void complex_mac2(
    float* __restrict acc_l_re, float* __restrict acc_l_im, float* __restrict acc_r_re, float* __restrict acc_r_im,
    const float* __restrict x_re, const float* __restrict x_im, const float* __restrict hl_re,
    const float* __restrict hl_im, const float* __restrict hr_re, const float* __restrict hr_im, int n) {
#pragma GCC ivdep
  for (int i = 0; i < n; ++i) {
    const float xr = x_re[i];
    const float xi = x_im[i];
    acc_l_re[i] += xr * hl_re[i] - xi * hl_im[i];
    acc_l_im[i] += xr * hl_im[i] + xi * hl_re[i];
    acc_r_re[i] += xr * hr_re[i] - xi * hr_im[i];
    acc_r_im[i] += xr * hr_im[i] + xi * hr_re[i];
  }
}

}  // namespace mixer
