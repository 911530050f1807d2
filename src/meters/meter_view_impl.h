// Internal: the state the view and its drawing objects share, and the drawing objects' base.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "meters/meter_damage.h"
#include "meters/meter_view.h"

struct meter_view_impl_t;

// Base of the three drawing objects. All calls on the main thread with the GL context current
// (construct_pipeline, release_pipeline, draw, scale_factor_changed) or without GL
// (viewport_size_changed).
class metal_object_t : public meter_slot_it {
 public:
  struct cx_t {
    meter_view_impl_t* impl = nullptr;
    float scale = 1.0f;
  };
  /// False (and logged) when the program could not be built; the slot then draws nothing.
  virtual bool construct_pipeline(meter_view_impl_t* impl) = 0;
  virtual void release_pipeline() = 0;
  virtual void viewport_size_changed(meter_view_impl_t*) {}
  virtual void scale_factor_changed(cx_t&) {}
  virtual void draw(cx_t& cx) = 0;
};

struct meter_view_impl_t {
  mutable std::mutex descriptors_mutex;
  std::vector<metal_meter_stream_descriptor_t> descriptors;
  metal_meter_data_provider_it* provider = nullptr;
  meter_view_host_it* host = nullptr;

  float x = 0, y = 0, width = 0, height = 0;  // frame, points
  bool visible = true;
  bool suspended = false;

  float scale = 0.0f;  // 0 until the first frame
  int drawable_width = 0, drawable_height = 0;
  bool clipping = false;
  int clip_x = 0, clip_y = 0, clip_w = 0, clip_h = 0;          // points
  uint32_t scissor[4] = {0, 0, 0, 0};                           // pixels, top-left origin
  bool realized = false;

  std::shared_ptr<metal_object_t> stripes, text, waveform;
  std::shared_ptr<meter_waveform_feed_t> feed;

  // Reused every frame.
  std::vector<float> levels, peaks;
  // What the last frame showed, and the values probed for the next one: per descriptor its
  // levels and peaks, which the frame right after the probe draws without asking again.
  std::vector<float> shown_values, probed_values;
  std::vector<std::array<std::vector<float>, 2>> probed;
  std::atomic<bool> probe_fresh{false};
  std::atomic<bool> dirty{true};  // set from any thread by new descriptors
  meter_damage_t damage;  // the drawing objects report their bounds into it while drawing
  uint64_t frames_drawn = 0;
  int atlas_builds = 0;

  void recompute_scissor();
  /// Levels (peaks false) or peaks of descriptor `index`: the probed ones when fresh, else
  /// read from the provider into `scratch`. Called under the descriptors' lock.
  const std::vector<float>& values(size_t index, const metal_meter_stream_descriptor_t& d, bool peaks,
                                   std::vector<float>& scratch);
};

std::shared_ptr<metal_object_t> make_meter_stripe();
std::shared_ptr<metal_object_t> make_meter_text();
std::shared_ptr<metal_object_t> make_meter_waveform(std::shared_ptr<waveform_batch_source_it> source);
void meter_waveform_set_descriptor(metal_object_t& waveform, const metal_waveform_stream_descriptor_t& d);
metal_waveform_stream_descriptor_t meter_waveform_descriptor(metal_object_t& waveform);
/// Main thread, once per display frame: takes waiting batches (or silence) and says whether
/// the drawn lanes changed since the last call. Pixels come about every 10.7 ms at most, so a
/// frame without one looks exactly like the last (a plug-in editor receives them in batches
/// 30 times a second).
bool meter_waveform_take_new_pixels(metal_object_t& waveform);
void meter_waveform_set_source(metal_object_t& waveform, std::shared_ptr<waveform_batch_source_it> source);
