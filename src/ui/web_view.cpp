#include "ui/web_view.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <utility>

#include "foundation/lgr.h"

struct web_view_impl_t {
  std::unordered_map<std::string, web_message_fn> message_handlers;
  std::unordered_map<std::string, web_reply_fn> reply_handlers;
  std::unique_ptr<web_view_backend_it> backend;
  bool page_loaded = false;
  std::string path;
  // Calls made before the page finished loading would run in the blank start page and be
  // lost; they wait here and go out in order once it has loaded. A page that never loads (its
  // folder missing) must not make this grow without end: past the first calls only the latest
  // call per function and control waits. Each call sets a state the page shows, so the
  // latest says all; the first ones are kept whole, as a loading page gets them.
  struct pending_call_t {
    std::string name, control, argument;
  };
  std::deque<pending_call_t> pending_calls;
  bool holding_latest_only = false;

  void send(const std::string& name, const std::string& control, std::string argument) {
    const std::string body = web_bridge::call_body(name);
    if (body.empty()) {
      lgr_err(0x10, "web_view_t::call_js_fn refuses function name: %s", name.c_str());
      return;
    }
    if (!page_loaded) {
      hold(name, control, std::move(argument));
      return;
    }
    backend->call_async_function(name, body, argument);
  }

  static constexpr size_t c_calls_held_whole = 64;

  void hold(const std::string& name, const std::string& control, std::string argument) {
    if (!holding_latest_only && pending_calls.size() >= c_calls_held_whole) {
      holding_latest_only = true;
      lgr_err(0x10, "web_view_t - the page %s has not loaded; its calls wait, the latest of each kind only",
              path.c_str());
    }
    if (holding_latest_only) {
      std::erase_if(pending_calls, [&](const pending_call_t& c) { return c.name == name && c.control == control; });
    }
    pending_calls.push_back({name, control, std::move(argument)});
  }

  void on_loaded() {
    page_loaded = true;
    while (!pending_calls.empty()) {
      pending_call_t call = std::move(pending_calls.front());
      pending_calls.pop_front();
      backend->call_async_function(call.name, web_bridge::call_body(call.name), call.argument);
    }
  }

  void on_message(const std::string& json_text) {
    nlohmann::json message;
    std::string error;
    const std::string type = web_bridge::message_type_of(json_text, message, error);
    if (type.empty()) {
      lgr_err(0x10, "web_view_t dropped a page message: %s", error.c_str());
      return;
    }
    const auto handler = message_handlers.find(type);
    if (handler == message_handlers.end()) return;
    // Copy: the handler may re-register or remove itself while it runs.
    const web_message_fn fn = handler->second;
    try {
      fn(message);
    } catch (const std::exception& e) {
      // A page message the handler could not use (a member missing or of another type) must
      // not unwind into the page engine's event loop.
      lgr_err(0x10, "web_view_t handler %s failed: %s", type.c_str(), e.what());
    }
  }
};

namespace web_bridge {

std::string startup_script(const nlohmann::json& initial) {
  if (!initial.is_object()) return {};
  return "var kv_cpp = " + initial.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ";";
}

namespace {
bool is_identifier(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool ok = std::isalpha(c) != 0 || c == '_' || c == '$' || (i > 0 && std::isdigit(c) != 0);
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string call_body(const std::string& name) {
  if (!is_identifier(name)) return {};
  return "return " + name + "(JSON.parse(j));";
}

std::string argument_text(const nlohmann::json& arg) {
  if (arg.is_null()) return "{}";
  return arg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string message_type_of(const std::string& json_text, nlohmann::json& message, std::string& error) {
  message = nlohmann::json::parse(json_text, nullptr, false);
  if (message.is_discarded()) {
    error = "not JSON: " + json_text.substr(0, 200);
    return {};
  }
  if (!message.is_object()) {
    error = "not an object: " + json_text.substr(0, 200);
    return {};
  }
  const auto type = message.find("message_type");
  if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
    error = "no string \"message_type\": " + json_text.substr(0, 200);
    return {};
  }
  return type->get<std::string>();
}

}  // namespace web_bridge

web_view_t::web_view_t(std::unique_ptr<web_view_backend_it> backend, const std::string& path, int width_pt,
                       int height_pt)
    : web_view_t(std::move(backend), path, width_pt, height_pt, {}, nlohmann::json(), web_view_preferences_t{}) {}

web_view_t::web_view_t(std::unique_ptr<web_view_backend_it> backend, const std::string& path, int width_pt,
                       int height_pt, std::initializer_list<web_view_named_cb_t> handlers,
                       const nlohmann::json& initial)
    : web_view_t(std::move(backend), path, width_pt, height_pt, handlers, initial, web_view_preferences_t{}) {}

web_view_t::web_view_t(std::unique_ptr<web_view_backend_it> backend, const std::string& path, int width_pt,
                       int height_pt, std::initializer_list<web_view_named_cb_t> handlers,
                       const nlohmann::json& initial, const web_view_preferences_t& preferences)
    : impl_(std::make_shared<web_view_impl_t>()) {
  impl_->backend = std::move(backend);
  impl_->path = path;
  for (const auto& entry : handlers) {
    if (entry.message) {
      register_message_handler(entry.name, entry.message);
    } else if (entry.reply) {
      register_message_handler_r(entry.name, entry.reply);
    }
  }
  internal_init(path, width_pt, height_pt, initial, preferences);
}

web_view_t::~web_view_t() = default;

void web_view_t::internal_init(const std::string& path, int width_pt, int height_pt, const nlohmann::json& initial,
                               const web_view_preferences_t& preferences) {
  // The sink holds the impl weakly: a backend event that arrives while the view is being
  // torn down finds nothing to call.
  std::weak_ptr<web_view_impl_t> weak = impl_;
  web_view_backend_it::sink_t sink;
  sink.on_message = [weak](const std::string& text) {
    if (auto impl = weak.lock()) impl->on_message(text);
  };
  sink.on_loaded = [weak] {
    if (auto impl = weak.lock()) impl->on_loaded();
  };
  impl_->backend->load(path, width_pt, height_pt, web_bridge::startup_script(initial), preferences, std::move(sink));
}

namespace {

// Which of several controls a call addresses (a slider, a key command field, a device list):
// calls to different controls of one function are different states.
std::string addressed_control(const nlohmann::json& arg) {
  if (!arg.is_object()) return {};
  for (const char* key : {"control_id", "device_element_name"}) {
    const auto it = arg.find(key);
    if (it != arg.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

void web_view_t::call_js_fn(const std::string& name, const nlohmann::json& arg) {
  impl_->send(name, addressed_control(arg), web_bridge::argument_text(arg));
}

void web_view_t::execute_js(const std::string&) {}

void web_view_t::register_message_handler(const std::string& name, web_message_fn fn) {
  impl_->message_handlers[name] = std::move(fn);
}

void web_view_t::register_message_handler_r(const std::string& name, web_reply_fn fn) {
  impl_->reply_handlers[name] = std::move(fn);
}

void web_view_t::unregister_message_handler(const std::string& name) {
  impl_->message_handlers.erase(name);
  impl_->reply_handlers.erase(name);
}

void* web_view_t::get_native_pointer() { return impl_->backend->native_pointer(); }
void web_view_t::set_top_left(double x_pt, double y_pt) { impl_->backend->set_top_left(x_pt, y_pt); }
void web_view_t::set_size(double width_pt, double height_pt) { impl_->backend->set_size(width_pt, height_pt); }
void web_view_t::set_visible(bool visible) { impl_->backend->set_visible(visible); }
bool web_view_t::page_ready() const { return impl_->page_loaded; }
