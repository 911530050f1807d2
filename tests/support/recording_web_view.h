// A page engine for tests: records what the bridge asks of it (the load, every function call
// with its body and argument) and lets the test play the page's part (post a message, finish
// loading). The test keeps the shared `recording_page_t` while the web view owns the backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/web_view.h"

namespace test_support {

struct recorded_call_t {
  std::string function_name;
  std::string body;
  std::string argument_json;
  /// The argument parsed back (discarded value when it is not JSON).
  nlohmann::json argument() const { return nlohmann::json::parse(argument_json, nullptr, false); }
};

/// What one page saw. Main thread only, like the bridge.
class recording_page_t {
 public:
  std::string path;
  int width_pt = 0, height_pt = 0;
  std::string startup_script;
  web_view_preferences_t preferences;
  bool loaded_called = false;
  bool alive = true;  // false once the web view released its backend
  bool visible = true;
  double x_pt = 0, y_pt = 0, set_width_pt = 0, set_height_pt = 0;
  std::vector<recorded_call_t> calls;

  /// The page posts `message` (any JSON text) to "kv_gateway".
  void post_text(const std::string& json_text);
  void post(const nlohmann::json& message) { post_text(message.dump()); }
  /// Shorthand: posts {"message_type": type, ...fields}.
  void post(const std::string& type, nlohmann::json fields);
  /// The page finished loading.
  void finish_loading();

  /// Calls of `function_name`, in order.
  std::vector<recorded_call_t> calls_of(const std::string& function_name) const;
  /// Function names of all calls, in order.
  std::vector<std::string> call_names() const;
  std::vector<recorded_call_t> take_calls();

  web_view_backend_it::sink_t sink;
};

class recording_web_view_backend_t final : public web_view_backend_it {
 public:
  explicit recording_web_view_backend_t(std::shared_ptr<recording_page_t> page) : page_(std::move(page)) {}
  ~recording_web_view_backend_t() override;

  void load(const std::string& path, int width_pt, int height_pt, const std::string& startup_script,
            const web_view_preferences_t& preferences, sink_t sink) override;
  void call_async_function(const std::string& function_name, const std::string& body,
                           const std::string& argument_json) override;
  void* native_pointer() override { return page_.get(); }
  void set_top_left(double x_pt, double y_pt) override;
  void set_size(double width_pt, double height_pt) override;
  void set_visible(bool visible) override { page_->visible = visible; }

 private:
  std::shared_ptr<recording_page_t> page_;
};

}  // namespace test_support
