#include "driver/deinterleave.h"

#include <cstddef>

void kv_deinterleave16(const float* __restrict interleaved, uint32_t frames, float* const* channels) {
  for (uint32_t c = 0; c < c_device_channels; ++c) {
    float* __restrict out = channels[c];
    const float* __restrict in = interleaved + c;
    for (uint32_t f = 0; f < frames; ++f) out[f] = in[static_cast<size_t>(f) * c_device_channels];
  }
}

void kv_deinterleave16_reference(const float* interleaved, uint32_t frames, float* const* channels) {
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < c_device_channels; ++c) channels[c][f] = interleaved[f * c_device_channels + c];
}
