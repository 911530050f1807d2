#include "meters/gtk/meter_gl_area.h"

#include <cmath>

#include "foundation/lgr.h"

namespace {

// Input goes to whatever lies below a pass-through window; children count on their own.
void set_pass_through_recursive(GdkWindow* window) {
  if (window == nullptr) return;
  gdk_window_set_pass_through(window, TRUE);
  GList* children = gdk_window_get_children(window);
  for (GList* c = children; c != nullptr; c = c->next) set_pass_through_recursive(GDK_WINDOW(c->data));
  g_list_free(children);
}

}  // namespace

meter_gl_area_t::meter_gl_area_t(std::shared_ptr<meter_view_t> view, GtkWidget* page) : view_(std::move(view)) {
  overlay_ = gtk_overlay_new();
  g_object_ref_sink(overlay_);
  if (page) gtk_container_add(GTK_CONTAINER(overlay_), page);

  area_ = gtk_gl_area_new();
  GtkGLArea* gl = GTK_GL_AREA(area_);
  gtk_gl_area_set_has_alpha(gl, TRUE);
  gtk_gl_area_set_required_version(gl, 3, 2);
  gtk_gl_area_set_auto_render(gl, FALSE);
  gtk_widget_set_can_focus(area_, FALSE);
  gtk_widget_set_focus_on_click(area_, FALSE);
  // Screen readers skip redundant objects: the meters repeat what the page already says.
  atk_object_set_role(gtk_widget_get_accessible(area_), ATK_ROLE_REDUNDANT_OBJECT);
  gtk_widget_set_halign(area_, GTK_ALIGN_START);
  gtk_widget_set_valign(area_, GTK_ALIGN_START);
  g_signal_connect(area_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(area_, "unrealize", G_CALLBACK(on_unrealize), this);
  g_signal_connect(area_, "render", G_CALLBACK(on_render), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area_);
  g_object_ref(area_);  // ours until this object goes, even after the window destroyed it
  g_signal_connect(area_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area_, TRUE);
  tick_id_ = gtk_widget_add_tick_callback(area_, on_tick, this, nullptr);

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
    // Release the GL objects while the context still exists.
    if (realized_ && gtk_widget_get_realized(area_)) {
      gtk_gl_area_make_current(GTK_GL_AREA(area_));
      view_->gl_unrealize();
    }
  }
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
  g_object_unref(overlay_);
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
  gtk_widget_set_visible(area_, drawing);
  if (drawing) gtk_gl_area_queue_render(GTK_GL_AREA(area_));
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
  if (gtk_widget_get_mapped(widget) && self->view_->is_drawing() && self->view_->frame_needed()) {
    gtk_gl_area_queue_render(GTK_GL_AREA(widget));
  }
  return G_SOURCE_CONTINUE;
}
