/*
 * Holds the closed windows and the web views of their pages until a window of the same page opens
 * again, and frees whatever is still held when the cache goes. A view is parked only while a kept
 * window still holds it, so take_view returns a view inside its old window, and take_window then
 * finds that window through the view's widget.
 */
#include "ui_gtk/page_window_cache.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace {

void destroy_window(const page_window_cache_t::window_t& w) {
  gtk_widget_destroy(GTK_WIDGET(w.window));
  g_object_unref(w.window);
}

// A kept window counts only while the widget recorded as its page is still a child of its overlay.
bool still_holds(const page_window_cache_t::window_t& w) {
  return w.content != nullptr && gtk_widget_get_parent(w.content) == w.overlay;
}

}  // namespace

page_window_cache_t::~page_window_cache_t() {
  for (const parked_view_t& p : views_) {
    gtk_widget_destroy(GTK_WIDGET(p.view.view));
    g_object_unref(p.view.view);
    g_object_unref(p.view.manager);
  }
  for (const window_t& w : windows_) destroy_window(w);
}

void page_window_cache_t::keep_window(window_t kept) {
  // Any older window kept for the same widget is destroyed, so each widget has at most one kept
  // window.
  forget_window_of(kept.content);  // one window per page widget
  windows_.push_back(kept);
}

page_window_cache_t::window_t page_window_cache_t::take_window(GtkWidget* content) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const window_t& w) { return w.content == content; });
  if (it == windows_.end()) return {};
  const window_t kept = *it;
  windows_.erase(it);
  if (still_holds(kept)) return kept;
  destroy_window(kept);  // its page went elsewhere in the meantime
  return {};
}

void page_window_cache_t::forget_window_of(GtkWidget* content) {
  if (const window_t kept = take_window(content); kept.window != nullptr) destroy_window(kept);
}

bool page_window_cache_t::park_view(const std::string& path, view_t parked) {
  if (parked.view == nullptr || parked.manager == nullptr) return false;
  auto* content = GTK_WIDGET(parked.view);
  // Parking needs both a kept window still holding the view and no view parked yet for `path`;
  // otherwise the caller keeps both references.
  const bool in_kept_window =
      std::any_of(windows_.begin(), windows_.end(), [&](const window_t& w) { return w.content == content && still_holds(w); });
  const bool path_taken = std::any_of(views_.begin(), views_.end(), [&](const parked_view_t& p) { return p.path == path; });
  if (!in_kept_window || path_taken) return false;
  // Nothing of the closed page runs on while nobody shows it.
  webkit_web_view_load_uri(parked.view, "about:blank");
  views_.push_back({path, parked});
  return true;
}

page_window_cache_t::view_t page_window_cache_t::take_view(const std::string& path) {
  auto it = std::find_if(views_.begin(), views_.end(), [&](const parked_view_t& p) { return p.path == path; });
  if (it == views_.end()) return {};
  const view_t parked = it->view;
  views_.erase(it);
  return parked;
}
