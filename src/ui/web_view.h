// The only road between a page's script and native code. Page to native: the page posts a
// JSON object to the "kv_gateway" handler and its "message_type" names the native handler.
// Native to page: a global page function is called by name with one JSON object. Start-up
// data: a JSON object published as `kv_cpp` before any page script runs.
//
// `web_view_t` holds the handler tables and the bridge logic (dispatch, call text, queueing
// calls until the page has loaded); the page engine itself sits behind `web_view_backend_it`
// (WebKitGTK in the desktop host, a socket to the editor helper in the plug-in, a recorder in
// tests). Everything here runs on the UI's main thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

using web_message_fn = std::function<void(const nlohmann::json&)>;
using web_reply_fn = std::function<nlohmann::json(const nlohmann::json&)>;

/// One entry of the handler list given to a web view at construction.
struct web_view_named_cb_t {
  web_view_named_cb_t(const char* handler_name, web_message_fn message_fn)
      : name(handler_name), message(std::move(message_fn)) {}
  std::string name;
  web_message_fn message;
  web_reply_fn reply;
};

struct web_view_preferences_t {
  bool allow_text_interaction = false;
  bool allow_element_fullscreen = false;
  bool transparent_background = false;
};

/// What controllers use to talk to their page.
class web_js_it {
 public:
  /// Main thread: calls the page's global function `name` with `arg` (an object or null).
  virtual void call_js_fn(const std::string& name, const nlohmann::json& arg) = 0;
  /// Has no effect; kept for callers that expect it.
  virtual void execute_js(const std::string& script) = 0;
  virtual void register_message_handler(const std::string& name, web_message_fn fn) = 0;
  /// Reply handlers are stored but incoming messages never reach them.
  virtual void register_message_handler_r(const std::string& name, web_reply_fn fn) = 0;
  virtual void unregister_message_handler(const std::string& name) = 0;

 protected:
  ~web_js_it() = default;
};

/// The page engine under one web view. Implementations deliver page messages and the
/// load-finished event through the sink given to `load`, on the main thread.
class web_view_backend_it {
 public:
  struct sink_t {
    /// The body of one "kv_gateway" message, as JSON text.
    std::function<void(const std::string& json_text)> on_message;
    /// The page (not the blank start page) finished loading.
    std::function<void()> on_loaded;
  };
  virtual ~web_view_backend_it() = default;
  /// Creates the view `width_pt` × `height_pt` and starts loading the HTML file at `path`;
  /// `startup_script` (empty: none) runs at document start in every frame.
  virtual void load(const std::string& path, int width_pt, int height_pt, const std::string& startup_script,
                    const web_view_preferences_t& preferences, sink_t sink) = 0;
  /// Runs `body` as the body of an async function whose one local `j` holds `argument_json`
  /// as a string (the body parses it). Failures are the backend's to log, with `function_name`.
  virtual void call_async_function(const std::string& function_name, const std::string& body,
                                   const std::string& argument_json) = 0;
  /// The platform widget, for embedding and window lookup (a GtkWidget* in the desktop host).
  virtual void* native_pointer() = 0;
  virtual void set_top_left(double x_pt, double y_pt) = 0;
  virtual void set_size(double width_pt, double height_pt) = 0;
  virtual void set_visible(bool visible) = 0;
};

struct web_view_impl_t;

class web_view_t final : public web_js_it {
 public:
  /// Main thread. `backend` is the page engine (see ui_platform_it::create_web_view_backend).
  web_view_t(std::unique_ptr<web_view_backend_it> backend, const std::string& path, int width_pt, int height_pt);
  web_view_t(std::unique_ptr<web_view_backend_it> backend, const std::string& path, int width_pt, int height_pt,
             std::initializer_list<web_view_named_cb_t> handlers, const nlohmann::json& initial);
  web_view_t(std::unique_ptr<web_view_backend_it> backend, const std::string& path, int width_pt, int height_pt,
             std::initializer_list<web_view_named_cb_t> handlers, const nlohmann::json& initial,
             const web_view_preferences_t& preferences);
  ~web_view_t();
  web_view_t(const web_view_t&) = delete;
  web_view_t& operator=(const web_view_t&) = delete;

  void call_js_fn(const std::string& name, const nlohmann::json& arg) override;
  void execute_js(const std::string& script) override;
  void register_message_handler(const std::string& name, web_message_fn fn) override;
  void register_message_handler_r(const std::string& name, web_reply_fn fn) override;
  void unregister_message_handler(const std::string& name) override;

  void* get_native_pointer();
  void set_top_left(double x_pt, double y_pt);
  void set_size(double width_pt, double height_pt);
  void set_visible(bool visible);

  /// True once the backend reported the page loaded; calls made before wait in order.
  bool page_ready() const;

 private:
  void internal_init(const std::string& path, int width_pt, int height_pt, const nlohmann::json& initial,
                     const web_view_preferences_t& preferences);

  std::shared_ptr<web_view_impl_t> impl_;
};

// Pure pieces of the bridge, public so tests can hold them to their contract.
namespace web_bridge {
/// "var kv_cpp = {...};" for an object; empty for anything else (null, arrays, strings...).
std::string startup_script(const nlohmann::json& initial);
/// The async-function body that calls `name` with the parsed argument: "return NAME(JSON.parse(j));".
/// Returns empty when `name` is not a plain JavaScript identifier (nothing is called then).
std::string call_body(const std::string& name);
/// Compact JSON text of `arg` (null becomes {}), UTF-8 kept as is, invalid UTF-8 replaced.
std::string argument_text(const nlohmann::json& arg);
/// Parses a page message and returns the handler name; empty when it is not an object with a
/// string "message_type" (the reason goes to `error` for the log line).
std::string message_type_of(const std::string& json_text, nlohmann::json& message, std::string& error);
}  // namespace web_bridge

/// Finds a page file shipped with the program: `relative` beside the installed or build-tree
/// "html" folder found relative to the image that contains `anchor`. Empty when none exists.
std::string find_html_path(const void* anchor, const char* hint, const char* relative);
