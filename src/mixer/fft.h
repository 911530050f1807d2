// Real FFTs (FFTW single precision) with split real/imaginary spectra, and the aligned
// buffers they work on. Plans are made once per size and shared; making a plan is not
// thread-safe in FFTW, so plan creation is serialised, while executing a plan on other
// arrays is safe from any thread, the audio thread included.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace mixer {

struct fftw_deleter_t {
  void operator()(float* p) const;
};

/// A zero-filled float array from fftwf_malloc, so that every plan may run on it.
class aligned_floats_t {
 public:
  aligned_floats_t() = default;
  explicit aligned_floats_t(size_t count);
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  size_t size() const { return size_; }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<float[], fftw_deleter_t> data_;
  size_t size_ = 0;
};

/// Rounds a count of floats up so that consecutive split-spectrum arrays keep 32-byte (AVX)
/// alignment. FFTW itself only ever sees arrays at 64-byte offsets.
constexpr size_t aligned_stride(size_t floats) { return (floats + 7) & ~size_t{7}; }

class real_fft_t {
 public:
  /// Control thread: the shared plans for transform size `n` (a power of two ≥ 4).
  static const real_fft_t& for_size(int n);
  real_fft_t() = default;
  ~real_fft_t();  // at process exit only
  real_fft_t(const real_fft_t&) = delete;
  real_fft_t& operator=(const real_fft_t&) = delete;

  int size() const { return n_; }
  int bins() const { return n_ / 2 + 1; }
  /// Floats of scratch space forward() and inverse() need.
  int scratch_size() const { return n_ + 2; }
  /// Any thread: spectrum of n real samples (unnormalised), split into re/im. Arrays must come
  /// from aligned_floats_t at 64-byte aligned offsets; `scratch` holds scratch_size() floats.
  void forward(const float* in, float* re, float* im, float* scratch) const;
  /// Any thread: n real samples from a split spectrum; scaled by n.
  void inverse(const float* re, const float* im, float* out, float* scratch) const;

 private:
  int n_ = 0;
  void* forward_plan_ = nullptr;  // complex, n/2 points
  void* inverse_plan_ = nullptr;
  std::vector<float> wr_, wi_;    // twiddles for the real/complex split pass
};

/// Forward transforms of several equally spaced real blocks in one call, which lets FFTW work
/// across them. Created and destroyed on control threads; run on any thread.
class batch_fft_t {
 public:
  batch_fft_t() = default;
  /// `count` blocks of n samples, block i at in + i·in_distance (floats, a multiple of 16).
  batch_fft_t(int n, int count, int in_distance);
  ~batch_fft_t();
  batch_fft_t(const batch_fft_t&) = delete;
  batch_fft_t& operator=(const batch_fft_t&) = delete;
  batch_fft_t& operator=(batch_fft_t&& other) noexcept;

  /// Floats of scratch forward() needs: count spectra, each at a 64-byte aligned offset.
  size_t scratch_size() const { return static_cast<size_t>(count_) * spectrum_distance(); }
  /// Any thread: spectrum of block i split into re[i]/im[i] (bins n/2 + 1 each).
  void forward(const float* in, float* const* re, float* const* im, float* scratch) const;

 private:
  // Floats from one block's half-size spectrum to the next. Aligned, so that FFTW can use its
  // vector codelets: with spectra packed at n/2 + 1 complex values it runs about 1.8 times
  // slower.
  size_t spectrum_distance() const { return (static_cast<size_t>(n_) + 2 + 15) & ~size_t{15}; }
  int n_ = 0;
  int count_ = 0;
  void* plan_ = nullptr;
  std::vector<float> wr_, wi_;
};

/// acc_l += x·h_l and acc_r += x·h_r over `n` complex bins in split form.
void complex_mac2(float* acc_l_re, float* acc_l_im, float* acc_r_re, float* acc_r_im, const float* x_re,
                  const float* x_im, const float* hl_re, const float* hl_im, const float* hr_re, const float* hr_im,
                  int n);
/// One input spectrum and the two ears' filter spectra it meets (split form). `bins` above 0:
/// the filter spectra are zero from that bin on (a multiple of 8), so the sum may stop there.
struct mac_term_t {
  const float *x_re, *x_im, *hl_re, *hl_im, *hr_re, *hr_im;
  int bins = 0;
};
/// acc_l = Σ x·h_l and acc_r = Σ x·h_r over `count` terms and `n` bins (n a multiple of 8).
/// The same sums, in the same order per bin, as zeroing acc and calling complex_mac2 for each
/// term; terms whose `bins` fall in descending order cost only their bins.
void complex_mac2_sum(float* acc_l_re, float* acc_l_im, float* acc_r_re, float* acc_r_im, const mac_term_t* terms,
                      int count, int n);
/// complex_mac2 in plain scalar code with double intermediates: the reference for tests.
void complex_mac2_reference(float* acc_l_re, float* acc_l_im, float* acc_r_re, float* acc_r_im, const float* x_re,
                            const float* x_im, const float* hl_re, const float* hl_im, const float* hr_re,
                            const float* hr_im, int n);

}  // namespace mixer
