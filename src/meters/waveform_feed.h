// The audio side of the waveform: folds each processed block into pixels of 1/32 s (minimum
// and maximum per channel) and hands finished pixels to the drawing side in batches through a
// small commit ring. Batches travel pool -> audio thread -> ring -> drawing side -> pool, so
// the audio thread allocates nothing once pre_heat has filled the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "meters/meter_slot_waveform.h"
#include "meters/waveform_batch.h"

/// Audio thread: folds `count` samples into a running minimum and maximum, each kept within
/// [-1, 1]. The reference folds sample by sample; the fast one gives the same result.
void waveform_fold(const float* samples, int count, float& lo, float& hi);
void waveform_fold_reference(const float* samples, int count, float& lo, float& hi);

using waveform_clock_fn = uint64_t (*)();

/// Wall-clock microseconds (the default clock of the waveform).
uint64_t waveform_clock_us();

class meter_waveform_feed_t final : public meter_slot_waveform_it, public waveform_batch_source_it {
 public:
  explicit meter_waveform_feed_t(waveform_clock_fn clock = waveform_clock_us);

  void reset(int channels, double sample_rate) override;
  void pre_heat(int block_size) override;
  /// Audio thread.
  void process_waveform(const float* const* data, int channels, int frames) override;

  waveform_batch_ptr take_batch() override;
  void return_batch(waveform_batch_ptr batch) override;
  waveform_timing_t timing() const override;

  /// Any thread: samples per pixel (sample rate / 32).
  double samples_in_pixel() const { return sample_rate_.load() * c_waveform_pixel_s; }
  /// Any thread: ring slots (and batches made ahead); batches waiting.
  int ring_slots() const;
  uint32_t waiting() const { return write_.load() - read_.load(); }
  /// Main thread (tests): batches in the pool.
  size_t pool_size() const;

 private:
  /// Audio thread: a pooled batch, or a new one when the pool is empty.
  waveform_batch_ptr get_batch();
  /// Audio thread: into the ring; the oldest waiting batch goes back to the pool on overflow.
  void commit_batch(waveform_batch_ptr batch);
  void fold(const float* samples, int from, int to, float& lo, float& hi) const;

  waveform_clock_fn clock_;
  std::atomic<double> sample_rate_{0};
  std::atomic<int> block_size_{0};
  std::atomic<int> ring_channels_{0};
  std::atomic<uint32_t> generation_{0};

  // Running pixel: audio thread only (and reset / pre_heat under the processor's mutex).
  std::vector<float> running_min_, running_max_;
  double samples_in_current_ = 0;

  mutable std::mutex pool_mutex_;
  std::vector<waveform_batch_ptr> pool_;

  mutable std::mutex ring_mutex_;
  std::vector<waveform_batch_ptr> slots_;
  std::atomic<uint32_t> read_{0}, write_{0};
};
