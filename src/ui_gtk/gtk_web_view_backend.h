// The page engine of the desktop host: a WebKitGTK 4.1 view. Page messages arrive through the
// "kv_gateway" script message handler; page functions are called with
// webkit_web_view_call_async_javascript_function and one string argument `j` (its argument
// dictionary takes strings and numbers but not booleans or arrays, so the whole JSON object
// travels as text and the page side parses it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/web_view.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GCancellable GCancellable;
class page_window_cache_t;

class gtk_web_view_backend_t final : public web_view_backend_it {
 public:
  /// Main thread. `on_destroy` (may be empty) runs when the backend goes, so a registry of
  /// live views can forget it. With a `cache`, load() takes a view kept there for the same page,
  /// and a view that sits in a kept window is kept there when the backend goes.
  explicit gtk_web_view_backend_t(std::function<void(gtk_web_view_backend_t*)> on_destroy = {},
                                  std::weak_ptr<page_window_cache_t> cache = {});
  /// Main thread: removes the view from its window, cancels calls still running.
  ~gtk_web_view_backend_t() override;
  gtk_web_view_backend_t(const gtk_web_view_backend_t&) = delete;
  gtk_web_view_backend_t& operator=(const gtk_web_view_backend_t&) = delete;

  void load(const std::string& path, int width_pt, int height_pt, const std::string& startup_script,
            const web_view_preferences_t& preferences, sink_t sink) override;
  void call_async_function(const std::string& function_name, const std::string& body,
                           const std::string& argument_json) override;
  /// The WebKitWebView (a GtkWidget).
  void* native_pointer() override;
  void set_top_left(double x_pt, double y_pt) override;
  void set_size(double width_pt, double height_pt) override;
  void set_visible(bool visible) override;

  /// Main thread: the path given to load (empty before).
  const std::string& path() const { return path_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  static void on_script_message(WebKitUserContentManager* manager, void* result, void* self);
  static void on_load_changed(WebKitWebView* view, int event, void* self);

  std::function<void(gtk_web_view_backend_t*)> on_destroy_;
  std::weak_ptr<page_window_cache_t> cache_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  sink_t sink_;
  std::string path_;
  std::string uri_;
};
