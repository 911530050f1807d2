/*
 * Turns audio blocks into waveform pixels, each holding a per-channel clamped minimum and maximum,
 * and passes them to the drawing side. reset() and pre_heat() must run first on the main thread:
 * reset sets the channel count and rate, and pre_heat sizes the per-channel running extremes, a
 * pool of batches and a ring of slots. process_waveform, on the audio thread, folds samples into
 * running extremes, takes a batch from the pool whenever at least one pixel completes and commits
 * it to the ring. The drawing side calls take_batch and hands batches back through return_batch,
 * which refills the pool. Two mutexes guard the pool and the ring separately.
 */
#include "meters/waveform_feed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "foundation/clock.h"

// Clamps after every sample; waveform_fold gives the same lo and hi by clamping only the stretch's
// extremes.
void waveform_fold_reference(const float* samples, int count, float& lo, float& hi) {
  for (int i = 0; i < count; ++i) {
    lo = std::clamp(std::min(samples[i], lo), -1.0f, 1.0f);
    hi = std::clamp(std::max(samples[i], hi), -1.0f, 1.0f);
  }
}

void waveform_fold(const float* samples, int count, float& lo, float& hi) {
  // Clamping is monotonic, so clamping the stretch's extremes once equals clamping after every
  // sample. Two vectors of four lanes (GCC/Clang vector extensions: minps/maxps on x86, fmin/fmax
  // on ARM) carry the extremes through the loop.
  using v4 = float __attribute__((vector_size(16)));
  v4 lo_a = {lo, lo, lo, lo}, hi_a = {hi, hi, hi, hi}, lo_b = lo_a, hi_b = hi_a;
  int i = 0;
  // Eight samples per step; fewer than eight leave the lanes at their seeds of lo and hi, so the
  // merge below is still correct.
  for (; i + 8 <= count; i += 8) {
    v4 a, b;
    std::memcpy(&a, samples + i, sizeof a);
    std::memcpy(&b, samples + i + 4, sizeof b);
    lo_a = a < lo_a ? a : lo_a;
    hi_a = a > hi_a ? a : hi_a;
    lo_b = b < lo_b ? b : lo_b;
    hi_b = b > hi_b ? b : hi_b;
  }
  lo_a = lo_b < lo_a ? lo_b : lo_a;
  hi_a = hi_b > hi_a ? hi_b : hi_a;
  float l = lo, h = hi;
  for (int k = 0; k < 4; ++k) {
    l = lo_a[k] < l ? lo_a[k] : l;
    h = hi_a[k] > h ? hi_a[k] : h;
  }
  for (; i < count; ++i) {
    l = samples[i] < l ? samples[i] : l;
    h = samples[i] > h ? samples[i] : h;
  }
  lo = std::clamp(l, -1.0f, 1.0f);
  hi = std::clamp(h, -1.0f, 1.0f);
}

uint64_t waveform_clock_us() { return static_cast<uint64_t>(adp::clock_timestamp_us()); }

meter_waveform_feed_t::meter_waveform_feed_t(waveform_clock_fn clock) : clock_(clock ? clock : waveform_clock_us) {}

// Channels are clamped to 0..64. The generation changes only when the channel count or rate
// differs, so repeating the same reset keeps the drawing side's history. The block size is zeroed
// until pre_heat or the audio sets it again.
void meter_waveform_feed_t::reset(int channels, double sample_rate) {
  channels = std::clamp(channels, 0, c_waveform_max_channels);
  const bool same = channels == ring_channels_.load() && sample_rate == sample_rate_.load();
  sample_rate_ = sample_rate;
  block_size_ = 0;
  ring_channels_ = channels;
  samples_in_current_ = 0;
  if (!same) ++generation_;  // the drawing side restarts its history at its next frame
}

void meter_waveform_feed_t::pre_heat(int block_size) {
  block_size_ = block_size;
  const auto channels = static_cast<size_t>(ring_channels_.load());
  running_min_.assign(channels, 0.0f);
  running_max_.assign(channels, 0.0f);
  const double rate = sample_rate_.load();
  if (rate <= 0 || block_size <= 0) return;
  // About one slot per three blocks per second, rounded up to a power of two: at 48000 Hz with
  // 512-frame blocks, 31.25 gives 32. The pixel count is how many pixels one block completes, plus
  // one.
  const auto slots = std::bit_ceil(static_cast<uint32_t>(std::ceil(rate / block_size / 3.0)));
  const auto pixels = static_cast<size_t>(block_size / samples_in_pixel()) + 1;
  {
    std::lock_guard lock(pool_mutex_);
    pool_.clear();
    pool_.reserve(2 * slots);  // batches dropped on overflow come back without growing it
    for (uint32_t i = 0; i < slots; ++i) {
      auto batch = std::make_shared<waveform_batch_t>();
      batch->min_values.reserve(channels * pixels);
      batch->max_values.reserve(channels * pixels);
      batch->channels = static_cast<int32_t>(channels);
      batch->pixels = static_cast<int32_t>(pixels);
      pool_.push_back(std::move(batch));
    }
  }
  std::lock_guard lock(ring_mutex_);
  // Waiting batches are discarded here, on the main thread, never released by the audio thread.
  slots_.assign(slots, nullptr);
  write_ = 0;
  read_ = 0;
}

void meter_waveform_feed_t::fold(const float* samples, int from, int to, float& lo, float& hi) const {
  waveform_fold(samples + from, to - from, lo, hi);
}

// Example with samples_in_pixel() at 1500, 1000 samples already in the pixel and 512 frames: need
// is 500, so e is 500. The total is 1512, so P is 1 and the batch holds the running pixel.
// consumed is 500, and the remaining 12 samples start the next pixel.
void meter_waveform_feed_t::process_waveform(const float* const* data, int channels, int frames) {
  const double spp = samples_in_pixel();
  if (data == nullptr || frames <= 0 || spp <= 0) return;
  // Channels beyond those sized by pre_heat are ignored. Before pre_heat none are processed,
  // though pixels are still counted.
  const int C = std::clamp(channels, 0, static_cast<int>(running_min_.size()));
  // The block size reported in timing only grows to the largest block seen.
  if (frames > block_size_.load(std::memory_order_relaxed)) block_size_.store(frames, std::memory_order_relaxed);
  const double need = spp - samples_in_current_;
  const int e = static_cast<int>(std::min(static_cast<double>(frames), need));
  for (int c = 0; c < C; ++c) {
    if (data[c]) fold(data[c], 0, e, running_min_[static_cast<size_t>(c)], running_max_[static_cast<size_t>(c)]);
  }
  samples_in_current_ += frames;
  // The current pixel is still incomplete, so nothing is committed.
  if (frames < need) return;

  const int P = static_cast<int>(samples_in_current_ / spp);
  waveform_batch_ptr batch = get_batch();
  const auto n = static_cast<size_t>(C) * static_cast<size_t>(P);
  batch->min_values.assign(n, 0.0f);
  batch->max_values.assign(n, 0.0f);
  batch->pixels = P;
  batch->channels = C;
  for (int c = 0; c < C; ++c) {
    batch->min_values[static_cast<size_t>(c)] = running_min_[static_cast<size_t>(c)];
    batch->max_values[static_cast<size_t>(c)] = running_max_[static_cast<size_t>(c)];
    if (!data[c]) continue;
    // Pixels after the first each cover one span of spp samples, offset by the e samples that
    // completed the first. A null channel leaves them at 0.
    for (int i = 1; i < P; ++i) {
      const size_t at = static_cast<size_t>(i) * static_cast<size_t>(C) + static_cast<size_t>(c);
      fold(data[c], static_cast<int>((i - 1) * spp + e), std::min(static_cast<int>(i * spp + e), frames),
           batch->min_values[at], batch->max_values[at]);
    }
  }
  batch->timestamp_us = clock_();
  commit_batch(std::move(batch));

  const double consumed = spp * (P - 1) + e;
  for (int c = 0; c < C; ++c) {
    float& lo = running_min_[static_cast<size_t>(c)];
    float& hi = running_max_[static_cast<size_t>(c)];
    // Running extremes restart at zero, so every pixel's range includes zero.
    lo = hi = 0.0f;
    if (data[c]) fold(data[c], static_cast<int>(consumed), frames, lo, hi);
  }
  samples_in_current_ = frames - consumed;
}

waveform_batch_ptr meter_waveform_feed_t::get_batch() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      waveform_batch_ptr batch = std::move(pool_.back());
      pool_.pop_back();
      return batch;
    }
  }
  auto batch = std::make_shared<waveform_batch_t>();  // pool exhausted: no pixel is lost
  batch->channels = ring_channels_.load();
  return batch;
}

void meter_waveform_feed_t::commit_batch(waveform_batch_ptr batch) {
  waveform_batch_ptr dropped;
  {
    std::lock_guard lock(ring_mutex_);
    // No slots before pre_heat, or with a zero rate or block size: the batch goes straight back to
    // the pool.
    const auto count = static_cast<uint32_t>(slots_.size());
    if (count == 0) {
      dropped = std::move(batch);
    } else {
      const uint32_t write = write_.load(), read = read_.load();
      slots_[write % count] = std::move(batch);
      // When the ring is full, the oldest waiting batch is dropped to make room, so at most count
      // - 1 batches wait. Dropped batches return to the pool after the lock is released.
      if ((write + 1) % count == read % count) {
        dropped = std::move(slots_[read % count]);
        read_ = read + 1;
      }
      write_ = write + 1;
    }
  }
  if (dropped) return_batch(std::move(dropped));
}

waveform_batch_ptr meter_waveform_feed_t::take_batch() {
  // Unlocked early exit when nothing waits, repeated under the lock. The signed difference of the
  // 32-bit counters stays correct across wraparound.
  if (static_cast<int32_t>(write_.load() - read_.load()) <= 0) return nullptr;
  std::lock_guard lock(ring_mutex_);
  const uint32_t read = read_.load();
  if (static_cast<int32_t>(write_.load() - read) <= 0 || slots_.empty()) return nullptr;
  waveform_batch_ptr batch = std::move(slots_[read % slots_.size()]);
  read_ = read + 1;
  return batch;
}

void meter_waveform_feed_t::return_batch(waveform_batch_ptr batch) {
  if (!batch) return;
  std::lock_guard lock(pool_mutex_);
  pool_.push_back(std::move(batch));
}

waveform_timing_t meter_waveform_feed_t::timing() const {
  return {sample_rate_.load(), block_size_.load(), ring_channels_.load(), generation_.load()};
}

int meter_waveform_feed_t::ring_slots() const {
  std::lock_guard lock(ring_mutex_);
  return static_cast<int>(slots_.size());
}

size_t meter_waveform_feed_t::pool_size() const {
  std::lock_guard lock(pool_mutex_);
  return pool_.size();
}
