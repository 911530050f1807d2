/*
 * Converts waveform batches and timing to flat host-order bytes and back so they can pass between
 * processes. A batch is a 16-byte header (timestamp at 0, channels at 8, pixels at 12) followed by
 * all minima, then all maxima. Timing is a fixed 24-byte record.
 */
#include "meters/waveform_batch.h"

#include <cstring>

namespace {

// Appends the object's bytes as they lie in memory, in host byte order.
template <typename T>
void put(std::vector<uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <typename T>
T get(const uint8_t* data, size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof(T));
  return value;
}

constexpr size_t c_batch_header = 16;
constexpr size_t c_timing_size = 24;

}  // namespace

// Expects min_values and max_values to hold at least channels x pixels floats. Example: 2 channels
// and 3 pixels append 16 + 2*6*4 = 64 bytes.
void waveform_serialize_batch(const waveform_batch_t& batch, std::vector<uint8_t>& out) {
  put(out, batch.timestamp_us);
  put(out, batch.channels);
  put(out, batch.pixels);
  const size_t n = static_cast<size_t>(batch.channels) * static_cast<size_t>(batch.pixels);
  const auto* mins = reinterpret_cast<const uint8_t*>(batch.min_values.data());
  const auto* maxs = reinterpret_cast<const uint8_t*>(batch.max_values.data());
  out.insert(out.end(), mins, mins + n * sizeof(float));
  out.insert(out.end(), maxs, maxs + n * sizeof(float));
}

bool waveform_deserialize_batch(const uint8_t* data, size_t size, waveform_batch_t& batch) {
  if (data == nullptr || size < c_batch_header) return false;
  const auto channels = get<int32_t>(data, 8);
  const auto pixels = get<int32_t>(data, 12);
  // The counts are checked against the limits before n is computed, so n is at most 64 x 4096 and
  // the size check below cannot overflow.
  if (channels < 0 || channels > c_waveform_max_channels || pixels < 0 || pixels > c_waveform_max_pixels) return false;
  const size_t n = static_cast<size_t>(channels) * static_cast<size_t>(pixels);
  // Only an exact size is accepted, so trailing or missing bytes reject the whole buffer before
  // `batch` is touched.
  if (size != c_batch_header + 2 * n * sizeof(float)) return false;
  batch.timestamp_us = get<uint64_t>(data, 0);
  batch.channels = channels;
  batch.pixels = pixels;
  batch.min_values.resize(n);
  batch.max_values.resize(n);
  std::memcpy(batch.min_values.data(), data + c_batch_header, n * sizeof(float));
  std::memcpy(batch.max_values.data(), data + c_batch_header + n * sizeof(float), n * sizeof(float));
  return true;
}

// Layout: rate as a double at 0, block size at 8, channels at 12, generation at 16, and 4 zero
// bytes at 20 to make 24.
void waveform_serialize_timing(const waveform_timing_t& timing, std::vector<uint8_t>& out) {
  put(out, timing.sample_rate);
  put(out, static_cast<int32_t>(timing.block_size));
  put(out, static_cast<int32_t>(timing.channels));
  put(out, timing.generation);
  put(out, uint32_t{0});
}

bool waveform_deserialize_timing(const uint8_t* data, size_t size, waveform_timing_t& timing) {
  if (data == nullptr || size != c_timing_size) return false;
  const auto rate = get<double>(data, 0);
  const auto block = get<int32_t>(data, 8);
  const auto channels = get<int32_t>(data, 12);
  // Written negated so a NaN rate is rejected too; the padding bytes are not checked.
  if (!(rate >= 0 && rate <= 1e6) || block < 0 || channels < 0 || channels > c_waveform_max_channels) return false;
  timing = {rate, block, channels, get<uint32_t>(data, 16)};
  return true;
}
