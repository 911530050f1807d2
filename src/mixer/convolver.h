// Zero-latency binaural convolution of N input channels into two ears.
//
// Two uniformly partitioned overlap-save stages with frequency-domain accumulation over all
// inputs: a head stage with partitions of B samples (B follows the largest block the host
// renders) covers the first L = K_A·B taps, and a tail stage with partitions of L samples
// covers the rest. The head's newest partition is transformed again for every call with the
// samples received so far, so output sample n depends on input up to n whatever the call
// sizes are; the tail only needs complete blocks of L, one block back, so it is computed once
// per L samples. Filters come as partitioned_filters_t (built on control threads); two filter
// sets can run side by side for a cross-fade.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mixer/fft.h"
#include "mixer/hrtf_source.h"

namespace mixer {

struct partitioning_t {
  int head_block = 64;       // B
  int head_partitions = 8;   // K_A
  int tail_block = 512;      // L = B·K_A
  int tail_partitions = 0;   // largest K_B any filter set may use

  /// Partition sizes for a host block size limit and the longest filter to expect.
  static partitioning_t for_limits(int max_frames, int max_filter_taps);
  int head_stride() const { return static_cast<int>(aligned_stride(static_cast<size_t>(head_block + 1))); }
  int tail_stride() const { return static_cast<int>(aligned_stride(static_cast<size_t>(tail_block + 1))); }
  int max_taps() const { return tail_block * (1 + tail_partitions); }
  bool operator==(const partitioning_t&) const = default;
};

/// The tail stage's spectra of every channel and ear. Immutable once built; filter sets whose
/// tails are the same share one, and the convolver then computes that tail only once.
struct tail_filters_t {
  aligned_floats_t re, im;
  int used = 0;  // partitions up to the last tap (≤ K_B); only these are stored
  // Per channel and partition (c·used + k): the bins up to the last one either ear needs (a
  // multiple of 8; 0 when the partition holds no tap). Early reflections leave gaps, and
  // low-passed reflections leave the upper bins empty; the convolver skips both.
  std::vector<uint16_t> bins;
  // Every (channel, partition) with bins, most bins first: the order the convolver sums them.
  struct term_t {
    int channel, partition, bins;
  };
  std::vector<term_t> order;
  int partition_bins(int c, int k) const {
    return bins[static_cast<size_t>(c) * static_cast<size_t>(used) + static_cast<size_t>(k)];
  }
};

/// Frequency-domain filters for every input channel and both ears. Immutable once built.
class partitioned_filters_t {
 public:
  /// Control thread: partitions `irs` (one pair per input channel; empty pairs give silence),
  /// scaled by `gain`. Taps beyond parts.max_taps() are dropped. With `tail` given, only the
  /// head's L taps of `irs` are used and the tail partitions are that shared set.
  partitioned_filters_t(const partitioning_t& parts, const std::vector<hrir_pair_t>& irs, float gain,
                        std::shared_ptr<const tail_filters_t> tail = nullptr);

  const partitioning_t& parts() const { return parts_; }
  int channels() const { return channels_; }
  int tail_partitions_used() const { return tail_->used; }
  const std::shared_ptr<const tail_filters_t>& tail() const { return tail_; }
  /// Spectrum of head partition k of channel c, ear e (0 left, 1 right).
  const float* head_re(int c, int e, int k) const { return head_re_.data() + head_index(c, e, k); }
  const float* head_im(int c, int e, int k) const { return head_im_.data() + head_index(c, e, k); }
  const float* tail_re(int c, int e, int k) const { return tail_->re.data() + tail_index(c, e, k); }
  const float* tail_im(int c, int e, int k) const { return tail_->im.data() + tail_index(c, e, k); }

 private:
  size_t head_index(int c, int e, int k) const {
    return ((static_cast<size_t>(c) * 2 + e) * parts_.head_partitions + k) * parts_.head_stride();
  }
  size_t tail_index(int c, int e, int k) const {
    return ((static_cast<size_t>(c) * 2 + e) * tail_->used + k) * parts_.tail_stride();
  }
  /// Clears the bins of `tail` (this set's own) that hold nothing audible and sorts its terms.
  void limit_tail_bins(tail_filters_t& tail) const;

  partitioning_t parts_;
  int channels_ = 0;
  aligned_floats_t head_re_, head_im_;
  std::shared_ptr<const tail_filters_t> tail_;
};

class binaural_convolver_t {
 public:
  static constexpr int c_slots = 2;

  /// Control thread: allocates every buffer for `channels` inputs; clears the history.
  void prepare(int channels, const partitioning_t& parts);
  /// Control thread (or the audio thread between blocks): forgets all past input.
  void reset();

  /// Audio thread: uses `filters` (null: slot unused) in `slot` from now on; a set can join
  /// mid-block. Tails are computed when a block first needs them, so a slot that retires at
  /// the end of a block costs no tail for the next.
  void set_filters(int slot, const partitioned_filters_t* filters);
  /// Audio thread: slot 1 becomes slot 0 (the end of a cross-fade); slot 1 is then unused.
  void promote_slot1();
  const partitioned_filters_t* filters(int slot) const { return slots_[slot].filters; }

  /// Audio thread: convolves `frames` samples of every input; out[slot][ear] receives the
  /// result of each used slot. Allocates nothing.
  void process(const float* const* in, int frames, float* const (*out)[2]);

  const partitioning_t& parts() const { return parts_; }
  int channels() const { return channels_; }

 private:
  struct slot_t {
    const partitioned_filters_t* filters = nullptr;
    aligned_floats_t tail_out;  // 2 × L: both ears' tail output for the current L block
    // With shared windows the tail stays a spectrum (both ears, re and im) that each head
    // output adds before its inverse transform, which saves the tail's own transforms.
    aligned_floats_t tail_spectrum;
    bool tail_stale = true;  // not yet computed for the current L block
  };

  void process_segment(const float* const* in, int offset, int n, float* const (*out)[2]);
  void head_output(const slot_t& slot, int n, float* left, float* right);
  /// Computes (or copies from the other slot) every stale tail.
  void update_tails();
  void compute_tail(slot_t& slot);
  /// Copies the other slot's tail output when both slots use the same tail filters.
  bool share_tail(slot_t& slot) const;
  void finish_tail_block();
  /// Both stages transform the same 2B windows (L = B): the tail reuses the head's spectra.
  bool shared_windows() const { return parts_.tail_block == parts_.head_block; }
  float* head_fdl_re(int c, int k) { return fdl_a_re_.data() + (static_cast<size_t>(c) * head_ring_ + k) * parts_.head_stride(); }
  float* head_fdl_im(int c, int k) { return fdl_a_im_.data() + (static_cast<size_t>(c) * head_ring_ + k) * parts_.head_stride(); }
  float* tail_fdl_re(int c, int k) { return fdl_b_re_.data() + (static_cast<size_t>(c) * parts_.tail_partitions + k) * parts_.tail_stride(); }
  float* tail_fdl_im(int c, int k) { return fdl_b_im_.data() + (static_cast<size_t>(c) * parts_.tail_partitions + k) * parts_.tail_stride(); }

  partitioning_t parts_;
  int channels_ = 0;
  const real_fft_t* head_fft_ = nullptr;
  const real_fft_t* tail_fft_ = nullptr;
  aligned_floats_t hist_a_, hist_b_;          // per channel: 2B / 2L sample windows
  aligned_floats_t fdl_a_re_, fdl_a_im_;      // per channel: K_A head spectra (ring)
  aligned_floats_t fdl_b_re_, fdl_b_im_;      // per channel: K_B tail spectra (ring)
  aligned_floats_t acc_re_[2], acc_im_[2], time_, scratch_;
  batch_fft_t head_batch_, tail_batch_;            // every channel's window in one call
  aligned_floats_t batch_scratch_;
  std::vector<float*> spectra_re_, spectra_im_;    // per channel: where the batch writes
  std::vector<mac_term_t> terms_;                  // channels × partitions, refilled per sum
  slot_t slots_[c_slots];
  int head_pos_ = 0;   // samples of the current B block received
  int tail_pos_ = 0;   // samples of the current L block received
  int head_cur_ = 0;   // ring index of the newest head spectrum
  // Head spectra kept per channel: K_A, or with shared windows also the K_B the tail reads.
  int head_ring_ = 1;
  int tail_cur_ = 0;   // ring index of the newest complete tail spectrum
};

/// Plain time-domain convolution (the reference the fast convolver is tested against).
std::vector<float> convolve_reference(const std::vector<float>& x, const std::vector<float>& h, size_t length);

}  // namespace mixer
