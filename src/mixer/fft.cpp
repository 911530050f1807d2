#include "mixer/fft.h"

#include <fftw3.h>

#include <map>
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
    aligned_floats_t in(static_cast<size_t>(n)), re(aligned_stride(n / 2 + 1)), im(re.size());
    fftw_iodim dim{n, 1, 1};
    // FFTW_ESTIMATE: measured plans may depend on where the real and imaginary arrays lie
    // relative to each other, and ours (delay lines, filters) lie anywhere.
    const unsigned flags = FFTW_ESTIMATE;
    fft->forward_plan_ = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, in.data(), re.data(), im.data(), flags);
    fft->inverse_plan_ = fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, re.data(), im.data(), in.data(), flags);
    if (!fft->forward_plan_ || !fft->inverse_plan_) throw std::runtime_error("FFTW cannot plan a real transform");
    slot = std::move(fft);
  }
  return *slot;
}

void real_fft_t::forward(const float* in, float* re, float* im) const {
  fftwf_execute_split_dft_r2c(static_cast<fftwf_plan>(forward_plan_), const_cast<float*>(in), re, im);
}

void real_fft_t::inverse(float* re, float* im, float* out) const {
  fftwf_execute_split_dft_c2r(static_cast<fftwf_plan>(inverse_plan_), re, im, out);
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
