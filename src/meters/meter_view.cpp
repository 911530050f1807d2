/*
 * Implements meter_view_t as a front for a shared meter_view_impl_t. The impl holds the
 * descriptors, size, clipping and visibility, plus the stripe, text and waveform slots created
 * from the constructor's slot list. After gl_realize, frame_needed probes levels and peaks for
 * every descriptor and compares them with the values last shown. When it returns true, gl_render
 * draws the slots in stripe, text, waveform order, and while the probe is fresh their builds reuse
 * the probed values through values() instead of loading again. Descriptor reads and writes here
 * take descriptors_mutex. gl_unrealize releases the slots' GL objects and stops both frame_needed
 * and gl_render.
 */
#include "meters/meter_view.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <string>

#include "foundation/lgr.h"
#include "meters/gl_program.h"
#include "meters/meter_view_impl.h"
#include "meters/waveform_feed.h"

// View bounds 200 x 100 points, clip (10, 20, 300, 50) and scale 2: the box is 10..200 by 20..70,
// which gives scissor {20, 40, 380, 100}.
void meter_view_impl_t::recompute_scissor() {
  // (view bounds ∩ clipping rectangle) x scale, truncated.
  const float s = scale > 0 ? scale : 1.0f;
  const float x0 = std::max(0.0f, static_cast<float>(clip_x)), y0 = std::max(0.0f, static_cast<float>(clip_y));
  const float x1 = std::min(width, static_cast<float>(clip_x + clip_w));
  const float y1 = std::min(height, static_cast<float>(clip_y + clip_h));
  scissor[0] = static_cast<uint32_t>(x0 * s);
  scissor[1] = static_cast<uint32_t>(y0 * s);
  scissor[2] = static_cast<uint32_t>(std::max(0.0f, x1 - x0) * s);
  scissor[3] = static_cast<uint32_t>(std::max(0.0f, y1 - y0) * s);
}

// The drawable starts at the point size until gl_render reports real pixels. Only slots in the
// list are created; the waveform slot shares a new feed, which waveform_feed returns.
meter_view_t::meter_view_t(int width, int height, std::vector<metal_meter_stream_descriptor_t> descriptors,
                           metal_meter_data_provider_it* provider, const std::vector<metal_rendering_slot_e>& slots)
    : impl_(std::make_shared<meter_view_impl_t>()) {
  impl_->descriptors = std::move(descriptors);
  impl_->provider = provider;
  impl_->width = static_cast<float>(width);
  impl_->height = static_cast<float>(height);
  impl_->drawable_width = width;
  impl_->drawable_height = height;
  auto has = [&](metal_rendering_slot_e s) { return std::find(slots.begin(), slots.end(), s) != slots.end(); };
  if (has(metal_rendering_slot_stripes)) impl_->stripes = make_meter_stripe();
  if (has(metal_rendering_slot_text)) impl_->text = make_meter_text();
  if (has(metal_rendering_slot_waveform)) {
    impl_->feed = std::make_shared<meter_waveform_feed_t>();
    impl_->waveform = make_meter_waveform(impl_->feed);
  }
}

meter_view_t::~meter_view_t() = default;

std::pair<float, float> meter_view_t::get_size() const { return {impl_->width, impl_->height}; }

std::pair<float, float> meter_view_t::get_top_left_position() const { return {impl_->x, impl_->y}; }

void meter_view_t::set_size(float width, float height) {
  impl_->width = width;
  impl_->height = height;
  impl_->dirty = true;
  // The scissor depends on the view size only once a clipping rectangle has been set.
  if (impl_->clipping) impl_->recompute_scissor();
  if (impl_->host) impl_->host->meter_view_frame_changed(impl_->x, impl_->y, width, height);
}

void meter_view_t::set_top_left_position(float x, float y) {
  // Moving the view does not mark it dirty; only the host is told.
  impl_->x = x;
  impl_->y = y;
  if (impl_->host) impl_->host->meter_view_frame_changed(x, y, impl_->width, impl_->height);
}

void meter_view_t::update_stream_descriptors(std::vector<metal_meter_stream_descriptor_t> descriptors) {
  std::lock_guard lock(impl_->descriptors_mutex);
  impl_->descriptors = std::move(descriptors);
  impl_->probe_fresh = false;  // probed for the old descriptors
  impl_->dirty = true;
}

bool meter_view_t::frame_needed() {
  meter_view_impl_t& impl = *impl_;
  if (!impl.realized) return false;
  // The levels and peaks of every stream are flattened into one list, so a change in any value
  // triggers a frame.
  impl.probed_values.clear();
  if (impl.provider) {
    std::lock_guard lock(impl.descriptors_mutex);
    impl.probed.resize(impl.descriptors.size());
    for (size_t i = 0; i < impl.descriptors.size(); ++i) {
      for (const bool peaks : {false, true}) {
        std::vector<float>& out = impl.probed[i][peaks ? 1 : 0];
        impl.provider->metal_load_meters(out, static_cast<int>(impl.descriptors[i].stream), peaks);
        impl.probed_values.insert(impl.probed_values.end(), out.begin(), out.end());
      }
    }
    impl.probe_fresh = true;
  }
  // Asked on every call, so new waveform pixels force a frame even when the meters are still.
  const bool scrolling = impl.waveform && meter_waveform_take_new_pixels(*impl.waveform);
  // Nothing changed: the probe is dropped, so a draw outside this path loads fresh values.
  if (!impl.dirty && !scrolling && impl.probed_values == impl.shown_values) {
    impl.probe_fresh = false;
    return false;
  }
  // The values about to be drawn become the reference for the next call; probe_fresh stays set so
  // gl_render draws exactly these.
  impl.shown_values.swap(impl.probed_values);
  return true;
}

const std::vector<float>& meter_view_impl_t::values(size_t index, const metal_meter_stream_descriptor_t& d, bool peaks,
                                                    std::vector<float>& scratch) {
  // Probed values are used only while fresh and only for probed indices; otherwise the provider
  // fills scratch.
  if (probe_fresh && index < probed.size()) return probed[index][peaks ? 1 : 0];
  provider->metal_load_meters(scratch, static_cast<int>(d.stream), peaks);
  return scratch;
}

std::vector<metal_meter_stream_descriptor_t> meter_view_t::stream_descriptors() const {
  std::lock_guard lock(impl_->descriptors_mutex);
  return impl_->descriptors;
}

void meter_view_t::meter_suspend(bool suspend) {
  impl_->suspended = suspend;
  impl_->dirty = true;
  if (impl_->host) impl_->host->meter_view_visibility_changed(is_drawing());
}

void meter_view_t::set_visible(bool visible) {
  impl_->visible = visible;
  impl_->dirty = true;
  if (impl_->host) impl_->host->meter_view_visibility_changed(is_drawing());
}

bool meter_view_t::is_visible() const { return impl_->visible; }

// Drawing needs the view to be both visible and not suspended; the host is told this combined
// state.
bool meter_view_t::is_drawing() const { return impl_->visible && !impl_->suspended; }

void meter_view_t::set_clipping_rect(int x, int y, int width, int height) {
  impl_->clipping = true;
  impl_->clip_x = x;
  impl_->clip_y = y;
  impl_->clip_w = width;
  impl_->clip_h = height;
  impl_->dirty = true;
  impl_->recompute_scissor();
}

// Slots not created at construction come back null, as does a value outside the enum.
std::shared_ptr<meter_slot_it> meter_view_t::get_slot(metal_rendering_slot_e slot) const {
  switch (slot) {
    case metal_rendering_slot_stripes: return impl_->stripes;
    case metal_rendering_slot_text: return impl_->text;
    case metal_rendering_slot_waveform: return impl_->waveform;
  }
  return nullptr;
}

bool meter_view_t::has_waveform_slot() const { return impl_->waveform != nullptr; }

void meter_view_t::set_waveform_descriptor(const metal_waveform_stream_descriptor_t& descriptor) {
  if (impl_->waveform) meter_waveform_set_descriptor(*impl_->waveform, descriptor);
}

metal_waveform_stream_descriptor_t meter_view_t::waveform_descriptor() const {
  return impl_->waveform ? meter_waveform_descriptor(*impl_->waveform) : metal_waveform_stream_descriptor_t{};
}

std::shared_ptr<meter_waveform_feed_t> meter_view_t::waveform_feed() const { return impl_->feed; }

void meter_view_t::set_waveform_source(std::shared_ptr<waveform_batch_source_it> source) {
  if (impl_->waveform) meter_waveform_set_source(*impl_->waveform, std::move(source));
}

void meter_view_t::set_host(meter_view_host_it* host) { impl_->host = host; }

bool meter_view_t::gl_realize() {
  std::string error;
  // Without a usable context the view stays unrealized and no slot is built.
  if (!meter_gl_context_usable(error)) {
    lgr_err(lgr_area_ui, "meter_view_t::gl_realize: %s", error.c_str());
    return false;
  }
  bool ok = true;
  for (auto* slot : {&impl_->stripes, &impl_->text, &impl_->waveform}) {
    // A failing slot leaves the others built and the view realized; only the return value reports
    // the failure.
    if (*slot && !(*slot)->construct_pipeline(impl_.get())) ok = false;
  }
  impl_->scale = 0.0f;  // the first frame builds the atlas for the surface's scale
  impl_->realized = true;
  impl_->dirty = true;
  return ok;
}

void meter_view_t::gl_render(int width_px, int height_px, float scale) {
  meter_view_impl_t& impl = *impl_;
  if (!impl.realized) return;
  // The drawable pixel size is compared with the last one seen, which the constructor seeded with
  // the point size.
  const bool size_changed = width_px != impl.drawable_width || height_px != impl.drawable_height;
  if (size_changed) {
    impl.drawable_width = width_px;
    impl.drawable_height = height_px;
    for (auto* slot : {&impl.stripes, &impl.text, &impl.waveform}) {
      if (*slot) (*slot)->viewport_size_changed(&impl);
    }
  }
  metal_object_t::cx_t cx{&impl, scale > 0 ? scale : 1.0f};
  // Taken before impl.scale is updated, so a scale change also counts as a full change for damage
  // tracking.
  const bool everything_changed = impl.dirty || size_changed || cx.scale != impl.scale;
  if (cx.scale != impl.scale) {
    impl.scale = cx.scale;
    impl.recompute_scissor();
    for (auto* slot : {&impl.stripes, &impl.text, &impl.waveform}) {
      if (*slot) (*slot)->scale_factor_changed(cx);
    }
  }
  glViewport(0, 0, width_px, height_px);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  // Colours are blended as premultiplied alpha over the surface that was just cleared to
  // transparent.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  if (impl.clipping) {
    glEnable(GL_SCISSOR_TEST);
    // GL's window origin is bottom-left.
    const auto y = height_px - static_cast<GLint>(impl.scissor[1] + impl.scissor[3]);
    glScissor(static_cast<GLint>(impl.scissor[0]), y, static_cast<GLsizei>(impl.scissor[2]),
              static_cast<GLsizei>(impl.scissor[3]));
  }
  // Slots add their drawn boxes between begin_frame and end_frame.
  impl.damage.begin_frame();
  for (auto* slot : {&impl.stripes, &impl.text, &impl.waveform}) {
    if (*slot) (*slot)->draw(cx);
  }
  glDisable(GL_SCISSOR_TEST);
  impl.damage.end_frame(everything_changed, width_px, height_px);
  impl.dirty = false;
  // A probe covers one frame only; a later draw reuses probed values only after another
  // frame_needed.
  impl.probe_fresh = false;
  ++impl.frames_drawn;
}

void meter_view_t::gl_unrealize() {
  for (auto* slot : {&impl_->stripes, &impl_->text, &impl_->waveform}) {
    if (*slot) (*slot)->release_pipeline();
  }
  // frame_needed and gl_render do nothing until gl_realize runs again.
  impl_->realized = false;
}

const std::vector<meter_pixel_rect_t>& meter_view_t::last_frame_damage() const { return impl_->damage.damage(); }

uint64_t meter_view_t::frames_drawn() const { return impl_->frames_drawn; }

int meter_view_t::atlas_builds() const { return impl_->atlas_builds; }
