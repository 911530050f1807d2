#include "ui_gtk/test_hook.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "foundation/lgr.h"
#include "ui_gtk/gtk_ui_platform.h"
#include "ui_gtk/gtk_web_view_backend.h"

namespace {

void answer(GSocketConnection* connection, const nlohmann::json& reply) {
  const std::string line = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
}

struct running_request_t {
  GSocketConnection* connection;
  WebKitWebView* view;
};

// Answers a request that ran in a page and lets go of it.
void finish(running_request_t* request, const nlohmann::json& reply, GError* error) {
  if (error != nullptr) g_error_free(error);
  answer(request->connection, reply);
  g_object_unref(request->connection);
  g_object_unref(request->view);
  delete request;
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<running_request_t*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  nlohmann::json reply;
  if (value == nullptr) {
    reply = {{"ok", false}, {"error", error != nullptr ? error->message : "no result"}};
  } else {
    gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    reply = {{"ok", true}, {"value", text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json()}};
    g_free(text);
    g_object_unref(value);
  }
  finish(request, reply, error);
}

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<running_request_t*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  nlohmann::json reply;
  if (surface == nullptr) {
    reply = {{"ok", false}, {"error", error != nullptr ? error->message : "no snapshot"}};
  } else {
    const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(request->connection), "snapshot-path"));
    const cairo_status_t status = cairo_surface_write_to_png(surface, path);
    reply = status == CAIRO_STATUS_SUCCESS ? nlohmann::json{{"ok", true}, {"value", path}}
                                           : nlohmann::json{{"ok", false}, {"error", cairo_status_to_string(status)}};
    cairo_surface_destroy(surface);
  }
  finish(request, reply, error);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto& platform = *static_cast<gtk_ui_platform_t*>(data);
  GDataInputStream* in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(in), FALSE);
  gchar* line = g_data_input_stream_read_line_utf8(in, nullptr, nullptr, nullptr);
  g_object_unref(in);
  const nlohmann::json request = nlohmann::json::parse(line != nullptr ? line : "", nullptr, false);
  g_free(line);
  if (!request.is_object() || !request.value("page", nlohmann::json()).is_string()) {
    answer(connection, {{"ok", false}, {"error", "expected {\"page\": ..., \"body\": ...}"}});
    return TRUE;
  }
  const std::string page = request["page"];
  if (page.empty()) {
    nlohmann::json pages = nlohmann::json::array();
    for (const auto* view : platform.live_views()) pages.push_back(view->path());
    answer(connection, {{"ok", true}, {"pages", pages}});
    return TRUE;
  }
  const std::string suffix = "/" + page;
  for (const auto* view : platform.live_views()) {
    const std::string& path = view->path();
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    g_object_ref(connection);
    g_object_ref(view->web_view());
    if (const auto snapshot = request.find("snapshot"); snapshot != request.end() && snapshot->is_string()) {
      g_object_set_data_full(G_OBJECT(connection), "snapshot-path", g_strdup(snapshot->get<std::string>().c_str()), g_free);
      webkit_web_view_get_snapshot(view->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                   nullptr, on_snapshot_done, new running_request_t{connection, view->web_view()});
      return TRUE;
    }
    const std::string body = request.value("body", std::string());
    webkit_web_view_call_async_javascript_function(view->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_script_done,
                                                   new running_request_t{connection, view->web_view()});
    return TRUE;
  }
  answer(connection, {{"ok", false}, {"error", "no open page " + page}});
  return TRUE;
}

}  // namespace

std::unique_ptr<gtk_test_hook_t> gtk_test_hook_t::from_environment(gtk_ui_platform_t& platform) {
  const char* path = std::getenv("TAVLIN_TEST_HOOK_SOCKET");
  if (path == nullptr || *path == '\0') return nullptr;
  auto hook = std::make_unique<gtk_test_hook_t>(platform, path);
  if (!hook->listening()) return nullptr;
  return hook;
}

gtk_test_hook_t::gtk_test_hook_t(gtk_ui_platform_t& platform, const std::string& socket_path)
    : platform_(platform), socket_path_(socket_path) {
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  const gboolean bound = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!bound) {
    lgr_err(0x10, "test hook cannot listen on %s: %s", socket_path.c_str(), error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    g_object_unref(service);
    return;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &platform_);
  g_socket_service_start(service);
  service_ = service;
}

gtk_test_hook_t::~gtk_test_hook_t() {
  if (service_ == nullptr) return;
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
  ::unlink(socket_path_.c_str());
}
