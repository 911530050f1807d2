/*
 * Implements the source block, which fills each of the c_ring_channels buffers with signal_at, and
 * two reader doubles. One reader copies every block it is handed. The other checks each sample
 * against the signal that continues from its first block's time, and counts mismatches and
 * receive-thread allocations.
 */
#include "link/region_test_support.h"

#include <optional>

#include "support/alloc_counter.h"

namespace link_test {

source_block_t::source_block_t(uint32_t frames) : frames_(frames), channels_(c_ring_channels) {
  for (auto& channel : channels_) {
    channel.assign(frames, 0.0f);
    // The pointer is taken after assign and the buffers are never resized afterwards, so it stays
    // valid.
    pointers_.push_back(channel.data());
  }
}

void source_block_t::fill(uint64_t t) {
  for (uint32_t c = 0; c < c_ring_channels; ++c)
    for (uint32_t i = 0; i < frames_; ++i) channels_[c][i] = signal_at(c, t + i);
}

bool source_block_t::all_zero() const {
  for (const auto& channel : channels_)
    for (const float sample : channel)
      if (sample != 0.0f) return false;
  return true;
}

void recording_client_t::process_data_block(const kv_tavlin_driver_client_data_t& data) {
  received_block_t block{data.channels, data.frames, data.sample_time, data.sample_rate, data.start_time, {}};
  for (uint32_t c = 0; c < data.channels; ++c) block.samples.emplace_back(data.buffers[c], data.buffers[c] + data.frames);
  blocks.push_back(std::move(block));
}

void checking_client_t::process_data_block(const kv_tavlin_driver_client_data_t& data) {
  // Created on the receive thread's first block and kept, so later counts cover only the steady
  // state.
  static thread_local std::optional<test_support::allocation_scope_t> scope;
  if (!scope) scope.emplace();
  if (blocks.load() == 0) first_time = data.sample_time;
  // The expected time of this block's first frame: with a first time of 48000 and 256 frames
  // already seen, the second block starts at 48256.
  const uint64_t t = first_time.load() + frames.load();
  for (uint32_t c = 0; c < data.channels; ++c)
    for (uint32_t i = 0; i < data.frames; ++i)
      if (data.buffers[c][i] != signal_at(c, t + i)) mismatches.fetch_add(1);
  frames += data.frames;
  last_block_frames = data.frames;
  blocks.fetch_add(1);
  allocations = scope->count();
}

}  // namespace link_test
