/*
 * The test and the backend share recording_page_t: the backend writes loads, function calls and
 * geometry into it, and the test plays the page through the sink callbacks saved at load.
 * Destroying the backend marks the page dead and clears the sink, after which post_text and
 * finish_loading fail the test.
 */
#include "support/recording_web_view.h"

#include <gtest/gtest.h>

namespace test_support {

void recording_page_t::post_text(const std::string& json_text) {
  // ASSERT_TRUE returns from this void function on failure, so no handler is called.
  ASSERT_TRUE(alive) << "message posted to a page whose web view is gone";
  ASSERT_TRUE(sink.on_message) << "message posted before load";
  // A copy: the handler may release the web view (and with it this sink) while it runs.
  const auto on_message = sink.on_message;
  on_message(json_text);
}

void recording_page_t::post(const std::string& type, nlohmann::json fields) {
  // Null fields become an empty object so the type key can be added; example: post("ready",
  // nullptr) sends {"message_type":"ready"}.
  if (fields.is_null()) fields = nlohmann::json::object();
  fields["message_type"] = type;
  post(fields);
}

void recording_page_t::finish_loading() {
  ASSERT_TRUE(alive);
  ASSERT_TRUE(sink.on_loaded);
  // Copied for the same reason as in post_text.
  const auto on_loaded = sink.on_loaded;
  on_loaded();
}

std::vector<recorded_call_t> recording_page_t::calls_of(const std::string& function_name) const {
  std::vector<recorded_call_t> out;
  for (const auto& c : calls) {
    if (c.function_name == function_name) out.push_back(c);
  }
  return out;
}

std::vector<std::string> recording_page_t::call_names() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.function_name);
  return out;
}

// Hands back the recorded calls and empties the list, so a later check sees only new calls.
std::vector<recorded_call_t> recording_page_t::take_calls() { return std::exchange(calls, {}); }

recording_web_view_backend_t::~recording_web_view_backend_t() {
  page_->alive = false;
  // The page keeps no callbacks into the web view that released it.
  page_->sink = {};
}

void recording_web_view_backend_t::load(const std::string& path, int width_pt, int height_pt,
                                        const std::string& startup_script, const web_view_preferences_t& preferences,
                                        sink_t sink) {
  page_->path = path;
  page_->width_pt = width_pt;
  page_->height_pt = height_pt;
  page_->startup_script = startup_script;
  page_->preferences = preferences;
  page_->loaded_called = true;
  // Loading is not finished here; the test calls finish_loading when it wants on_loaded to fire.
  page_->sink = std::move(sink);
}

void recording_web_view_backend_t::call_async_function(const std::string& function_name, const std::string& body,
                                                       const std::string& argument_json) {
  page_->calls.push_back({function_name, body, argument_json});
}

void recording_web_view_backend_t::set_top_left(double x_pt, double y_pt) {
  page_->x_pt = x_pt;
  page_->y_pt = y_pt;
}

void recording_web_view_backend_t::set_size(double width_pt, double height_pt) {
  page_->set_width_pt = width_pt;
  page_->set_height_pt = height_pt;
}

}  // namespace test_support
