/*
 * Builds solo/mute snapshots and applies them per block. The constructor folds solos and mutes
 * into one active flag per channel and preallocates the pointer array and zero buffer. process
 * then only fills pointers: the input for active channels, and the shared zeros for the rest (null
 * when the block is too long).
 */
#include "render/solo_mute.h"

#include <atomic>
#include <stdexcept>

#include "foundation/lgr.h"

namespace {

// Any solo limits playback to soloed channels, and a mute still silences a soloed one; with solos
// {0,1,1} and mutes {0,1,0} only channel 2 plays.
bit_array_t active_channels(const bit_array_t& solos, const bit_array_t& mutes) {
  bool any_solo = false;
  for (bool s : solos) any_solo = any_solo || s;
  bit_array_t active(solos.size());
  for (size_t i = 0; i < solos.size(); ++i) active[i] = (!any_solo || solos[i]) && !mutes[i];
  return active;
}

// Both are shared by every snapshot, so each message appears once per process.
std::atomic<bool> s_mismatch_logged{false};
lgr_once_t s_long_block;

}  // namespace

solo_mute_t::solo_mute_t(const bit_array_t& solos, const bit_array_t& mutes, int buffer_size) {
  if (solos.size() != mutes.size()) {
    static constexpr const char* message = "solo_mute_t::solo_mute_t dimensions of solos & mutes arrays do not match";
    lgr_err(lgr_area_audio, "%s", message);
    throw std::runtime_error(message);
  }
  active_ = active_channels(solos, mutes);
  muted_ = mutes;
  outputs_.assign(active_.size(), nullptr);
  zeros_.assign(static_cast<size_t>(buffer_size > 0 ? buffer_size : 0), 0.0f);
}

const float* const* solo_mute_t::process(const float* const* input, int channels, int frames) {
  if (channels != num_channels()) {
    if (!s_mismatch_logged.exchange(true)) {
      lgr_err(lgr_area_audio, "solo_mute_t::process - number of channels doesn't match: expected: %d gotten: %d",
              num_channels(), channels);
    }
    return input;
  }
  // Sized when the snapshot was built for the prepared block size; never grown here.
  const float* silence = zeros_.data();
  if (frames > zero_frames()) {
    s_long_block.err(lgr_area_audio, "solo_mute_t::process - block of %d frames, longer than the %d prepared", frames,
                     zero_frames());
    silence = nullptr;
  }
  for (size_t i = 0; i < active_.size(); ++i) outputs_[i] = active_[i] ? input[i] : silence;
  return outputs_.data();
}
