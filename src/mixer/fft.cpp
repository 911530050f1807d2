#include "mixer/fft.h"
#include "foundation/target_clones.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>


namespace mixer {

void fftw_deleter_t::operator()(float* p) const { fftwf_free(p); }

aligned_floats_t::aligned_floats_t(size_t count)
    : data_(static_cast<float*>(fftwf_malloc(sizeof(float) * (count > 0 ? count : 1)))), size_(count) {
  if (!data_) throw std::bad_alloc();
  for (size_t i = 0; i < count; ++i) data_[i] = 0.0f;
}

namespace {
// Planning takes this mutex, which serialises it within this copy of the code. A process
// can hold several copies over the one FFTW (a host's own renderer and its plug-ins' bundles,
// each with its own mutex), so FFTW's own planner lock is switched on as well, once, before
// the first plan.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  static std::once_flag thread_safe;
  std::call_once(thread_safe, [] { fftwf_make_planner_thread_safe(); });
  return mutex;
}

// A real transform of n samples runs as a complex transform of n/2 points on the samples
// read as interleaved pairs (even + i·odd), followed (forward) or preceded (inverse) by one
// split pass. FFTW picks SIMD codelets for complex transforms but scalar ones for real
// transforms, so this is two to four times faster than an r2c/c2r plan. The plans are
// estimated (FFTW_ESTIMATE), not measured: a measured plan is whichever algorithm timed
// fastest in that process, so two renderers of the same input (the plug-in and the offline
// renderer, or two runs of either) differed in the last bits of every sample. Estimated
// plans are the same in every process on a machine, and no wisdom is read or kept (FFTW
// would prefer measured wisdom over an estimate).

// cos and −sin of 2πk/n for k = 0 … n/2, exact at both ends.
void make_twiddles(int n, std::vector<float>& wr, std::vector<float>& wi) {
  const int m = n / 2;
  wr.assign(static_cast<size_t>(m + 1), 0.0f);
  wi.assign(static_cast<size_t>(m + 1), 0.0f);
  for (int k = 0; k <= m; ++k) {
    const double a = 2.0 * 3.14159265358979323846 * k / n;
    wr[static_cast<size_t>(k)] = static_cast<float>(std::cos(a));
    wi[static_cast<size_t>(k)] = static_cast<float>(-std::sin(a));
  }
  wr[0] = 1.0f;
  wr[static_cast<size_t>(m)] = -1.0f;
  wi[0] = wi[static_cast<size_t>(m)] = 0.0f;
}

// z: the m-point spectrum Z of even + i·odd samples (interleaved). Writes the n-point real
// spectrum X[k] = E[k] + W^k·O[k] for k = 0 … m into re/im, where E and O (the spectra of the
// even and odd samples) are the conjugate-symmetric and -antisymmetric parts of Z. Z is first
// split into re/im, then bins k and m − k are combined in place as a pair (they read the same
// two values), so every loop runs forward or backward over contiguous floats and vectorises.
TAVLIN_CLONES_X86_64_V3 void split_forward(
    const float* __restrict z, int m, const float* __restrict wr, const float* __restrict wi, float* __restrict re,
    float* __restrict im) {
  for (int k = 0; k < m; ++k) {
    re[k] = z[2 * k];
    im[k] = z[2 * k + 1];
  }
  const float z0r = re[0], z0i = im[0];
  re[0] = z0r + z0i;
  im[0] = 0.0f;
  re[m] = z0r - z0i;
  im[m] = 0.0f;
  const int h = m / 2;
  for (int k = 1; k < h; ++k) {
    const int j = m - k;
    const float ar = re[k], ai = im[k], br = re[j], bi = im[j];
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
    const float orr = 0.5f * (ai + bi), oi = -0.5f * (ar - br);
    re[k] = er + wr[k] * orr - wi[k] * oi;
    im[k] = ei + wr[k] * oi + wi[k] * orr;
    // Bin j sees a and b swapped: the same E conjugated, O negated and conjugated.
    re[j] = er + wr[j] * orr + wi[j] * oi;
    im[j] = -ei - wr[j] * oi + wi[j] * orr;
  }
  if (h > 0) im[h] = -im[h];  // W^h = −i: X[h] = conj(Z[h])
}

// The inverse of split_forward, times 2 (so that the m-point inverse yields n·x like an
// unnormalised c2r): Z'[k] = (X[k] + X*[m−k]) + i·(X[k] − X*[m−k])·W^−k. The imaginary
// parts of X[0] and X[m] are ignored, as a c2r transform does.
TAVLIN_CLONES_X86_64_V3 void split_inverse(
    const float* __restrict re, const float* __restrict im, int m, const float* __restrict wr,
    const float* __restrict wi, float* __restrict z) {
  z[0] = re[0] + re[m];
  z[1] = re[0] - re[m];
  for (int k = 1; k < m; ++k) {
    const float ar = re[k], ai = im[k];
    const float br = re[m - k], bi = im[m - k];
    const float sr = ar + br, si = ai - bi;
    const float dr = ar - br, di = ai + bi;
    const float tr = dr * wr[k] + di * wi[k];
    const float ti = di * wr[k] - dr * wi[k];
    z[2 * k] = sr - ti;
    z[2 * k + 1] = si + tr;
  }
}

// The shared plans live until the process ends. FFTW's own planner memory is left to the
// process's end (no fftwf_cleanup): a host can hold two copies of this code (its own and a
// plug-in's) over one FFTW, and a cleanup by the copy that exits first would leave the other
// copy's plans dangling.
struct plan_cache_t {
  std::map<int, std::unique_ptr<real_fft_t>> plans;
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
    // Complex half-size plans (see make_twiddles); every array comes from fftwf_malloc at
    // 64-byte offsets, so the plans run on any of them.
    const int m = n / 2;
    aligned_floats_t time(static_cast<size_t>(n)), spectrum(static_cast<size_t>(n + 2));
    auto* t = reinterpret_cast<fftwf_complex*>(time.data());
    auto* z = reinterpret_cast<fftwf_complex*>(spectrum.data());
    fft->forward_plan_ = fftwf_plan_dft_1d(m, t, z, FFTW_FORWARD, FFTW_ESTIMATE);
    fft->inverse_plan_ = fftwf_plan_dft_1d(m, z, t, FFTW_BACKWARD, FFTW_ESTIMATE);
    make_twiddles(n, fft->wr_, fft->wi_);
    if (!fft->forward_plan_ || !fft->inverse_plan_) throw std::runtime_error("FFTW cannot plan a real transform");
    slot = std::move(fft);
  }
  return *slot;
}

void real_fft_t::forward(const float* in, float* re, float* im, float* scratch) const {
  // Out of place: FFTW leaves the input of a complex out-of-place transform intact.
  fftwf_execute_dft(static_cast<fftwf_plan>(forward_plan_), reinterpret_cast<fftwf_complex*>(const_cast<float*>(in)),
                    reinterpret_cast<fftwf_complex*>(scratch));
  split_forward(scratch, n_ / 2, wr_.data(), wi_.data(), re, im);
}

void real_fft_t::inverse(const float* re, const float* im, float* out, float* scratch) const {
  split_inverse(re, im, n_ / 2, wr_.data(), wi_.data(), scratch);
  fftwf_execute_dft(static_cast<fftwf_plan>(inverse_plan_), reinterpret_cast<fftwf_complex*>(scratch),
                    reinterpret_cast<fftwf_complex*>(out));
}

batch_fft_t::batch_fft_t(int n, int count, int in_distance) : n_(n), count_(count) {
  make_twiddles(n, wr_, wi_);
  std::lock_guard lock(planner_mutex());
  aligned_floats_t in(static_cast<size_t>(in_distance) * count), out(scratch_size());
  int m = n / 2;
  // Half-size complex transforms, as in real_fft_t; block i's spectrum lands at
  // scratch + i·spectrum_distance().
  plan_ = fftwf_plan_many_dft(1, &m, count, reinterpret_cast<fftwf_complex*>(in.data()), nullptr, 1, in_distance / 2,
                              reinterpret_cast<fftwf_complex*>(out.data()), nullptr, 1,
                              static_cast<int>(spectrum_distance() / 2), FFTW_FORWARD, FFTW_ESTIMATE);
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
    wr_ = std::move(other.wr_), wi_ = std::move(other.wi_);
    other.plan_ = nullptr;
  }
  return *this;
}

void batch_fft_t::forward(const float* in, float* const* re, float* const* im, float* scratch) const {
  fftwf_execute_dft(static_cast<fftwf_plan>(plan_), reinterpret_cast<fftwf_complex*>(const_cast<float*>(in)),
                    reinterpret_cast<fftwf_complex*>(scratch));
  for (int c = 0; c < count_; ++c) {
    split_forward(scratch + static_cast<size_t>(c) * spectrum_distance(), n_ / 2, wr_.data(), wi_.data(), re[c], im[c]);
  }
}

// The hot loop of the convolver: one pass over the input spectrum feeds both ears.
// The x86-64-v3 clone (AVX2 + FMA) is picked by feature test on any such CPU; a clone for
// "arch=haswell" was only picked on Intel Haswell-family models (a model test), so AMD and
// newer Intel CPUs ran the SSE baseline.
TAVLIN_CLONES_X86_64_V3 void complex_mac2(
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

namespace {
using v8sf = float __attribute__((vector_size(32)));

// One term's 8 bins from bin i added to both ears' accumulators.
inline __attribute__((always_inline)) void mac_term_at(const mac_term_t& m, int i, v8sf& lr, v8sf& li, v8sf& rr,
                                                       v8sf& ri) {
  v8sf xr, xi, hr, hi, gr, gi;
  __builtin_memcpy(&xr, m.x_re + i, sizeof xr);
  __builtin_memcpy(&xi, m.x_im + i, sizeof xi);
  __builtin_memcpy(&hr, m.hl_re + i, sizeof hr);
  __builtin_memcpy(&hi, m.hl_im + i, sizeof hi);
  __builtin_memcpy(&gr, m.hr_re + i, sizeof gr);
  __builtin_memcpy(&gi, m.hr_im + i, sizeof gi);
  lr += xr * hr - xi * hi;
  li += xr * hi + xi * hr;
  rr += xr * gr - xi * gi;
  ri += xr * gi + xi * gr;
}

// V vectors of 8 bins from bin `first`, summed over every term in registers and stored once.
// Loads and stores go through memcpy (unaligned-safe; compiles to plain vector moves). No
// function here takes or returns a vector, so the ABI does not depend on the clone.
template <int V>
inline __attribute__((always_inline)) void mac_chunk(float* const* acc, const mac_term_t* terms, int count,
                                                     int first) {
  v8sf lr[V] = {}, li[V] = {}, rr[V] = {}, ri[V] = {};
  for (int t = 0; t < count; ++t) {
    const mac_term_t& m = terms[t];
    for (int v = 0; v < V; ++v) {
      const int i = first + 8 * v;
      mac_term_at(m, i, lr[v], li[v], rr[v], ri[v]);
    }
  }
  for (int v = 0; v < V; ++v) {
    const int i = first + 8 * v;
    __builtin_memcpy(acc[0] + i, &lr[v], sizeof lr[v]);
    __builtin_memcpy(acc[1] + i, &li[v], sizeof li[v]);
    __builtin_memcpy(acc[2] + i, &rr[v], sizeof rr[v]);
    __builtin_memcpy(acc[3] + i, &ri[v], sizeof ri[v]);
  }
}

// Up to G terms over all `n` bins (a multiple of 8): each vector of accumulators is loaded
// once (or starts at zero), takes the terms in order and is stored once.
template <int G>
inline __attribute__((always_inline)) void mac_group(float* const* acc, const mac_term_t* terms, int n, bool first) {
  for (int i = 0; i < n; i += 8) {
    v8sf lr{}, li{}, rr{}, ri{};
    if (!first) {
      __builtin_memcpy(&lr, acc[0] + i, sizeof lr);
      __builtin_memcpy(&li, acc[1] + i, sizeof li);
      __builtin_memcpy(&rr, acc[2] + i, sizeof rr);
      __builtin_memcpy(&ri, acc[3] + i, sizeof ri);
    }
    for (int t = 0; t < G; ++t) {
      mac_term_at(terms[t], i, lr, li, rr, ri);
    }
    __builtin_memcpy(acc[0] + i, &lr, sizeof lr);
    __builtin_memcpy(acc[1] + i, &li, sizeof li);
    __builtin_memcpy(acc[2] + i, &rr, sizeof rr);
    __builtin_memcpy(acc[3] + i, &ri, sizeof ri);
  }
}
}  // namespace

// All terms of one output at once: the accumulators stay in registers instead of being loaded
// and stored once per term, which halves the memory traffic of the convolver's hot loop while
// the spectra are short enough to sit in the first-level caches (up to 256-sample partitions).
// Longer spectra stream from further out, and interleaving every term's streams defeats the
// prefetchers; there contiguous passes over four terms at a time (28 streams) load and store
// the accumulators once per four terms instead of once per term.
TAVLIN_CLONES_X86_64_V3 void complex_mac2_sum(
    float* acc_l_re, float* acc_l_im, float* acc_r_re, float* acc_r_im, const mac_term_t* terms, int count, int n) {
  constexpr int c_register_sum_max_bins = 264;  // aligned_stride(256 + 1)
  float* const acc[4] = {acc_l_re, acc_l_im, acc_r_re, acc_r_im};
  if (n > c_register_sum_max_bins) {
    if (count == 0) {
      for (float* a : acc) std::fill_n(a, n, 0.0f);
      return;
    }
    // A group runs up to the most bins any of its terms has; the first group also clears
    // the accumulators above that.
    auto bins = [n](const mac_term_t& m) { return m.bins > 0 ? std::min(m.bins, n) : n; };
    for (int t = 0; t < count; t += 4) {
      const int size = std::min(4, count - t);
      int group_bins = 0;
      for (int g = 0; g < size; ++g) group_bins = std::max(group_bins, bins(terms[t + g]));
      if (t == 0) {
        for (float* a : acc) std::fill(a + group_bins, a + n, 0.0f);
      }
      switch (size) {
        case 4: mac_group<4>(acc, terms + t, group_bins, t == 0); break;
        case 3: mac_group<3>(acc, terms + t, group_bins, t == 0); break;
        case 2: mac_group<2>(acc, terms + t, group_bins, t == 0); break;
        default: mac_group<1>(acc, terms + t, group_bins, t == 0); break;
      }
    }
    return;
  }
  int i = 0;
  for (; i + 16 <= n; i += 16) mac_chunk<2>(acc, terms, count, i);
  if (i < n) mac_chunk<1>(acc, terms, count, i);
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
