/*
 * The drawing side of the waveform. waveform_history_t keeps, per channel, a min ring and a max
 * ring indexed from a write position that moves down, so index(0) is always the newest pixel.
 * meter_waveform_model_t, once per frame in process_batches, reads the source's timing, drains
 * every waiting batch into the history and hands each batch back to the source for reuse. When a
 * frame brings no batch, it pushes silence at the pixel rate instead. A change of generation,
 * channel count, points or scale rebuilds the history, and lane_data then copies the newest pixels
 * out for drawing.
 */
#include "meters/waveform_model.h"

#include <algorithm>
#include <bit>
#include <utility>

void waveform_history_t::rebuild(int channels, int ring_size) {
  // Bumped first, so even a rebuild to zero channels or zero size counts as a change of what is
  // shown.
  ++revision_;
  ring_size_ = std::max(ring_size, 0);
  // Negative arguments clamp to zero. Every ring starts as zeros, so a fresh history draws as
  // silence until pixels arrive; max_ copies min_ to get the same shape.
  min_.assign(static_cast<size_t>(std::max(channels, 0)), std::vector<float>(static_cast<size_t>(ring_size_), 0.0f));
  max_ = min_;
  position_ = 0;
}

void waveform_history_t::apply(const waveform_batch_t& batch) {
  if (batch.pixels > 0) ++revision_;
  // Extra channels on either side are ignored: a 2-channel batch into a 1-channel history writes
  // only channel 0.
  const int channels = std::min(batch.channels, this->channels());
  for (int p = 0; p < batch.pixels; ++p) {
    // position_ is uint32_t and wraps from 0 to 2^32-1; with the power-of-two sizes
    // adjust_pixel_rb gives, which divide 2^32, index() stays continuous across the wrap. It still
    // moves for an empty ring, and the continue keeps index() from dividing by zero.
    --position_;
    if (ring_size_ == 0) continue;
    const size_t at = index(0);
    for (int c = 0; c < channels; ++c) {
      // Batch values are pixel-major: with 2 channels, pixel 3 of channel 1 is at 3*2+1 = 7.
      const size_t from = static_cast<size_t>(p) * static_cast<size_t>(batch.channels) + static_cast<size_t>(c);
      // A batch whose vectors are shorter than pixels x channels stops that pixel's copy instead
      // of reading past them.
      if (from >= batch.min_values.size() || from >= batch.max_values.size()) break;
      min_[static_cast<size_t>(c)][at] = batch.min_values[from];
      max_[static_cast<size_t>(c)][at] = batch.max_values[from];
    }
  }
}

void waveform_history_t::push_silence(int count) {
  if (count > 0) ++revision_;
  for (int i = 0; i < count; ++i) {
    --position_;
    if (ring_size_ == 0) continue;
    const size_t at = index(0);
    for (auto& ring : min_) ring[at] = 0.0f;
    for (auto& ring : max_) ring[at] = 0.0f;
  }
}

// The caller keeps count within ring_size(); beyond it, index() wraps and the same pixels repeat.
void waveform_history_t::copy_newest(int c, int count, float* mins, float* maxs) const {
  for (int k = 0; k < count; ++k) {
    mins[k] = min_at(c, k);
    maxs[k] = max_at(c, k);
  }
}

// A null clock falls back to the wall clock, so clock_ is never null.
meter_waveform_model_t::meter_waveform_model_t(std::shared_ptr<waveform_batch_source_it> source, waveform_clock_fn clock)
    : source_(std::move(source)), clock_(clock ? clock : waveform_clock_us) {}

void meter_waveform_model_t::set_source(std::shared_ptr<waveform_batch_source_it> source) {
  source_ = std::move(source);
  // Forces the next process_batches to adopt the new source's timing and rebuild the history, even
  // if the generation numbers happen to match.
  timing_known_ = false;
}

void meter_waveform_model_t::set_waveform_descriptor(const metal_waveform_stream_descriptor_t& d) {
  const bool channels_changed = d.channels != descriptor_.channels;
  const bool points_changed = d.points != descriptor_.points;
  descriptor_ = d;
  // Other descriptor fields only refresh the uniforms. The history is resized only once the audio
  // side's sample rate is known; rebuild_ tells the GL side its buffers no longer fit.
  if (points_changed || channels_changed) {
    if (timing_.sample_rate > 0) adjust_pixel_rb();
    rebuild_ = true;
  }
  refresh_uniforms();
}

void meter_waveform_model_t::refresh_uniforms() {
  uniforms_.colour0 = meter_colour(descriptor_.colour0);
  uniforms_.colour1 = meter_colour(descriptor_.colour1);
  uniforms_.colour2 = meter_colour(descriptor_.colour2);
  uniforms_.lane_width = static_cast<float>(descriptor_.lane_width);
  uniforms_.points = static_cast<float>(descriptor_.points);
  uniforms_.shader_scalar = descriptor_.shader_scalar;
  uniforms_.points_i = descriptor_.points;
}

void meter_waveform_model_t::scale_factor_changed(float scale) {
  // Exact comparison: repeating the current scale keeps the history.
  if (scale == scale_) return;
  scale_ = scale;
  if (descriptor_.points != 0 && timing_.sample_rate > 0) adjust_pixel_rb();
}

void meter_waveform_model_t::set_drawable_size(int width_px, int height_px) {
  uniforms_.drawable_width = static_cast<uint32_t>(std::max(width_px, 0));
  uniforms_.drawable_height = static_cast<uint32_t>(std::max(height_px, 0));
}

void meter_waveform_model_t::adjust_pixel_rb() {
  // The ring holds points x scale pixels, truncated and rounded up to a power of two: 300 points
  // at scale 2 give 600, and so 1024.
  auto ring = static_cast<uint32_t>(std::max(0.0f, static_cast<float>(descriptor_.points) * scale_));
  if (ring != 0) ring = std::bit_ceil(ring);
  // The channel count comes from the audio side's timing, not from the descriptor.
  history_.rebuild(timing_.channels, static_cast<int>(ring));
  // Zero disables silence padding until the next batch gives a timestamp.
  last_timestamp_us_ = 0;
}

void meter_waveform_model_t::process_batches() {
  if (!source_) return;
  const waveform_timing_t now = source_->timing();
  if (!timing_known_ || now.generation != timing_.generation) {
    timing_ = now;
    timing_known_ = true;
    adjust_pixel_rb();  // channels or sample rate changed: the history restarts
  } else {
    timing_ = now;
  }
  bool any = false;
  // Every waiting batch is applied in arrival order and returned at once, so the source can reuse
  // it.
  while (waveform_batch_ptr batch = source_->take_batch()) {
    any = true;
    history_.apply(*batch);
    last_timestamp_us_ = batch->timestamp_us;
    source_->return_batch(std::move(batch));
  }
  // Silence is considered only on frames without a batch, and only once a sample rate is known,
  // since block_us divides by it.
  if (!any && timing_.sample_rate > 0) add_silence_if_needed();
}

void meter_waveform_model_t::add_silence_if_needed() {
  if (last_timestamp_us_ == 0) return;
  const uint64_t elapsed = clock_() - last_timestamp_us_;
  // For example, 512-sample blocks at 48 kHz give 10666 µs.
  const auto block_us = static_cast<uint64_t>(timing_.block_size / timing_.sample_rate * 1e6);
  // Batches come once per pixel period at best, so with blocks shorter than a pixel two block
  // times pass between ordinary batches: wait for two periods of whichever is longer.
  if (elapsed <= 2 * std::max(block_us, c_waveform_pixel_us)) return;
  // The count is capped at the ring size, since more would only overwrite the same cleared ring.
  // With 3.5 pixel periods elapsed, k is 3 and half a period stays pending.
  const auto k = std::min<uint64_t>(static_cast<uint64_t>(history_.ring_size()), elapsed / c_waveform_pixel_us);
  history_.push_silence(static_cast<int>(k));
  last_timestamp_us_ += k * c_waveform_pixel_us;  // the unfilled part of a period carries over
}

int meter_waveform_model_t::vertex_count() const {
  // Each of the points - 1 segments per channel is two triangles of three vertices: 2 channels at
  // 100 points give 2 x 99 x 6 = 1188.
  if (descriptor_.channels <= 0 || descriptor_.points < 2) return 0;
  return descriptor_.channels * (descriptor_.points - 1) * 6;
}

bool meter_waveform_model_t::lane_data(std::vector<float>& mins, std::vector<float>& maxs,
                                       std::vector<float>& lanes) const {
  const int lanes_n = std::max(descriptor_.channels, 0), points = std::max(descriptor_.points, 0);
  if (descriptor_.lane_width == 0 || lanes_n == 0 || points == 0) return false;
  // Buffers are channel-major, points values per lane, and zeroed first, so a lane without history
  // draws flat.
  mins.assign(static_cast<size_t>(lanes_n) * static_cast<size_t>(points), 0.0f);
  maxs.assign(mins.size(), 0.0f);
  lanes.resize(static_cast<size_t>(lanes_n) * 2);
  for (int i = 0; i < lanes_n; ++i) {
    const size_t at = static_cast<size_t>(i) * static_cast<size_t>(points);
    // A ring of exactly `points` pixels holds all of them; only a shorter one is left blank.
    if (i < history_.channels() && history_.ring_size() >= points) history_.copy_newest(i, points, &mins[at], &maxs[at]);
    // Each lane's origin is an (x, y) pair: x advances by lane_step per lane and y is shared.
    lanes[static_cast<size_t>(i) * 2] = descriptor_.lane_origin_x + static_cast<float>(i) * descriptor_.lane_step;
    lanes[static_cast<size_t>(i) * 2 + 1] = descriptor_.lane_origin_y;
  }
  return true;
}
