#include "ui_gtk/gtk_web_view_backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "foundation/lgr.h"
#include "ui_gtk/page_window_cache.h"

namespace {

constexpr const char* c_gateway_name = "kv_gateway";

// What a running page call needs when it completes; the backend may be gone by then.
struct pending_call_t {
  std::string function_name;
};

void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<pending_call_t> call(static_cast<pending_call_t*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error == nullptr) return;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    lgr_err(0x10, "web_view_t::call_js_fn call of function: %s failed with err: %s", call->function_name.c_str(),
            error->message);
  }
  g_error_free(error);
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

}  // namespace

gtk_web_view_backend_t::gtk_web_view_backend_t(std::function<void(gtk_web_view_backend_t*)> on_destroy,
                                               std::weak_ptr<page_window_cache_t> cache)
    : on_destroy_(std::move(on_destroy)), cache_(std::move(cache)), cancellable_(g_cancellable_new()) {}

gtk_web_view_backend_t::~gtk_web_view_backend_t() {
  if (on_destroy_) on_destroy_(this);
  g_cancellable_cancel(cancellable_);
  if (manager_ != nullptr) g_signal_handlers_disconnect_by_data(manager_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  const auto cache = cache_.lock();
  if (cache && cache->park_view(path_, {view_, manager_})) {
    view_ = nullptr;  // the cache holds it now, with its window
    manager_ = nullptr;
  } else {
    if (manager_ != nullptr) webkit_user_content_manager_unregister_script_message_handler(manager_, c_gateway_name);
    if (view_ != nullptr) {
      GtkWidget* widget = GTK_WIDGET(view_);
      if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
      if (cache) cache->forget_window_of(widget);
    }
  }
  // A page message may close the window of its own view (the settings page's OK button), so
  // the view can go while WebKit is still inside one of its signals: the last references are
  // dropped once the main loop is idle again.
  struct leftovers_t {
    WebKitWebView* view;
    WebKitUserContentManager* manager;
    GCancellable* cancellable;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<leftovers_t> l(static_cast<leftovers_t*>(data));
        if (l->view != nullptr) {
          gtk_widget_destroy(GTK_WIDGET(l->view));
          g_object_unref(l->view);
        }
        if (l->manager != nullptr) g_object_unref(l->manager);
        g_object_unref(l->cancellable);
        return G_SOURCE_REMOVE;
      },
      new leftovers_t{view_, manager_, cancellable_}, nullptr);
}

void gtk_web_view_backend_t::load(const std::string& path, int width_pt, int height_pt,
                                  const std::string& startup_script, const web_view_preferences_t& preferences,
                                  sink_t sink) {
  sink_ = std::move(sink);
  path_ = path;
  if (const auto cache = cache_.lock()) {
    const page_window_cache_t::view_t kept = cache->take_view(path);
    view_ = kept.view;
    manager_ = kept.manager;
  }
  if (view_ == nullptr) {
    manager_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(manager_, c_gateway_name);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager_, nullptr));
    // The backend owns the widget; windows only borrow it as their content.
    g_object_ref_sink(view_);
    g_signal_connect(view_, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  } else {
    webkit_user_content_manager_remove_all_scripts(manager_);  // the last page's start-up object
  }
  g_signal_connect(manager_, "script-message-received::kv_gateway", G_CALLBACK(on_script_message), this);
  if (!startup_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(startup_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_fullscreen(settings, preferences.allow_element_fullscreen ? TRUE : FALSE);
  // WebKitGTK has no switch for text interaction; the pages set user-select themselves.
  // Set either way: a kept view may come from a page that wanted the other one.
  const GdkRGBA background = preferences.transparent_background ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_widget_set_size_request(GTK_WIDGET(view_), width_pt, height_pt);
  gtk_widget_show(GTK_WIDGET(view_));

  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    lgr_err(0x10, "web_view_t cannot load page %s: %s", path.c_str(), error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return;
  }
  uri_ = uri;
  g_free(uri);
  webkit_web_view_load_uri(view_, uri_.c_str());
}

void gtk_web_view_backend_t::call_async_function(const std::string& function_name, const std::string& body,
                                                 const std::string& argument_json) {
  if (view_ == nullptr) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "j", g_variant_new_string(argument_json.c_str()));
  // WebKit does not take the arguments (transfer none), so a floating variant passed straight
  // in was never freed: every page call lost its argument dictionary.
  GVariant* arguments_variant = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()),
                                                 arguments_variant, nullptr, nullptr, cancellable_,
                                                 on_call_finished, new pending_call_t{function_name});
  g_variant_unref(arguments_variant);
}

void* gtk_web_view_backend_t::native_pointer() { return view_; }

void gtk_web_view_backend_t::set_top_left(double x_pt, double y_pt) {
  if (view_ == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(view_);
  // Only a GtkFixed or GtkLayout parent places children by coordinates; elsewhere the window's
  // layout decides and the call has nothing to do.
  if (GtkWidget* parent = gtk_widget_get_parent(widget); parent != nullptr && GTK_IS_FIXED(parent)) {
    gtk_fixed_move(GTK_FIXED(parent), widget, static_cast<int>(x_pt), static_cast<int>(y_pt));
  } else if (parent != nullptr && GTK_IS_LAYOUT(parent)) {
    gtk_layout_move(GTK_LAYOUT(parent), widget, static_cast<int>(x_pt), static_cast<int>(y_pt));
  }
}

void gtk_web_view_backend_t::set_size(double width_pt, double height_pt) {
  if (view_ != nullptr) gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(width_pt), static_cast<int>(height_pt));
}

void gtk_web_view_backend_t::set_visible(bool visible) {
  if (view_ != nullptr) gtk_widget_set_visible(GTK_WIDGET(view_), visible ? TRUE : FALSE);
}

void gtk_web_view_backend_t::on_script_message(WebKitUserContentManager*, void* result, void* data) {
  auto* self = static_cast<gtk_web_view_backend_t*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(result));
  gchar* text = jsc_value_to_json(value, 0);
  if (text == nullptr) {
    JSCException* exception = jsc_context_get_exception(jsc_value_get_context(value));
    if (exception != nullptr) {
      lgr_err(0x10, "apple_js_to_nlohmann_js error during JSON conversion: %s", jsc_exception_get_message(exception));
      jsc_context_clear_exception(jsc_value_get_context(value));
    } else {
      // undefined and functions have no JSON form and raise nothing.
      lgr_err(0x10, "apple_js_to_nlohmann_js unknown error during JSON conversion");
    }
    return;
  }
  const std::string json_text(text);
  g_free(text);
  if (self->sink_.on_message) self->sink_.on_message(json_text);
}

void gtk_web_view_backend_t::on_load_changed(WebKitWebView* view, int event, void* data) {
  auto* self = static_cast<gtk_web_view_backend_t*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Only our page counts; an error page or a blank start page does not.
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || self->uri_ != uri) return;
  if (self->sink_.on_loaded) self->sink_.on_loaded();
}
