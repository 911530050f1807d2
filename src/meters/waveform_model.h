// The drawing side of the waveform without GL: the per-channel history rings, the batches
// taken from the audio side at every frame, the silence pushed when no audio arrives, the
// descriptor and the uniform block the waveform program reads.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "meters/meter_descriptors.h"
#include "meters/waveform_batch.h"
#include "meters/waveform_feed.h"

// The history: per channel a min ring and a max ring of R pixels (a power of two). The write
// position moves down before each pixel, so the newest pixel is at it and older ones follow.
class waveform_history_t {
 public:
  void rebuild(int channels, int ring_size);
  /// Writes the batch's pixels in order, oldest first.
  void apply(const waveform_batch_t& batch);
  /// Pushes `count` silent pixels.
  void push_silence(int count);
  int channels() const { return static_cast<int>(min_.size()); }
  int ring_size() const { return ring_size_; }
  uint32_t write_position() const { return position_; }
  /// The k-th newest pixel (k = 0 newest) of channel c.
  float min_at(int c, int k) const { return min_[static_cast<size_t>(c)][index(k)]; }
  float max_at(int c, int k) const { return max_[static_cast<size_t>(c)][index(k)]; }
  /// Copies the `count` newest pixels of channel c, newest first.
  void copy_newest(int c, int count, float* mins, float* maxs) const;
  /// Counts every change of what is shown (pixels written, history rebuilt).
  uint64_t revision() const { return revision_; }

 private:
  size_t index(int k) const { return (position_ + static_cast<uint32_t>(k)) % static_cast<uint32_t>(ring_size_); }
  std::vector<std::vector<float>> min_, max_;
  int ring_size_ = 0;
  uint32_t position_ = 0;
  uint64_t revision_ = 0;
};

// The waveform program's uniform block (std140): 80 bytes.
struct waveform_uniforms_t {
  uint32_t drawable_width = 0, drawable_height = 0;
  uint32_t padding[2] = {};
  meter_rgba_t colour0{}, colour1{}, colour2{};
  float lane_width = 0, points = 0;
  float shader_scalar = 0;
  int32_t points_i = 0;
};
static_assert(sizeof(waveform_uniforms_t) == 80);

class meter_waveform_model_t {
 public:
  explicit meter_waveform_model_t(std::shared_ptr<waveform_batch_source_it> source,
                                  waveform_clock_fn clock = waveform_clock_us);

  /// Main thread.
  void set_waveform_descriptor(const metal_waveform_stream_descriptor_t& d);
  /// Main thread: a new scale factor restarts the history at its new ring size.
  void scale_factor_changed(float scale);
  /// Main thread: the drawable size in pixels.
  void set_drawable_size(int width_px, int height_px);
  /// Main thread, at the start of every frame (drawn or not): follows the audio side's
  /// settings, applies waiting batches, or pushes silence when none came for a while.
  void process_batches();
  /// Main thread: the source the batches come from (the in-process feed, or a remote one).
  void set_source(std::shared_ptr<waveform_batch_source_it> source);

  /// Main thread: fills per-lane buffers (points values per lane, newest first) and lane
  /// origins in points; false when nothing is to be drawn.
  bool lane_data(std::vector<float>& mins, std::vector<float>& maxs, std::vector<float>& lanes) const;
  /// Main thread: true once after the descriptor changed what the GL buffers hold.
  bool take_rebuild() { return std::exchange(rebuild_, false); }

  const metal_waveform_stream_descriptor_t& descriptor() const { return descriptor_; }
  const waveform_uniforms_t& uniforms() const { return uniforms_; }
  const waveform_history_t& history() const { return history_; }
  uint64_t last_timestamp_us() const { return last_timestamp_us_; }
  /// Triangles' vertices for one frame: channels x (points - 1) x 6.
  int vertex_count() const;

 private:
  void adjust_pixel_rb();
  void add_silence_if_needed();
  void refresh_uniforms();

  std::shared_ptr<waveform_batch_source_it> source_;
  waveform_clock_fn clock_;
  metal_waveform_stream_descriptor_t descriptor_{};
  waveform_uniforms_t uniforms_{};
  waveform_history_t history_;
  waveform_timing_t timing_{};
  bool timing_known_ = false;
  float scale_ = 1.0f;
  bool rebuild_ = false;
  uint64_t last_timestamp_us_ = 0;
};
