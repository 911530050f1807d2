/*
 * The batch source for a waveform whose audio side runs elsewhere. The connection's reader thread
 * feeds serialized timing and batches through receive_timing and receive_batch. The drawing side
 * drains them with take_batch and hands them back with return_batch. One mutex guards the timing,
 * the waiting queue and the pool, and batches circulate pool -> waiting -> drawing side -> pool.
 */
#include "meters/waveform_remote_source.h"

#include <memory>

bool waveform_remote_source_t::receive_timing(const uint8_t* data, size_t size) {
  waveform_timing_t timing;
  if (!waveform_deserialize_timing(data, size, timing)) return false;
  std::lock_guard lock(mutex_);
  if (timing.generation != timing_.generation) waiting_.clear();  // batches of the old settings
  timing_ = timing;
  return true;
}

bool waveform_remote_source_t::receive_batch(const uint8_t* data, size_t size) {
  waveform_batch_ptr batch;
  {
    std::lock_guard lock(mutex_);
    // Only the pool access holds the lock; deserializing happens outside it, so take_batch is not
    // held up by parsing.
    if (!pool_.empty()) {
      batch = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!batch) batch = std::make_shared<waveform_batch_t>();
  if (!waveform_deserialize_batch(data, size, *batch)) {
    // A malformed batch goes back to the pool rather than being dropped, so its buffers are
    // reused.
    return_batch(std::move(batch));
    return false;
  }
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(batch));
  // On overflow the oldest waiting batch is recycled, so at most c_max_waiting wait and the newest
  // survive.
  if (waiting_.size() > c_max_waiting) {
    pool_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return true;
}

waveform_batch_ptr waveform_remote_source_t::take_batch() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) return nullptr;
  waveform_batch_ptr batch = std::move(waiting_.front());
  waiting_.pop_front();
  return batch;
}

void waveform_remote_source_t::return_batch(waveform_batch_ptr batch) {
  // Null is ignored, so it never enters the pool.
  if (!batch) return;
  std::lock_guard lock(mutex_);
  pool_.push_back(std::move(batch));
}

waveform_timing_t waveform_remote_source_t::timing() const {
  std::lock_guard lock(mutex_);
  return timing_;
}
