// Finished waveform pixels handed from the audio side to the drawing side, and what the
// drawing side needs to know about the audio side's timing. A batch can travel as bytes, so
// the drawing may run in another process than the audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One pixel lasts 1/32 s.
constexpr uint64_t c_waveform_pixel_us = 31250;
constexpr double c_waveform_pixel_s = 0.03125;

struct waveform_batch_t {
  uint64_t timestamp_us = 0;       // clock reading just before the batch was committed
  std::vector<float> min_values;   // pixel-major: pixel p of channel c at p * channels + c
  std::vector<float> max_values;   // same layout
  int32_t channels = 0;
  int32_t pixels = 0;
};
using waveform_batch_ptr = std::shared_ptr<waveform_batch_t>;

// The audio side's settings the drawing side follows.
struct waveform_timing_t {
  double sample_rate = 0;
  int block_size = 0;
  int channels = 0;           // history rings to keep
  uint32_t generation = 0;    // changes whenever the history must restart (channels or rate changed)
};

// Where the drawing side takes batches from.
class waveform_batch_source_it {
 public:
  virtual ~waveform_batch_source_it() = default;
  /// Drawing thread: the oldest waiting batch, or null when none waits.
  virtual waveform_batch_ptr take_batch() = 0;
  /// Drawing thread: a batch taken before, once applied.
  virtual void return_batch(waveform_batch_ptr batch) = 0;
  /// Drawing thread.
  virtual waveform_timing_t timing() const = 0;
};

// Limits a received batch must keep.
constexpr int32_t c_waveform_max_channels = 64;
constexpr int32_t c_waveform_max_pixels = 4096;

/// Appends the batch to `out` (little-endian host layout: timestamp, channels, pixels, mins, maxs).
void waveform_serialize_batch(const waveform_batch_t& batch, std::vector<uint8_t>& out);
/// Fills `batch` from bytes made by waveform_serialize_batch; false (batch unchanged) when the
/// bytes are not one well-formed batch.
bool waveform_deserialize_batch(const uint8_t* data, size_t size, waveform_batch_t& batch);
/// The timing as 24 bytes, and back.
void waveform_serialize_timing(const waveform_timing_t& timing, std::vector<uint8_t>& out);
bool waveform_deserialize_timing(const uint8_t* data, size_t size, waveform_timing_t& timing);
