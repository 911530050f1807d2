// The WebKitGTK page engine under the bridge, on a private X server: page messages reach their
// handlers, the start-up object is there in every frame before the page's scripts run, calls
// reach the page (and wait for it to load), and failures give their log lines.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "../devices/log_capture.h"
#include "gtk_fixture.h"
#include "ui_gtk/gtk_ui_platform.h"
#include "ui_gtk/gtk_web_view_backend.h"

namespace {

using nlohmann::json;
using ui_gtk_test::evaluate;
using ui_gtk_test::fixture_page;
using ui_gtk_test::pump_until;

class web_view_backend_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ui_gtk_test::gtk_ready(why)) GTEST_SKIP() << "no X server: " << why;
  }

  /// A view of the fixture page recording the messages it sends.
  std::unique_ptr<web_view_t> open(const json& initial) {
    auto view = std::make_unique<web_view_t>(
        std::make_unique<gtk_web_view_backend_t>(), fixture_page("bridge.html"), 400, 300,
        std::initializer_list<web_view_named_cb_t>{
            {"js2cpp_hello", [this](const json& m) { hello.push_back(m); }},
            {"js2cpp_frame", [this](const json& m) { frame.push_back(m); }},
            {"js2cpp_any", [this](const json& m) { any.push_back(m); }}},
        initial);
    // A window of its own, so that the page lays out and runs as it would on screen.
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), static_cast<GtkWidget*>(view->get_native_pointer()));
    gtk_widget_show_all(window);
    return view;
  }
  void TearDown() override {
    if (window != nullptr) gtk_widget_destroy(window);
  }
  WebKitWebView* web(web_view_t& view) { return WEBKIT_WEB_VIEW(view.get_native_pointer()); }

  std::vector<json> hello, frame, any;
  GtkWidget* window = nullptr;
};

TEST_F(web_view_backend_test, start_up_object_is_kv_cpp_in_every_frame_before_page_scripts) {
  const json initial = {{"num_input_channels", 12}, {"name", "quote \" backslash \\ newline \n ünï"}, {"on", true},
                        {"list", {1, 2, 3}}};
  auto view = open(initial);
  ASSERT_TRUE(pump_until([&] { return !hello.empty() && !frame.empty(); }));
  EXPECT_EQ(hello[0]["kv_cpp_seen"], initial);
  EXPECT_EQ(frame[0]["kv_cpp_seen"], initial);
  EXPECT_EQ(hello[0]["message_type"], "js2cpp_hello");
}

TEST_F(web_view_backend_test, no_start_up_object_for_anything_but_an_object) {
  for (const json& initial : {json(), json::array({1}), json("text")}) {
    hello.clear();
    auto view = open(initial);
    ASSERT_TRUE(pump_until([&] { return !hello.empty(); })) << initial;
    EXPECT_EQ(hello[0]["kv_cpp_seen"], "undefined") << initial;
    gtk_widget_destroy(window);
    window = nullptr;
  }
}

TEST_F(web_view_backend_test, calls_before_load_arrive_after_it_in_order_with_their_values) {
  auto view = open(json::object());
  const std::vector<json> sent = {
      json::object(),
      {{"control_id", "main_input_gain"}, {"input_gain_db", -3.5}},
      {{"mute_status", false}, {"channel_mapping", {0, 1, -1}}, {"nested", {{"a", nullptr}}}},
      {{"text", "quote \" backslash \\ newline \n tab \t ünï 🎧 </script>"}},
      {{"big", 4294967295u}, {"negative", -32768}}};
  for (const auto& arg : sent) view->call_js_fn("cpp2js_echo", arg);
  view->call_js_fn("cpp2js_echo", nullptr);  // null goes as {}
  EXPECT_FALSE(view->page_ready());
  ASSERT_TRUE(pump_until([&] { return view->page_ready(); }));
  json received;
  ASSERT_TRUE(pump_until([&] {
    received = evaluate(web(*view), "window.received");
    return received.is_array() && received.size() == sent.size() + 1;
  })) << received;
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << i;
  EXPECT_EQ(received.back(), json::object());
  // And one made after the load goes straight through.
  view->call_js_fn("cpp2js_echo", {{"after", 1}});
  ASSERT_TRUE(pump_until([&] { return evaluate(web(*view), "window.received.length") == sent.size() + 2; }));
  EXPECT_EQ(evaluate(web(*view), "document.getElementById('out').textContent"), "{\"after\":1}");
}

TEST_F(web_view_backend_test, page_messages_reach_their_handler_and_bad_ones_are_dropped_with_a_line) {
  devices_test::log_capture_t log;
  auto view = open(json::object());
  ASSERT_TRUE(pump_until([&] { return view->page_ready() && !hello.empty(); }));
  evaluate(web(*view),
           "post_all(['just text', 42, null, [1,2], {message_type: 7}, {message_type: 'js2cpp_unknown'},"
           "  {message_type: 'js2cpp_any', value: 1.5, on: true, text: 'ü\"\\\\'}]); 0");
  ASSERT_TRUE(pump_until([&] { return !any.empty(); }));
  EXPECT_EQ(any[0], (json{{"message_type", "js2cpp_any"}, {"value", 1.5}, {"on", true}, {"text", "ü\"\\"}}));
  EXPECT_TRUE(log.contains("web_view_t dropped a page message: not an object: \"just text\"")) << log.text();
  EXPECT_TRUE(log.contains("web_view_t dropped a page message: no string \"message_type\": {\"message_type\":7}"))
      << log.text();
  EXPECT_EQ(log.text().find("js2cpp_unknown"), std::string::npos) << "unknown names are ignored silently";
  // A value with no JSON form.
  evaluate(web(*view), "window.webkit.messageHandlers.kv_gateway.postMessage(undefined); 0");
  ASSERT_TRUE(pump_until([&] { return log.contains("apple_js_to_nlohmann_js"); }, 5000)) << log.text();
}

TEST_F(web_view_backend_test, a_failing_page_function_is_logged_with_its_name) {
  devices_test::log_capture_t log;
  auto view = open(json::object());
  ASSERT_TRUE(pump_until([&] { return view->page_ready(); }));
  view->call_js_fn("cpp2js_throws", {{"x", 1}});
  view->call_js_fn("cpp2js_missing", json::object());
  ASSERT_TRUE(pump_until([&] {
    return log.contains("web_view_t::call_js_fn call of function: cpp2js_throws failed with err: ") &&
           log.contains("web_view_t::call_js_fn call of function: cpp2js_missing failed with err: ");
  })) << log.text();
  EXPECT_TRUE(log.contains("thrown on purpose")) << log.text();
}

TEST_F(web_view_backend_test, a_view_closed_from_its_own_message_handler_goes_quietly) {
  std::unique_ptr<web_view_t> view;
  bool closed = false;
  view = std::make_unique<web_view_t>(std::make_unique<gtk_web_view_backend_t>(), fixture_page("bridge.html"), 400,
                                      300,
                                      std::initializer_list<web_view_named_cb_t>{{"js2cpp_hello", [&](const json&) {
                                                                                    view.reset();
                                                                                    closed = true;
                                                                                  }}},
                                      json::object());
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), static_cast<GtkWidget*>(view->get_native_pointer()));
  gtk_widget_show_all(window);
  ASSERT_TRUE(pump_until([&] { return closed; }));
  ui_gtk_test::pump_for(300);
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(window)), nullptr);
}

}  // namespace
