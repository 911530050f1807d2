// An immutable solo/mute snapshot applied on the audio thread. Every edit of the matrix
// builds a new one; the audio thread picks it up at the next block.
#pragma once

#include <cstddef>
#include <vector>

using bit_array_t = std::vector<bool>;

class solo_mute_t {
 public:
  /// Control thread. Throws std::runtime_error when solos and mutes differ in length.
  solo_mute_t(const bit_array_t& solos, const bit_array_t& mutes, int buffer_size);

  /// Audio thread. Returns per-channel pointers: the input, or a shared zero buffer for a
  /// silenced channel. A channel count other than the snapshot's passes the input unchanged.
  const float* const* process(const float* const* input, int channels, int frames);

  int num_channels() const { return static_cast<int>(active_.size()); }
  bool is_active(int channel) const { return active_[static_cast<std::size_t>(channel)]; }

 private:
  std::vector<const float*> outputs_;
  std::vector<float> zeros_;
  bit_array_t active_;
};
