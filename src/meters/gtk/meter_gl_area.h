// Hosts a meter view on GTK 3: a transparent GtkGLArea (OpenGL 3.2 core or later, alpha) laid
// in a GtkOverlay above a page widget. Clicks pass through it to the page; it cannot take
// focus and is hidden from assistive technologies; frames follow the widget's frame clock
// and nothing is drawn while it is hidden. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "meters/meter_view.h"

class meter_gl_area_t final : public meter_view_host_it {
 public:
  /// Wraps `page` (not yet in a container) in a new GtkOverlay with the meters above it.
  meter_gl_area_t(std::shared_ptr<meter_view_t> view, GtkWidget* page);
  ~meter_gl_area_t();
  meter_gl_area_t(const meter_gl_area_t&) = delete;
  meter_gl_area_t& operator=(const meter_gl_area_t&) = delete;

  /// The overlay to put into the window (holds the page and the GL area).
  GtkWidget* overlay() const { return overlay_; }
  GtkWidget* gl_area() const { return area_; }
  const std::shared_ptr<meter_view_t>& view() const { return view_; }
  /// True once the GL context and the programs were made.
  bool realized() const { return realized_; }

  /// Called with the GL context current right after each frame was drawn (tests read the
  /// frame back here); null to remove.
  void set_after_render(void (*fn)(void* context, int width_px, int height_px), void* context);

  void meter_view_frame_changed(float x, float y, float width, float height) override;
  void meter_view_visibility_changed(bool drawing) override;

 private:
  static void on_realize(GtkGLArea* area, meter_gl_area_t* self);
  static void on_unrealize(GtkGLArea* area, meter_gl_area_t* self);
  static gboolean on_render(GtkGLArea* area, GdkGLContext* context, meter_gl_area_t* self);
  static void on_destroy(GtkWidget* widget, meter_gl_area_t* self);
  static gboolean on_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  void pass_clicks_through();

  std::shared_ptr<meter_view_t> view_;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* area_ = nullptr;
  guint tick_id_ = 0;
  bool realized_ = false;
  bool destroyed_ = false;
  void (*after_render_)(void*, int, int) = nullptr;
  void* after_render_context_ = nullptr;
};
