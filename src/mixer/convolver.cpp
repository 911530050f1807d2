/*
 * Uniformly partitioned overlap-save convolution of many input channels into left/right ear pairs,
 * in two stages: a head covering the first L taps in partitions of B, transformed on every
 * segment, and a tail of L-sized partitions computed once per tail block.
 * partitioning_t::for_limits picks B, L and the partition counts. partitioned_filters_t turns each
 * channel's HRIR pair into scaled spectra and can borrow another set's tail. binaural_convolver_t
 * keeps the input histories and frequency-domain delay lines and renders up to two filter sets
 * (slots) from the same input transforms, so a caller can cross-fade between them. prepare() must
 * run before process(); set_filters() and promote_slot1() change slots between calls.
 */
#include "mixer/convolver.h"

#include <algorithm>
#include <cstring>

namespace mixer {

namespace {
// Smallest power of two not below v, e.g. 300 gives 512; any v of 1 or less gives 1.
int next_pow2(int v) {
  int p = 1;
  while (p < v) p <<= 1;
  return p;
}
}  // namespace

partitioning_t partitioning_t::for_limits(int max_frames, int max_filter_taps) {
  partitioning_t p;
  // B follows the host's block so that a full block costs one transform per input. The head
  // covers L = 4·B taps (256 to 1024): enough that the tail's larger partitions pay off, few
  // enough that short blocks do not multiply-accumulate many head partitions. With B = 512 a
  // whole anechoic HRIR (about 560 taps at 48 kHz) fits the head and the tail stage idles.
  p.head_block = std::clamp(next_pow2(std::max(max_frames, 1)), 32, 512);
  p.tail_block = std::clamp(4 * p.head_block, 256, 1024);
  // With blocks of 512 the head's own transforms serve the tail as well (both stages then use
  // partitions of B): that saves every channel's larger transform, which costs more than the
  // extra multiply-accumulate of a second head-sized tail partition.
  if (p.head_block >= 512) p.tail_block = p.head_block;
  // The head always spans exactly L taps (head_partitions·B = L). Example: max_frames 128 gives B
  // = 128, L = 512 and four head partitions; 2000 taps then leave 1488 beyond the head, which is
  // ceil(1488/512) = 3 tail partitions.
  p.head_partitions = p.tail_block / p.head_block;
  const int beyond_head = std::max(0, max_filter_taps - p.tail_block);
  p.tail_partitions = (beyond_head + p.tail_block - 1) / p.tail_block;
  return p;
}

partitioned_filters_t::partitioned_filters_t(const partitioning_t& parts, const std::vector<hrir_pair_t>& irs,
                                             float gain, std::shared_ptr<const tail_filters_t> tail)
    : parts_(parts), channels_(static_cast<int>(irs.size())), tail_(std::move(tail)) {
  // Buffers are sized for at least one channel, so an empty irs still yields allocated spectra.
  const size_t c2 = static_cast<size_t>(std::max(channels_, 1)) * 2;
  head_re_ = aligned_floats_t(c2 * parts.head_partitions * parts.head_stride());
  head_im_ = aligned_floats_t(head_re_.size());
  const int B = parts.head_block;
  const int L = parts.tail_block;
  // Tail partitions a response of `taps` needs beyond the head.
  auto tail_needed = [&](size_t taps) {
    // Example with L = 512: a 1300-tap response leaves 788 taps beyond the head, which rounds up
    // to 2 partitions, then is capped at the layout's tail_partitions.
    const size_t beyond = taps > static_cast<size_t>(L) ? taps - static_cast<size_t>(L) : 0;
    return std::min(static_cast<int>((beyond + static_cast<size_t>(L) - 1) / static_cast<size_t>(L)),
                    parts.tail_partitions);
  };
  std::shared_ptr<tail_filters_t> own_tail;
  // With a borrowed tail, only the head spectra are computed below, so the tail keeps whatever
  // responses it was built from.
  if (!tail_) {
    own_tail = std::make_shared<tail_filters_t>();
    for (const auto& pair : irs) {
      own_tail->used = std::max({own_tail->used, tail_needed(pair.left.size()), tail_needed(pair.right.size())});
    }
    own_tail->re = aligned_floats_t(c2 * static_cast<size_t>(own_tail->used) * parts.tail_stride());
    own_tail->im = aligned_floats_t(own_tail->re.size());
    // One entry per channel and partition, covering both ears: 0 marks an all-zero partition, and
    // 1 marks a nonzero one until limit_tail_bins() replaces it with its reach in bins.
    own_tail->bins.assign(static_cast<size_t>(std::max(channels_, 1)) * static_cast<size_t>(own_tail->used), 0);
    tail_ = own_tail;
  }

  const real_fft_t& head_fft = real_fft_t::for_size(2 * B);
  const real_fft_t& tail_fft = real_fft_t::for_size(2 * L);
  // Scratch shared by both stages, sized for the larger tail transform.
  aligned_floats_t block(static_cast<size_t>(2 * L)), scratch(static_cast<size_t>(2 * L + 2));
  // Returns whether the partition holds a nonzero tap.
  auto transform = [&](const std::vector<float>& ir, size_t first, int size, const real_fft_t& fft, float* re,
                       float* im) {
    // Overlap-save layout: the partition's taps fill the first half of a 2·size block, and the
    // second half stays zero, as do taps past the response's end.
    std::fill_n(block.data(), 2 * size, 0.0f);
    const size_t end = std::min(ir.size(), first + static_cast<size_t>(size));
    if (first < end) std::copy(ir.begin() + static_cast<long>(first), ir.begin() + static_cast<long>(end), block.data());
    const bool nonzero = std::any_of(block.data(), block.data() + size, [](float v) { return v != 0.0f; });
    fft.forward(block.data(), re, im, scratch.data());
    const float scale = gain / static_cast<float>(2 * size);  // folds in the inverse's factor 2·size
    for (int i = 0; i < fft.bins(); ++i) {
      re[i] *= scale;
      im[i] *= scale;
    }
    return nonzero;
  };
  for (int c = 0; c < channels_; ++c) {
    for (int e = 0; e < 2; ++e) {
      const std::vector<float>& ir = e == 0 ? irs[static_cast<size_t>(c)].left : irs[static_cast<size_t>(c)].right;
      // Head partition k holds taps [k·B, (k+1)·B) and is transformed even when empty.
      for (int k = 0; k < parts.head_partitions; ++k) {
        transform(ir, static_cast<size_t>(k) * B, B, head_fft, head_re_.data() + head_index(c, e, k),
                  head_im_.data() + head_index(c, e, k));
      }
      if (!own_tail) continue;
      // Tail partition k holds taps [L·(1+k), L·(2+k)). Partitions beyond this ear's need stay
      // zero from allocation.
      for (int k = 0; k < tail_needed(ir.size()); ++k) {
        if (transform(ir, static_cast<size_t>(L) * (1 + k), L, tail_fft, own_tail->re.data() + tail_index(c, e, k),
                      own_tail->im.data() + tail_index(c, e, k))) {
          own_tail->bins[static_cast<size_t>(c) * static_cast<size_t>(own_tail->used) + static_cast<size_t>(k)] = 1;
        }
      }
    }
  }
  if (own_tail) limit_tail_bins(*own_tail);
}

// Tail partitions that hold only low-passed reflections have nothing in their upper bins: bins
// 100 dB or more below the strongest bin of the set (head included) are cleared, and
// each partition records how far its spectra reach.
void partitioned_filters_t::limit_tail_bins(tail_filters_t& tail) const {
  constexpr float c_bin_floor = 1e-5f;  // −100 dB
  const size_t bins = static_cast<size_t>(parts_.tail_block + 1);
  float peak_sq = 0;
  for (size_t i = 0; i < head_re_.size(); ++i) peak_sq = std::max(peak_sq, head_re_[i] * head_re_[i] + head_im_[i] * head_im_[i]);
  for (size_t i = 0; i < tail.re.size(); ++i) peak_sq = std::max(peak_sq, tail.re[i] * tail.re[i] + tail.im[i] * tail.im[i]);
  // The floor is relative to the strongest bin of the whole set and compared in squared magnitude:
  // 1e-5 in amplitude is 1e-10 in power.
  const float floor_sq = peak_sq * c_bin_floor * c_bin_floor;
  for (int c = 0; c < channels_; ++c) {
    for (int k = 0; k < tail.used; ++k) {
      uint16_t& reach = tail.bins[static_cast<size_t>(c) * static_cast<size_t>(tail.used) + static_cast<size_t>(k)];
      // All-zero partitions keep reach 0 and get no entry in order, so compute_tail() skips them
      // entirely.
      if (reach == 0) continue;
      size_t last = 0;  // one past the last bin above the floor, in either ear
      for (int e = 0; e < 2; ++e) {
        const float* re = tail.re.data() + tail_index(c, e, k);
        const float* im = tail.im.data() + tail_index(c, e, k);
        // The scan runs down from the top bin and stops at the previous ear's result, so the
        // second ear looks only for a higher bin than the first ear found.
        for (size_t i = bins; i > last; --i) {
          if (re[i - 1] * re[i - 1] + im[i - 1] * im[i - 1] > floor_sq) {
            last = i;
            break;
          }
        }
      }
      // Rounded up to a multiple of 8 and kept within [8, tail_stride]; e.g. a last bin of 37
      // gives a reach of 40.
      const size_t reach_bins = std::clamp<size_t>((last + 7) / 8 * 8, 8, static_cast<size_t>(parts_.tail_stride()));
      for (int e = 0; e < 2; ++e) {
        const size_t at = tail_index(c, e, k);
        std::fill(tail.re.data() + at + reach_bins, tail.re.data() + at + parts_.tail_stride(), 0.0f);
        std::fill(tail.im.data() + at + reach_bins, tail.im.data() + at + parts_.tail_stride(), 0.0f);
      }
      reach = static_cast<uint16_t>(reach_bins);
      tail.order.push_back({c, k, static_cast<int>(reach_bins)});
    }
  }
  // Terms run from the widest reach down, with ties ordered by channel and then partition.
  std::sort(tail.order.begin(), tail.order.end(), [](const tail_filters_t::term_t& a, const tail_filters_t::term_t& b) {
    if (a.bins != b.bins) return a.bins > b.bins;
    return a.channel != b.channel ? a.channel < b.channel : a.partition < b.partition;
  });
}

// Allocates every buffer for `channels` inputs and this partitioning, then clears all state.
// hist_a_ and hist_b_ hold each channel's last two blocks of B and L samples.
void binaural_convolver_t::prepare(int channels, const partitioning_t& parts) {
  parts_ = parts;
  channels_ = channels;
  const int B = parts.head_block;
  const int L = parts.tail_block;
  head_fft_ = &real_fft_t::for_size(2 * B);
  tail_fft_ = &real_fft_t::for_size(2 * L);
  const size_t c = static_cast<size_t>(std::max(channels, 1));
  hist_a_ = aligned_floats_t(c * 2 * B);
  hist_b_ = aligned_floats_t(c * 2 * L);
  // With shared windows the head ring also feeds the tail, so it keeps the window in progress plus
  // tail_partitions complete ones; otherwise it keeps one window per head partition.
  head_ring_ = shared_windows() ? 1 + parts.tail_partitions : parts.head_partitions;
  fdl_a_re_ = aligned_floats_t(c * static_cast<size_t>(head_ring_) * parts.head_stride());
  fdl_a_im_ = aligned_floats_t(fdl_a_re_.size());
  fdl_b_re_ = aligned_floats_t(c * std::max(parts.tail_partitions, 1) * parts.tail_stride());
  fdl_b_im_ = aligned_floats_t(fdl_b_re_.size());
  for (int e = 0; e < 2; ++e) {
    acc_re_[e] = aligned_floats_t(static_cast<size_t>(std::max(parts.head_stride(), parts.tail_stride())));
    acc_im_[e] = aligned_floats_t(acc_re_[e].size());
  }
  time_ = aligned_floats_t(static_cast<size_t>(2 * L));
  scratch_ = aligned_floats_t(static_cast<size_t>(2 * std::max(B, L) + 2));
  head_batch_ = batch_fft_t(2 * B, static_cast<int>(c), 2 * B);
  tail_batch_ = batch_fft_t(2 * L, static_cast<int>(c), 2 * L);
  batch_scratch_ = aligned_floats_t(std::max(head_batch_.scratch_size(), tail_batch_.scratch_size()));
  spectra_re_.assign(c, nullptr);
  spectra_im_.assign(c, nullptr);
  terms_.assign(c * static_cast<size_t>(std::max({parts.head_partitions, parts.tail_partitions, 1})), mac_term_t{});
  for (auto& slot : slots_) {
    slot.filters = nullptr;
    slot.tail_out = aligned_floats_t(static_cast<size_t>(2 * L));
    // Layout: left re, left im, right re, right im, one tail_stride each. It is allocated only
    // when windows are shared.
    slot.tail_spectrum = aligned_floats_t(shared_windows() ? static_cast<size_t>(4 * parts.tail_stride()) : 0);
  }
  reset();
}

// Silences all history, so output restarts as if from zero input, and marks every slot's tail
// stale so it is recomputed from the cleared delay lines.
void binaural_convolver_t::reset() {
  auto clear = [](aligned_floats_t& a) { std::fill_n(a.data(), a.size(), 0.0f); };
  clear(hist_a_);
  clear(hist_b_);
  clear(fdl_a_re_);
  clear(fdl_a_im_);
  clear(fdl_b_re_);
  clear(fdl_b_im_);
  for (auto& slot : slots_) {
    clear(slot.tail_out);
    clear(slot.tail_spectrum);
    slot.tail_stale = true;
  }
  head_pos_ = tail_pos_ = head_cur_ = tail_cur_ = 0;
}

// Marking the tail stale makes the next segment compute this set's tail for the current tail block
// from past windows, so a set can be swapped in mid-block.
void binaural_convolver_t::set_filters(int slot, const partitioned_filters_t* filters) {
  slots_[slot].filters = filters;
  slots_[slot].tail_stale = true;
}

// Slot 0 is handled first, so slot 1 can copy slot 0's fresh result when both sets hold the same
// tail; the tail is then computed once.
void binaural_convolver_t::update_tails() {
  for (auto& slot : slots_) {
    if (slot.filters == nullptr || !slot.tail_stale) continue;
    if (!share_tail(slot)) compute_tail(slot);
    slot.tail_stale = false;
  }
}

// Copies only from an up-to-date slot whose set points to the identical tail_filters_t object;
// equal contents in separate objects are not shared.
bool binaural_convolver_t::share_tail(slot_t& slot) const {
  const slot_t& other = &slot == &slots_[0] ? slots_[1] : slots_[0];
  if (slot.filters == nullptr || other.filters == nullptr || other.tail_stale ||
      slot.filters->tail() != other.filters->tail()) {
    return false;
  }
  if (shared_windows()) {
    std::memcpy(slot.tail_spectrum.data(), other.tail_spectrum.data(), sizeof(float) * slot.tail_spectrum.size());
  } else {
    std::memcpy(slot.tail_out.data(), other.tail_out.data(), sizeof(float) * 2 * static_cast<size_t>(parts_.tail_block));
  }
  return true;
}

// Slot 1 becomes current along with its buffers and stale flag, so its computed tail is kept. The
// old slot 0 moves to slot 1 without filters.
void binaural_convolver_t::promote_slot1() {
  std::swap(slots_[0], slots_[1]);
  slots_[1].filters = nullptr;
}

// Splits the call at head block boundaries; e.g. with B = 128, head_pos_ = 100 and 64 frames run
// as segments of 28 and 36.
void binaural_convolver_t::process(const float* const* in, int frames, float* const (*out)[2]) {
  int offset = 0;
  while (offset < frames) {
    const int n = std::min(frames - offset, parts_.head_block - head_pos_);
    process_segment(in, offset, n, out);
    offset += n;
  }
}

void binaural_convolver_t::process_segment(const float* const* in, int offset, int n, float* const (*out)[2]) {
  const int B = parts_.head_block;
  const int L = parts_.tail_block;
  // No segment crosses a head block, and L is a multiple of B, so a tail block also completes only
  // at a segment's end.
  update_tails();
  for (int c = 0; c < channels_; ++c) {
    // New samples follow the previous block in the upper half, whose unfilled rest is zero, so
    // each segment transforms the window with the current block zero-padded.
    float* a = hist_a_.data() + static_cast<size_t>(c) * 2 * B + B + head_pos_;
    float* b = hist_b_.data() + static_cast<size_t>(c) * 2 * L + L + tail_pos_;
    if (in[c] != nullptr) {
      std::memcpy(a, in[c] + offset, sizeof(float) * static_cast<size_t>(n));
      if (!shared_windows()) std::memcpy(b, in[c] + offset, sizeof(float) * static_cast<size_t>(n));
    } else {
      std::fill_n(a, n, 0.0f);
      if (!shared_windows()) std::fill_n(b, n, 0.0f);
    }
    // The forward transform writes each window straight into the head ring at head_cur_, rewriting
    // that entry on every segment until the block completes.
    spectra_re_[static_cast<size_t>(c)] = head_fdl_re(c, head_cur_);
    spectra_im_[static_cast<size_t>(c)] = head_fdl_im(c, head_cur_);
  }
  if (channels_ > 0) head_batch_.forward(hist_a_.data(), spectra_re_.data(), spectra_im_.data(), batch_scratch_.data());
  for (int s = 0; s < c_slots; ++s) {
    if (slots_[s].filters != nullptr) head_output(slots_[s], n, out[s][0] + offset, out[s][1] + offset);
  }
  head_pos_ += n;
  tail_pos_ += n;
  if (head_pos_ == B) {
    for (int c = 0; c < channels_; ++c) {
      float* a = hist_a_.data() + static_cast<size_t>(c) * 2 * B;
      // The full block becomes the previous half. The upper half is cleared because partial
      // segments rely on zeros past head_pos_.
      std::memcpy(a, a + B, sizeof(float) * static_cast<size_t>(B));
      std::fill_n(a + B, B, 0.0f);
    }
    head_cur_ = (head_cur_ + 1) % head_ring_;
    head_pos_ = 0;
  }
  if (tail_pos_ == L) finish_tail_block();
}

void binaural_convolver_t::head_output(const slot_t& slot, int n, float* left, float* right) {
  const int K = parts_.head_partitions;
  const int R = head_ring_;
  const partitioned_filters_t& f = *slot.filters;
  // Only channels present in both the convolver and the set contribute.
  const int channels = std::min(channels_, f.channels());
  int count = 0;
  for (int c = 0; c < channels; ++c) {
    for (int k = 0; k < K; ++k) {
      // Partition k multiplies the window from k blocks back; adding R keeps the index
      // non-negative.
      const int ring = (head_cur_ - k + R) % R;
      terms_[static_cast<size_t>(count++)] = {head_fdl_re(c, ring), head_fdl_im(c, ring), f.head_re(c, 0, k),
                                              f.head_im(c, 0, k),   f.head_re(c, 1, k),   f.head_im(c, 1, k)};
    }
  }
  complex_mac2_sum(acc_re_[0].data(), acc_im_[0].data(), acc_re_[1].data(), acc_im_[1].data(), terms_.data(), count,
                   parts_.head_stride());
  const int B = parts_.head_block;
  float* dest[2] = {left, right};
  if (shared_windows()) {
    const int stride = parts_.tail_stride();
    for (int e = 0; e < 2; ++e) {
      const float* tail_re = slot.tail_spectrum.data() + static_cast<size_t>(2 * e) * stride;
      const float* tail_im = tail_re + stride;
      float* re = acc_re_[e].data();
      float* im = acc_im_[e].data();
      // Adding the tail spectrum before the inverse lets a single transform per ear render both
      // stages.
      for (int i = 0; i < stride; ++i) re[i] += tail_re[i], im[i] += tail_im[i];
      head_fft_->inverse(re, im, time_.data(), scratch_.data());
      // The valid overlap-save outputs are the inverse's second half, and the current segment
      // starts at head_pos_ within it.
      std::memcpy(dest[e], time_.data() + B + head_pos_, sizeof(float) * static_cast<size_t>(n));
    }
    return;
  }
  const float* tail = slot.tail_out.data();
  for (int e = 0; e < 2; ++e) {
    head_fft_->inverse(acc_re_[e].data(), acc_im_[e].data(), time_.data(), scratch_.data());
    const float* t = time_.data() + B + head_pos_;
    // tail_pos_ has not yet advanced for this segment, so it points at the same samples that
    // head_pos_ does.
    const float* tl = tail + static_cast<size_t>(e) * parts_.tail_block + tail_pos_;
    for (int j = 0; j < n; ++j) dest[e][j] = t[j] + tl[j];
  }
}

void binaural_convolver_t::finish_tail_block() {
  const int L = parts_.tail_block;
  tail_pos_ = 0;
  // Without tail partitions there is nothing to transform.
  if (parts_.tail_partitions == 0) return;
  // With shared windows the tail reads the head's ring, which has just stored this window.
  if (!shared_windows()) {
    // The index advances before the transform, so tail_cur_ always names the newest complete
    // window.
    tail_cur_ = (tail_cur_ + 1) % parts_.tail_partitions;
    for (int c = 0; c < channels_; ++c) {
      spectra_re_[static_cast<size_t>(c)] = tail_fdl_re(c, tail_cur_);
      spectra_im_[static_cast<size_t>(c)] = tail_fdl_im(c, tail_cur_);
    }
    if (channels_ > 0) tail_batch_.forward(hist_b_.data(), spectra_re_.data(), spectra_im_.data(), batch_scratch_.data());
    for (int c = 0; c < channels_; ++c) {
      float* b = hist_b_.data() + static_cast<size_t>(c) * 2 * L;
      // The upper half is not cleared, because the next transform runs only after all L new
      // samples have overwritten it.
      std::memcpy(b, b + L, sizeof(float) * static_cast<size_t>(L));
    }
  }
  for (auto& slot : slots_) slot.tail_stale = true;
}

// Renders one tail block from complete windows only. Partition k's taps start L·(1+k) late: that
// delay comes from the window k blocks back played during the next tail block, or, with shared
// windows, the window 1+k blocks back added to the current head window.
void binaural_convolver_t::compute_tail(slot_t& slot) {
  const int L = parts_.tail_block;
  float* tail = slot.tail_out.data();
  if (slot.filters == nullptr || slot.filters->tail_partitions_used() == 0 || parts_.tail_partitions == 0) {
    std::fill_n(tail, 2 * L, 0.0f);
    std::fill_n(slot.tail_spectrum.data(), slot.tail_spectrum.size(), 0.0f);
    return;
  }
  const partitioned_filters_t& f = *slot.filters;
  const int K = parts_.tail_partitions;
  const int used = std::min(f.tail_partitions_used(), K);
  const int channels = std::min(channels_, f.channels());
  int count = 0;
  const bool shared = shared_windows();
  const tail_filters_t& tail_filters = *f.tail();
  for (const tail_filters_t::term_t& term : tail_filters.order) {
    const int c = term.channel, k = term.partition;
    if (c >= channels || k >= used) continue;
    // Shared: the newest complete window is the one before the block in progress.
    const int ring = shared ? (head_cur_ - 1 - k + 2 * head_ring_) % head_ring_ : (tail_cur_ - k + K) % K;
    const float* x_re = shared ? head_fdl_re(c, ring) : tail_fdl_re(c, ring);
    const float* x_im = shared ? head_fdl_im(c, ring) : tail_fdl_im(c, ring);
    terms_[static_cast<size_t>(count++)] = {x_re, x_im, f.tail_re(c, 0, k), f.tail_im(c, 0, k),
                                            f.tail_re(c, 1, k), f.tail_im(c, 1, k), term.bins};
  }
  if (shared_windows()) {
    const size_t stride = static_cast<size_t>(parts_.tail_stride());
    float* spectrum = slot.tail_spectrum.data();
    // With shared windows the result stays a spectrum, which head_output() adds to the head
    // accumulator.
    complex_mac2_sum(spectrum, spectrum + stride, spectrum + 2 * stride, spectrum + 3 * stride, terms_.data(), count,
                     parts_.tail_stride());
    return;
  }
  complex_mac2_sum(acc_re_[0].data(), acc_im_[0].data(), acc_re_[1].data(), acc_im_[1].data(), terms_.data(), count,
                   parts_.tail_stride());
  for (int e = 0; e < 2; ++e) {
    tail_fft_->inverse(acc_re_[e].data(), acc_im_[e].data(), time_.data(), scratch_.data());
    // Only the second half of the inverse is valid; it becomes the next L samples of each ear,
    // read by head_output() at tail_pos_.
    std::memcpy(tail + static_cast<size_t>(e) * L, time_.data() + L, sizeof(float) * static_cast<size_t>(L));
  }
}

// Direct convolution in double precision of x (zero past its end) with h, truncated to `length`
// outputs, costing about length·h.size() multiply-adds.
std::vector<float> convolve_reference(const std::vector<float>& x, const std::vector<float>& h, size_t length) {
  std::vector<float> y(length, 0.0f);
  for (size_t n = 0; n < length; ++n) {
    double sum = 0;
    for (size_t m = 0; m < h.size() && m <= n; ++m) {
      if (n - m < x.size()) sum += static_cast<double>(h[m]) * x[n - m];
    }
    y[n] = static_cast<float>(sum);
  }
  return y;
}

}  // namespace mixer
