#include "driver/deinterleave.h"

#include <cstddef>

// Four frames of every channel at a time: each channel receives four adjacent samples, which
// the compiler turns into 4x4 transposes of whole vectors, where a loop over one channel at a
// time gathers one float per 64-byte frame and runs at a quarter of the speed.
void kv_deinterleave16(const float* __restrict interleaved, uint32_t frames, float* const* channels) {
  constexpr uint32_t c_block = 4;
  uint32_t f = 0;
  for (; f + c_block <= frames; f += c_block) {
    const float* __restrict in = interleaved + static_cast<size_t>(f) * c_device_channels;
    for (uint32_t c = 0; c < c_device_channels; ++c) {
      float* __restrict out = channels[c] + f;
      out[0] = in[c];
      out[1] = in[c_device_channels + c];
      out[2] = in[2 * c_device_channels + c];
      out[3] = in[3 * c_device_channels + c];
    }
  }
  for (; f < frames; ++f)
    for (uint32_t c = 0; c < c_device_channels; ++c)
      channels[c][f] = interleaved[static_cast<size_t>(f) * c_device_channels + c];
}

void kv_deinterleave16_reference(const float* interleaved, uint32_t frames, float* const* channels) {
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < c_device_channels; ++c) channels[c][f] = interleaved[f * c_device_channels + c];
}
