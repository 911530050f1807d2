// The WriteMix block's de-interleave: 16 interleaved channels into 16 channel buffers.
#pragma once

#include <cstdint>

constexpr uint32_t c_device_channels = 16;

/// Audio server IO thread. Channel c, frame f = interleaved[f * 16 + c]. Written as one
/// plain loop per channel so that the compiler vectorises it; no allocation.
void kv_deinterleave16(const float* interleaved, uint32_t frames, float* const* channels);
/// Plain scalar reference of the same.
void kv_deinterleave16_reference(const float* interleaved, uint32_t frames, float* const* channels);
