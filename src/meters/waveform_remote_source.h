// The drawing side's batch source when the waveform's audio side runs in another process
// (the plug-in in its host, the drawing in the editor's helper): the timing and the batches
// arrive as bytes and wait here for the next frame. Batches are recycled through a pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "meters/waveform_batch.h"

class waveform_remote_source_t final : public waveform_batch_source_it {
 public:
  // A drawing side that falls behind keeps the newest batches, as the in-process ring does.
  static constexpr size_t c_max_waiting = 31;

  /// Any thread (the connection's reader): false when the bytes are not a timing record.
  bool receive_timing(const uint8_t* data, size_t size);
  /// Any thread: false when the bytes are not one well-formed batch.
  bool receive_batch(const uint8_t* data, size_t size);

  waveform_batch_ptr take_batch() override;
  void return_batch(waveform_batch_ptr batch) override;
  waveform_timing_t timing() const override;

 private:
  mutable std::mutex mutex_;
  waveform_timing_t timing_{};
  std::deque<waveform_batch_ptr> waiting_;
  std::vector<waveform_batch_ptr> pool_;
};
