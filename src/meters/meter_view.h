// The meter view: level bars, peak-hold texts and (in the plug-in) the waveform strip, drawn
// with OpenGL into whatever GL surface its host gives it (a GtkGLArea over the page in the
// desktop UI). It pulls the values from a data provider once per frame. The host calls the
// gl_ entry points with its GL context current; everything else needs no GL.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "meters/meter_damage.h"
#include "meters/meter_descriptors.h"
#include "meters/waveform_batch.h"
#include "render/meter_data_provider.h"

class meter_waveform_feed_t;
struct meter_view_impl_t;

// Interface of a slot object (stripes, text, waveform).
class meter_slot_it {
 public:
  virtual ~meter_slot_it() = default;
};

// What the view tells the widget that hosts it.
class meter_view_host_it {
 public:
  /// Main thread: the view's frame moved or was resized (points, in the parent's coordinates).
  virtual void meter_view_frame_changed(float x, float y, float width, float height) = 0;
  /// Main thread: shown or hidden, suspended or resumed.
  virtual void meter_view_visibility_changed(bool drawing) = 0;

 protected:
  ~meter_view_host_it() = default;
};

class meter_view_t {
 public:
  /// Main thread. `provider` is not owned and must outlive the view.
  meter_view_t(int width, int height, std::vector<metal_meter_stream_descriptor_t> descriptors,
               metal_meter_data_provider_it* provider, const std::vector<metal_rendering_slot_e>& slots);
  virtual ~meter_view_t();
  meter_view_t(const meter_view_t&) = delete;
  meter_view_t& operator=(const meter_view_t&) = delete;

  /// Main thread: the frame in points.
  virtual std::pair<float, float> get_size() const;
  virtual void set_size(float width, float height);
  virtual void set_top_left_position(float x, float y);
  std::pair<float, float> get_top_left_position() const;

  /// Any thread.
  void update_stream_descriptors(std::vector<metal_meter_stream_descriptor_t> descriptors);
  std::vector<metal_meter_stream_descriptor_t> stream_descriptors() const;
  /// Main thread: pause or resume drawing.
  void meter_suspend(bool suspend);
  /// Main thread.
  void set_visible(bool visible);
  bool is_visible() const;
  /// True while frames should be drawn (visible and not suspended).
  bool is_drawing() const;
  /// Main thread: clip drawing to this rectangle (points).
  void set_clipping_rect(int x, int y, int width, int height);

  /// Main thread: the slot object, empty if the view has no such slot.
  std::shared_ptr<meter_slot_it> get_slot(metal_rendering_slot_e slot) const;
  bool has_waveform_slot() const;
  /// Main thread: the waveform's look (no effect without the waveform slot).
  void set_waveform_descriptor(const metal_waveform_stream_descriptor_t& descriptor);
  /// Main thread: the waveform's look last set (all zero without the slot).
  metal_waveform_stream_descriptor_t waveform_descriptor() const;
  /// The waveform's audio side when it runs in this process (empty without the slot); the
  /// processor holds it as its meter_slot_waveform_it.
  std::shared_ptr<meter_waveform_feed_t> waveform_feed() const;
  /// Main thread: draw batches from another source (e.g. received from another process).
  void set_waveform_source(std::shared_ptr<waveform_batch_source_it> source);

  /// Main thread: the widget hosting the view (not owned; null to detach).
  void set_host(meter_view_host_it* host);

  /// Main thread, GL context current: builds the programs and buffers. False when the
  /// context cannot run them (each failed slot draws nothing).
  bool gl_realize();
  /// Main thread, at each display frame: whether a new frame would differ from the last one
  /// (values, descriptors, clipping or size changed, or a waveform is scrolling). Hosts skip
  /// drawing otherwise, so still meters cost next to nothing.
  bool frame_needed();
  /// Main thread, GL context current: one frame into the bound framebuffer.
  void gl_render(int width_px, int height_px, float scale);
  /// Main thread, after gl_render: the rectangles of the drawable (pixels, top-left origin)
  /// whose pixels may differ from the frame before; a host that copies frames elsewhere needs
  /// to copy only these.
  const std::vector<meter_pixel_rect_t>& last_frame_damage() const;
  /// Main thread, GL context current: releases every GL object.
  void gl_unrealize();

  /// Main thread: frames drawn so far, and atlas builds (tests, benchmarks).
  uint64_t frames_drawn() const;
  int atlas_builds() const;

 protected:
  std::shared_ptr<meter_view_impl_t> impl_;
};
