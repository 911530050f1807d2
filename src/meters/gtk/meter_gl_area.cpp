#include "meters/gtk/meter_gl_area.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>

#include "foundation/lgr.h"

namespace {

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Input goes to whatever lies below a pass-through window; children count on their own.
void set_pass_through_recursive(GdkWindow* window) {
  if (window == nullptr) return;
  gdk_window_set_pass_through(window, TRUE);
  GList* children = gdk_window_get_children(window);
  for (GList* c = children; c != nullptr; c = c->next) set_pass_through_recursive(GDK_WINDOW(c->data));
  g_list_free(children);
}

}  // namespace

// WebKitGTK shows its page through GDK's OpenGL (gdk_cairo_draw_from_gl), and a window that
// has drawn with it once is painted with OpenGL from then on. GTK 3 lays what widgets draw with
// cairo over such a window's GL pixels by blending its whole cairo layer, which GDK starts each
// repaint by filling with the window's opaque theme background; a repaint of only the meters'
// changed parts does not bring the page's GL pixels back beneath them, so the changed texts and
// bars sat on boxes of window background (#f6f5f4 with the default theme) instead of the page.
// Painted without OpenGL, the page is drawn into the same cairo layer under the meters, which
// is what the off-screen mode's transparent pixels need; it also keeps the window from being
// presented through GLX, which the off-screen mode exists to avoid. A GtkGLArea needs GDK's
// OpenGL, so nothing changes where the meters will fall back to one.
void meter_gl_area_t::prepare_toolkit() {
  if (std::getenv("GDK_GL") != nullptr) return;
  const char* surface = std::getenv("TAVLIN_METERS_SURFACE");
  if (surface != nullptr && std::strcmp(surface, "gl-area") == 0) return;
  std::string why_not;
  if (!offscreen_gl_target_t::create(why_not)) return;
  setenv("GDK_GL", "disable", 0);
}

meter_gl_area_t::meter_gl_area_t(std::shared_ptr<meter_view_t> view, GtkWidget* page) : view_(std::move(view)) {
  overlay_ = gtk_overlay_new();
  g_object_ref_sink(overlay_);
  if (page) gtk_container_add(GTK_CONTAINER(overlay_), page);
  add_meter_widget();
}

meter_gl_area_t::meter_gl_area_t(std::shared_ptr<meter_view_t> view, GtkOverlay* overlay) : view_(std::move(view)) {
  overlay_ = GTK_WIDGET(g_object_ref(overlay));
  add_meter_widget();
}

GtkWidget* meter_gl_area_t::new_gl_area() {
  GtkWidget* area = gtk_gl_area_new();
  GtkGLArea* gl = GTK_GL_AREA(area);
  gtk_gl_area_set_has_alpha(gl, TRUE);
  gtk_gl_area_set_required_version(gl, 3, 2);
  gtk_gl_area_set_auto_render(gl, FALSE);
  g_signal_connect(area, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(area, "unrealize", G_CALLBACK(on_unrealize), this);
  g_signal_connect(area, "render", G_CALLBACK(on_render), this);
  return area;
}

GtkWidget* meter_gl_area_t::new_offscreen_area() {
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "realize", G_CALLBACK(on_offscreen_realize), this);
  g_signal_connect(area, "unrealize", G_CALLBACK(on_offscreen_unrealize), this);
  g_signal_connect(area, "draw", G_CALLBACK(on_offscreen_draw), this);
  g_signal_connect(area, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                     static_cast<meter_gl_area_t*>(self)->queue_frame();
                   }), this);
  return area;
}

void meter_gl_area_t::add_meter_widget() {
  const char* surface = std::getenv("TAVLIN_METERS_SURFACE");
  if (surface == nullptr || std::strcmp(surface, "gl-area") != 0) {
    std::string why_not;
    target_ = offscreen_gl_target_t::create(why_not);
    if (!target_) lgr_msg(lgr_area_ui, "meter_gl_area_t - meters in a GtkGLArea: %s", why_not.c_str());
  }
  area_ = target_ ? new_offscreen_area() : new_gl_area();
  gtk_widget_set_can_focus(area_, FALSE);
  gtk_widget_set_focus_on_click(area_, FALSE);
  // Screen readers skip redundant objects: the meters repeat what the page already says.
  atk_object_set_role(gtk_widget_get_accessible(area_), ATK_ROLE_REDUNDANT_OBJECT);
  gtk_widget_set_halign(area_, GTK_ALIGN_START);
  gtk_widget_set_valign(area_, GTK_ALIGN_START);
  // A new scale factor (window moved to another screen): redraw, rebuilding the glyph atlas.
  g_signal_connect(area_, "notify::scale-factor", G_CALLBACK(+[](GtkWidget*, GParamSpec*, gpointer self) {
                     static_cast<meter_gl_area_t*>(self)->queue_frame();
                   }), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area_);
  g_object_ref(area_);  // ours until this object goes, even after the window destroyed it
  g_signal_connect(area_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area_, TRUE);
  if (view_->is_drawing()) tick_id_ = gtk_widget_add_tick_callback(area_, on_tick, this, nullptr);

  const auto [x, y] = view_->get_top_left_position();
  const auto [w, h] = view_->get_size();
  meter_view_frame_changed(x, y, w, h);
  view_->set_host(this);
  gtk_widget_set_visible(area_, view_->is_drawing());
}

meter_gl_area_t::~meter_gl_area_t() {
  view_->set_host(nullptr);
  if (!destroyed_) {
    if (tick_id_) gtk_widget_remove_tick_callback(area_, tick_id_);
    if (gtk_widget_get_parent(area_) == overlay_) {
      // Leaves the page alone; unrealizing on the way releases the GL objects (on_unrealize).
      gtk_container_remove(GTK_CONTAINER(overlay_), area_);
    } else if (realized_ && gtk_widget_get_realized(area_) && !target_) {
      gtk_gl_area_make_current(GTK_GL_AREA(area_));
      view_->gl_unrealize();
    }
  }
  // Off screen the GL objects live in our own context, whatever became of the widget.
  if (target_ && realized_ && target_->make_current()) view_->gl_unrealize();
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
  g_object_unref(overlay_);
  if (pixels_) cairo_surface_destroy(pixels_);
}

void meter_gl_area_t::on_destroy(GtkWidget*, meter_gl_area_t* self) {
  // Destroying unrealizes first (GL released there) and drops the tick callbacks.
  self->destroyed_ = true;
  self->tick_id_ = 0;
}

void meter_gl_area_t::set_after_render(void (*fn)(void*, int, int), void* context) {
  after_render_ = fn;
  after_render_context_ = context;
}

void meter_gl_area_t::meter_view_frame_changed(float x, float y, float width, float height) {
  gtk_widget_set_margin_start(area_, static_cast<int>(std::lround(x)));
  gtk_widget_set_margin_top(area_, static_cast<int>(std::lround(y)));
  gtk_widget_set_size_request(area_, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
}

void meter_gl_area_t::meter_view_visibility_changed(bool drawing) {
  if (destroyed_) return;
  gtk_widget_set_visible(area_, drawing);
  // Without a tick callback the frame clock of a still window stops waking the process.
  if (!drawing && tick_id_) {
    gtk_widget_remove_tick_callback(area_, tick_id_);
    tick_id_ = 0;
  } else if (drawing && !tick_id_) {
    tick_id_ = gtk_widget_add_tick_callback(area_, on_tick, this, nullptr);
  }
  if (drawing) queue_frame();
}

void meter_gl_area_t::queue_frame() {
  if (destroyed_) return;
  if (target_) {
    frame_forced_ = true;  // drawn at the next tick, which the frame clock is asked for
    gtk_widget_queue_draw(area_);
  } else {
    gtk_gl_area_queue_render(GTK_GL_AREA(area_));
  }
}

void meter_gl_area_t::pass_clicks_through() {
  set_pass_through_recursive(gtk_widget_get_window(area_));
}

void meter_gl_area_t::on_realize(GtkGLArea* area, meter_gl_area_t* self) {
  gtk_gl_area_make_current(area);
  if (GError* error = gtk_gl_area_get_error(area)) {
    lgr_err(lgr_area_ui, "meter_gl_area_t::on_realize - no GL context: %s", error->message);
  } else {
    self->realized_ = self->view_->gl_realize();
  }
  self->pass_clicks_through();
}

void meter_gl_area_t::on_unrealize(GtkGLArea* area, meter_gl_area_t* self) {
  gtk_gl_area_make_current(area);
  if (gtk_gl_area_get_error(area) == nullptr) self->view_->gl_unrealize();
  self->realized_ = false;
}

gboolean meter_gl_area_t::on_render(GtkGLArea* area, GdkGLContext*, meter_gl_area_t* self) {
  if (gtk_gl_area_get_error(area) != nullptr) return TRUE;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale;
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale;
  self->view_->gl_render(width, height, static_cast<float>(scale));
  if (self->after_render_) self->after_render_(self->after_render_context_, width, height);
  return TRUE;
}

gboolean meter_gl_area_t::on_tick(GtkWidget* widget, GdkFrameClock*, gpointer data) {
  auto* self = static_cast<meter_gl_area_t*>(data);
  if (!gtk_widget_get_mapped(widget) || !self->view_->is_drawing()) return G_SOURCE_CONTINUE;
  // frame_needed() also takes this frame's values, so it is asked even when a frame is forced.
  const bool needed = self->view_->frame_needed();
  if (!self->target_) {
    if (needed) gtk_gl_area_queue_render(GTK_GL_AREA(widget));
  } else if (needed || self->frame_forced_) {
    self->frame_forced_ = false;
    self->render_offscreen();
  }
  return G_SOURCE_CONTINUE;
}

// ---- off-screen mode ----

void meter_gl_area_t::on_offscreen_realize(GtkWidget*, meter_gl_area_t* self) {
  if (!self->realized_ && self->target_->make_current()) self->realized_ = self->view_->gl_realize();
  self->frame_forced_ = true;
  self->pass_clicks_through();
}

void meter_gl_area_t::on_offscreen_unrealize(GtkWidget*, meter_gl_area_t* self) {
  if (self->realized_ && self->target_->make_current()) self->view_->gl_unrealize();
  self->realized_ = false;
}

void meter_gl_area_t::render_offscreen() {
  if (!realized_) return;
  const double start_s = thread_cpu_s();
  draw_and_copy_offscreen();
  frame_cpu_s_ += thread_cpu_s() - start_s;
}

void meter_gl_area_t::draw_and_copy_offscreen() {
  const int scale = gtk_widget_get_scale_factor(area_);
  const int width = gtk_widget_get_allocated_width(area_) * scale;
  const int height = gtk_widget_get_allocated_height(area_) * scale;
  if (width <= 0 || height <= 0 || !target_->begin(width, height)) return;
  view_->gl_render(width, height, static_cast<float>(scale));
  if (after_render_) after_render_(after_render_context_, width, height);
  const bool new_surface =
      !pixels_ || cairo_image_surface_get_width(pixels_) != width || cairo_image_surface_get_height(pixels_) != height;
  if (new_surface) {
    if (pixels_) cairo_surface_destroy(pixels_);
    pixels_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_set_device_scale(pixels_, scale, scale);
  }
  uint8_t* const rows = cairo_image_surface_get_data(pixels_);
  const int stride = cairo_image_surface_get_stride(pixels_);
  cairo_surface_flush(pixels_);
  if (new_surface) {
    target_->read_argb32({0, 0, width, height}, height, rows, stride);
    cairo_surface_mark_dirty(pixels_);
    gtk_widget_queue_draw(area_);
    return;
  }
  // Only what may have changed is copied and repainted: wherever the meters' widget asks for
  // a redraw, the page under it is painted again too.
  const auto& damage = view_->last_frame_damage();
  for (const auto& rect : damage) target_->read_argb32(rect, height, rows, stride);
  cairo_surface_mark_dirty(pixels_);
  for (const auto& rect : damage) {
    // Pixels to the widget's points, outwards.
    const int x0 = rect.x / scale, y0 = rect.y / scale;
    const int x1 = (rect.x + rect.width + scale - 1) / scale, y1 = (rect.y + rect.height + scale - 1) / scale;
    gtk_widget_queue_draw_area(area_, x0, y0, x1 - x0, y1 - y0);
  }
}

// Also runs when the page below repaints under the meters: the last frame is painted again
// without drawing it anew.
gboolean meter_gl_area_t::on_offscreen_draw(GtkWidget*, cairo_t* cr, meter_gl_area_t* self) {
  if (self->pixels_ == nullptr) return TRUE;
  const double start_s = thread_cpu_s();
  cairo_set_source_surface(cr, self->pixels_, 0, 0);
  cairo_paint(cr);
  self->frame_cpu_s_ += thread_cpu_s() - start_s;
  return TRUE;
}
