// Hosts a meter view on GTK 3: a transparent widget laid in a GtkOverlay above a page widget.
// Clicks pass through it to the page; it cannot take focus and is hidden from assistive
// technologies; frames follow the widget's frame clock and nothing is drawn while it is
// hidden or while nothing changed. Main thread only.
//
// Two ways to get the pixels there, chosen once per widget (meter_surface_kind):
//  - off screen (the default): the meters are drawn with OpenGL 3.2 core in a surfaceless EGL
//    context of their own, read back and painted with cairo in a GtkDrawingArea; after the
//    first frame only the parts that changed are read back and repainted. The window itself
//    never becomes a GL window: GTK 3 presents a window holding a GtkGLArea through GLX every
//    frame, which on X11 without a GPU (Xvfb, llvmpipe) copies the whole window through
//    shared memory and cost 16–20 ms a frame;
//  - a GtkGLArea (alpha, OpenGL 3.2 core), where surfaceless EGL is missing or when
//    TAVLIN_METERS_SURFACE=gl-area asks for it.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "meters/meter_view.h"
#include "meters/offscreen_gl_target.h"

class meter_gl_area_t final : public meter_view_host_it {
 public:
  /// Before gtk_init, in a process whose windows will show meters over a web page: where the
  /// meters will be drawn off screen, GDK paints no window with OpenGL (GDK_GL=disable, unless
  /// GDK_GL is already set), so that whatever lies below the meters stays visible through them.
  static void prepare_toolkit();

  /// Wraps `page` (not yet in a container) in a new GtkOverlay with the meters above it.
  meter_gl_area_t(std::shared_ptr<meter_view_t> view, GtkWidget* page);
  /// Lays the meters over whatever `overlay` already holds (a window's page overlay).
  meter_gl_area_t(std::shared_ptr<meter_view_t> view, GtkOverlay* overlay);
  ~meter_gl_area_t();
  meter_gl_area_t(const meter_gl_area_t&) = delete;
  meter_gl_area_t& operator=(const meter_gl_area_t&) = delete;

  /// The overlay to put into the window (holds the page and the meters' widget).
  GtkWidget* overlay() const { return overlay_; }
  /// The widget the meters appear in (a GtkDrawingArea, or a GtkGLArea).
  GtkWidget* meter_widget() const { return area_; }
  /// True when the meters are drawn off screen and painted with cairo.
  bool off_screen() const { return target_ != nullptr; }
  const std::shared_ptr<meter_view_t>& view() const { return view_; }
  /// True once the GL context and the programs were made.
  bool realized() const { return realized_; }

  /// Called with the GL context current and the meters' framebuffer bound right after each
  /// frame was drawn (tests read the frame back here); null to remove.
  void set_after_render(void (*fn)(void* context, int width_px, int height_px), void* context);

  /// CPU time this thread spent drawing frames, copying them and painting them (seconds;
  /// off-screen mode), without what the toolkit spends around them (benchmarks).
  double frame_cpu_seconds() const { return frame_cpu_s_; }

  void meter_view_frame_changed(float x, float y, float width, float height) override;
  void meter_view_visibility_changed(bool drawing) override;

 private:
  static void on_realize(GtkGLArea* area, meter_gl_area_t* self);
  static void on_unrealize(GtkGLArea* area, meter_gl_area_t* self);
  static gboolean on_render(GtkGLArea* area, GdkGLContext* context, meter_gl_area_t* self);
  static void on_destroy(GtkWidget* widget, meter_gl_area_t* self);
  static gboolean on_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  static void on_offscreen_realize(GtkWidget* widget, meter_gl_area_t* self);
  static void on_offscreen_unrealize(GtkWidget* widget, meter_gl_area_t* self);
  static gboolean on_offscreen_draw(GtkWidget* widget, cairo_t* cr, meter_gl_area_t* self);
  void pass_clicks_through();
  void add_meter_widget();
  GtkWidget* new_gl_area();
  GtkWidget* new_offscreen_area();
  /// Asks for a new frame: drawn at the next tick in either mode.
  void queue_frame();
  /// Draws the meters off screen into `pixels_` (off-screen mode).
  void render_offscreen();
  void draw_and_copy_offscreen();

  std::shared_ptr<meter_view_t> view_;
  std::unique_ptr<offscreen_gl_target_t> target_;  // off-screen mode only
  cairo_surface_t* pixels_ = nullptr;              // the last off-screen frame
  bool frame_forced_ = false;                      // size, scale or visibility changed
  GtkWidget* overlay_ = nullptr;
  GtkWidget* area_ = nullptr;
  guint tick_id_ = 0;
  bool realized_ = false;
  bool destroyed_ = false;
  void (*after_render_)(void*, int, int) = nullptr;
  void* after_render_context_ = nullptr;
  double frame_cpu_s_ = 0;
};
