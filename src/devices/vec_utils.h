// Interleaving between one interleaved buffer and per-channel pointers.
#pragma once

namespace vec_utils {

/// Channel c, frame i comes from interleaved position i * num_channels + c. Any thread.
inline void deinterleave(const float* interleaved, float* const* channels, int num_channels, int num_frames) {
  for (int c = 0; c < num_channels; ++c) {
    float* dst = channels[c];
    const float* src = interleaved + c;
    for (int i = 0; i < num_frames; ++i) dst[i] = src[i * num_channels];
  }
}

/// The inverse of deinterleave. Any thread.
inline void interleave(const float* const* channels, float* interleaved, int num_channels, int num_frames) {
  for (int c = 0; c < num_channels; ++c) {
    const float* src = channels[c];
    float* dst = interleaved + c;
    for (int i = 0; i < num_frames; ++i) dst[i * num_channels] = src[i];
  }
}

}  // namespace vec_utils
