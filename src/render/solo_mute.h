// An immutable solo/mute snapshot applied on the audio thread. Every edit of the matrix
// builds a new one; the audio thread picks it up at the next block.
#pragma once

#include <cstddef>
#include <vector>

using bit_array_t = std::vector<bool>;

class solo_mute_t {
 public:
  /// Control thread. Throws std::runtime_error when solos and mutes differ in length.
  /// `buffer_size`: the longest block it will be given (the zero buffer's length).
  solo_mute_t(const bit_array_t& solos, const bit_array_t& mutes, int buffer_size);

  /// Audio thread; allocates nothing. Returns per-channel pointers: the input, or a shared
  /// zero buffer for a silenced channel. A channel count other than the snapshot's passes the
  /// input unchanged. A block longer than the zero buffer (a host breaking its maximum block
  /// size) gets null for silenced channels, which the render path takes as silence (logged
  /// once).
  const float* const* process(const float* const* input, int channels, int frames);

  int num_channels() const { return static_cast<int>(active_.size()); }
  int zero_frames() const { return static_cast<int>(zeros_.size()); }
  bool is_active(int channel) const { return active_[static_cast<std::size_t>(channel)]; }
  /// Audio thread: the channel's mute as the snapshot was built (solos aside); false beyond
  /// the snapshot's channels. The pre meter shows muted channels silent from this, so the
  /// audio thread never reads the matrix the snapshot was built from.
  bool is_muted(int channel) const {
    return channel >= 0 && static_cast<std::size_t>(channel) < muted_.size() && muted_[static_cast<std::size_t>(channel)];
  }

 private:
  std::vector<const float*> outputs_;
  std::vector<float> zeros_;
  bit_array_t active_;
  bit_array_t muted_;
};
