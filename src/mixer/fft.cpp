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

namespace {
// The shared plans live until the process ends; then FFTW's planner memory goes too.
struct plan_cache_t {
  std::map<int, std::unique_ptr<real_fft_t>> plans;
  ~plan_cache_t() {
    plans.clear();
    fftwf_cleanup();
  }
};
}  // namespace

real_fft_t::~real_fft_t() {
  if (forward_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  if (inverse_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
}

const real_fft_t& real_fft_t::for_size(int n) {
  std::mutex& mutex = planner_mutex();  // constructed first, so it outlives the cache
  static plan_cache_t cache;
  std::lock_guard lock(mutex);
  auto& slot = cache.plans[n];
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

batch_fft_t::batch_fft_t(int n, int count, int in_distance) : n_(n), count_(count) {
  std::lock_guard lock(planner_mutex());
  aligned_floats_t in(static_cast<size_t>(in_distance) * count), out(scratch_size());
  int size = n;
  plan_ = fftwf_plan_many_dft_r2c(1, &size, count, in.data(), nullptr, 1, in_distance,
                                  reinterpret_cast<fftwf_complex*>(out.data()), nullptr, 1, n / 2 + 1, FFTW_ESTIMATE);
  if (!plan_) throw std::runtime_error("FFTW cannot plan a batch of real transforms");
}

batch_fft_t::~batch_fft_t() {
  if (plan_) {
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  }
}

batch_fft_t& batch_fft_t::operator=(batch_fft_t&& other) noexcept {
  if (this != &other) {
    if (plan_) {
      std::lock_guard lock(planner_mutex());
      fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    }
    n_ = other.n_, count_ = other.count_, plan_ = other.plan_;
    other.plan_ = nullptr;
  }
  return *this;
}

void batch_fft_t::forward(const float* in, float* const* re, float* const* im, float* scratch) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(scratch));
  const int bins = n_ / 2 + 1;
  for (int c = 0; c < count_; ++c) {
    const float* spectrum = scratch + static_cast<size_t>(c) * (n_ + 2);
    float* r = re[c];
    float* i = im[c];
    for (int b = 0; b < bins; ++b) {
      r[b] = spectrum[2 * b];
      i[b] = spectrum[2 * b + 1];
    }
  }
}

// The hot loop of the convolver: one pass over the input spectrum feeds both ears.
// The x86-64-v3 clone (AVX2 + FMA) is picked by feature test on any such CPU; a clone for
// "arch=haswell" was only picked on Intel Haswell-family models (a model test), so AMD and
// newer Intel CPUs ran the SSE baseline.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void complex_mac2(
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

// Kept plain (no vectorisation hints, no clones): what the tests hold complex_mac2 to.
void complex_mac2_reference(float* acc_l_re, float* acc_l_im, float* acc_r_re, float* acc_r_im, const float* x_re,
                            const float* x_im, const float* hl_re, const float* hl_im, const float* hr_re,
                            const float* hr_im, int n) {
  for (int i = 0; i < n; ++i) {
    const double xr = x_re[i], xi = x_im[i];
    acc_l_re[i] = static_cast<float>(acc_l_re[i] + (xr * hl_re[i] - xi * hl_im[i]));
    acc_l_im[i] = static_cast<float>(acc_l_im[i] + (xr * hl_im[i] + xi * hl_re[i]));
    acc_r_re[i] = static_cast<float>(acc_r_re[i] + (xr * hr_re[i] - xi * hr_im[i]));
    acc_r_im[i] = static_cast<float>(acc_r_im[i] + (xr * hr_im[i] + xi * hr_re[i]));
  }
}

}  // namespace mixer
