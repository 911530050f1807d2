// The bridge without a window: handler tables, page-message dispatch, the text of page calls,
// the start-up object and calls held until the page has loaded.
#include "ui/web_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/log_capture.h"
#include "support/recording_web_view.h"

namespace {

using test_support::recording_page_t;
using test_support::recording_web_view_backend_t;

struct bridge_test : ::testing::Test {
  std::shared_ptr<recording_page_t> page = std::make_shared<recording_page_t>();
  devices_test::log_capture_t log;

  std::unique_ptr<web_view_t> make(std::initializer_list<web_view_named_cb_t> handlers = {},
                                   const nlohmann::json& initial = nullptr) {
    return std::make_unique<web_view_t>(std::make_unique<recording_web_view_backend_t>(page), "/pages/x.html", 500,
                                        542, handlers, initial);
  }
};

TEST_F(bridge_test, handler_tables_dispatch_by_message_type) {
  std::vector<std::string> seen;
  web_view_named_cb_t reply_only("js2cpp_reply", nullptr);
  reply_only.reply = [&](const nlohmann::json&) {
    seen.push_back("reply");
    return nlohmann::json::object();
  };
  auto view = make({{"js2cpp_a", [&](const nlohmann::json& m) { seen.push_back("first " + m.dump()); }},
                    reply_only});
  view->register_message_handler("js2cpp_a", [&](const nlohmann::json& m) { seen.push_back("a " + m.dump()); });
  view->register_message_handler("js2cpp_b", [&](const nlohmann::json&) { seen.push_back("b"); });
  view->register_message_handler_r("js2cpp_r", [&](const nlohmann::json&) {
    seen.push_back("r");
    return nlohmann::json();
  });
  view->unregister_message_handler("js2cpp_b");
  view->unregister_message_handler("js2cpp_never_registered");

  page->post_text(R"({"message_type":"js2cpp_a","x":[1,"two"]})");
  page->post_text(R"({"message_type":"js2cpp_b"})");      // removed
  page->post_text(R"({"message_type":"js2cpp_r"})");      // reply table only
  page->post_text(R"({"message_type":"js2cpp_reply"})");  // reply entry of the list
  page->post_text(R"({"message_type":"js2cpp_unknown"})");

  // The second registration replaced the first; the handler gets the whole object.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a {"message_type":"js2cpp_a","x":[1,"two"]})"}));
  EXPECT_EQ(log.text().find("web_view_t"), std::string::npos) << "unknown message types are ignored silently";
}

TEST_F(bridge_test, malformed_page_messages_log_one_line_and_change_nothing) {
  int calls = 0;
  auto view = make({{"js2cpp_a", [&](const nlohmann::json&) { ++calls; }}});
  page->finish_loading();
  const std::vector<std::string> bad = {"",     "{",  "not json", "[\"js2cpp_a\"]", "\"js2cpp_a\"", "42", "null",
                                        "{}", R"({"message_type":7})", R"({"message_type":""})",
                                        R"({"message_type":["js2cpp_a"]})"};
  for (const auto& text : bad) page->post_text(text);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(page->calls.empty());
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("web_view_t dropped a page message"); at != std::string::npos;
       at = text.find("web_view_t dropped a page message", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, bad.size()) << text;
  // Still usable.
  page->post_text(R"({"message_type":"js2cpp_a"})");
  EXPECT_EQ(calls, 1);
}

TEST_F(bridge_test, a_handler_that_throws_is_logged_and_the_bridge_goes_on) {
  int calls = 0;
  auto view = make({{"js2cpp_bad", [&](const nlohmann::json& m) { (void)m.at("missing").get<int>(); }},
                    {"js2cpp_ok", [&](const nlohmann::json&) { ++calls; }}});
  page->post_text(R"({"message_type":"js2cpp_bad"})");
  page->post_text(R"({"message_type":"js2cpp_ok"})");
  EXPECT_EQ(calls, 1);
  EXPECT_NE(log.text().find("js2cpp_bad"), std::string::npos);
}

TEST_F(bridge_test, a_handler_may_release_its_own_web_view) {
  std::unique_ptr<web_view_t> view;
  int calls = 0;
  view = make({{"js2cpp_close", [&](const nlohmann::json&) {
                  ++calls;
                  view.reset();
                }}});
  page->post_text(R"({"message_type":"js2cpp_close"})");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(page->alive);
}

TEST(bridge_call_text, body_calls_the_function_with_the_parsed_argument) {
  EXPECT_EQ(web_bridge::call_body("cpp2js_gain_db_changed"), "return cpp2js_gain_db_changed(JSON.parse(j));");
  EXPECT_EQ(web_bridge::call_body("$x_1"), "return $x_1(JSON.parse(j));");
  for (const char* bad : {"", "1abc", "a.b", "f()", "x);alert(1);(", "a b", "f\n", "na\"me", "fé"}) {
    EXPECT_EQ(web_bridge::call_body(bad), "") << bad;
  }
}

TEST(bridge_call_text, argument_keeps_quotes_backslashes_newlines_and_non_ascii) {
  const nlohmann::json arg = {{"quo\"te", "say \"hi\""},
                              {"back\\slash", "C:\\dir\\"},
                              {"new\nline", "a\nb\r\tc"},
                              {"gr\xC3\xBC\xC3\x9F", "Kan\xC3\xA4l \xE2\x86\x92 \xF0\x9F\x8E\xA7"},
                              {"script", "</script><script>alert(1)</script>"},
                              {"n", 1.5},
                              {"list", {1, "x", nullptr, true}}};
  const std::string text = web_bridge::argument_text(arg);
  EXPECT_EQ(nlohmann::json::parse(text), arg);
  EXPECT_NE(text.find("Kan\xC3\xA4l \xE2\x86\x92 \xF0\x9F\x8E\xA7"), std::string::npos) << "UTF-8 kept as is";
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(web_bridge::argument_text(nullptr), "{}");
  EXPECT_EQ(web_bridge::argument_text(nlohmann::json::object()), "{}");
  // Invalid UTF-8 from a device name is replaced, never sent raw or thrown.
  const std::string replaced = web_bridge::argument_text({{"name", std::string("bad \xFF byte")}});
  EXPECT_EQ(nlohmann::json::parse(replaced)["name"], "bad \xEF\xBF\xBD byte");
}

TEST_F(bridge_test, calls_wait_for_the_page_and_go_out_in_order) {
  auto view = make();
  view->call_js_fn("cpp2js_one", {{"v", 1}});
  view->call_js_fn("cpp2js_two", nullptr);
  view->call_js_fn("bad name", {{"v", 3}});  // refused, not queued
  view->call_js_fn("cpp2js_three", {{"s", "a\"b\\c\nd\xC3\xA9"}});
  EXPECT_TRUE(page->calls.empty());
  EXPECT_FALSE(view->page_ready());
  page->finish_loading();
  EXPECT_TRUE(view->page_ready());
  view->call_js_fn("cpp2js_four", {{"v", 4}});
  ASSERT_EQ(page->call_names(), (std::vector<std::string>{"cpp2js_one", "cpp2js_two", "cpp2js_three", "cpp2js_four"}));
  EXPECT_EQ(page->calls[0].body, "return cpp2js_one(JSON.parse(j));");
  EXPECT_EQ(page->calls[0].argument(), (nlohmann::json{{"v", 1}}));
  EXPECT_EQ(page->calls[1].argument_json, "{}");
  EXPECT_EQ(page->calls[2].argument()["s"], "a\"b\\c\nd\xC3\xA9");
  EXPECT_NE(log.text().find("refuses function name: bad name"), std::string::npos);
}

// A page that never loads (its folder missing) while the engine keeps reporting: only the
// latest call per function and control waits, in the order of those latest calls, and the log
// says once that the page has not loaded.
TEST_F(bridge_test, calls_held_for_a_page_that_does_not_load_keep_the_latest_per_function_and_control) {
  auto view = make();
  for (int i = 0; i < 10000; ++i) {
    view->call_js_fn("cpp2js_gain_db_changed", {{"control_id", "main_input_gain"}, {"input_gain_db", -i}});
    view->call_js_fn("cpp2js_gain_db_changed", {{"control_id", "aux_input_gain_1"}, {"input_gain_db", i}});
    view->call_js_fn("cpp2js_headtracking_changed", {{"headtracking_status", i % 2 == 0}});
  }
  view->call_js_fn("cpp2js_update_devices_list", {{"device_element_name", "render_audio_device_name"}});
  view->call_js_fn("cpp2js_update_devices_list", {{"device_element_name", "copy_audio_input_name"}});
  view->call_js_fn("cpp2js_gain_db_changed", {{"control_id", "main_input_gain"}, {"input_gain_db", -1.5}});
  page->finish_loading();
  ASSERT_EQ(page->call_names(),
            (std::vector<std::string>{"cpp2js_gain_db_changed", "cpp2js_headtracking_changed", "cpp2js_update_devices_list",
                                      "cpp2js_update_devices_list", "cpp2js_gain_db_changed"}));
  EXPECT_EQ(page->calls[0].argument()["input_gain_db"], 9999);
  EXPECT_EQ(page->calls[1].argument()["headtracking_status"], false);
  EXPECT_EQ(page->calls[3].argument()["device_element_name"], "copy_audio_input_name");
  EXPECT_EQ(page->calls[4].argument()["input_gain_db"], -1.5);
  const std::string text = log.text();
  const std::string line = "the page /pages/x.html has not loaded";
  const auto said = text.find(line);
  ASSERT_NE(said, std::string::npos) << text;
  EXPECT_EQ(text.find("has not loaded", said + line.size()), std::string::npos) << "said once";
}

TEST_F(bridge_test, startup_object_only_for_json_objects) {
  for (const nlohmann::json& initial :
       {nlohmann::json(nullptr), nlohmann::json::array({1, 2}), nlohmann::json("text"), nlohmann::json(3)}) {
    page = std::make_shared<recording_page_t>();
    auto view = make({}, initial);
    EXPECT_EQ(page->startup_script, "") << initial.dump();
  }
  page = std::make_shared<recording_page_t>();
  const nlohmann::json initial = {{"plugin_version", "1.84.20240916"}, {"name", "Aux \"1\"\n\xC3\xA9"}, {"n", 12}};
  auto view = make({}, initial);
  const std::string& script = page->startup_script;
  const std::string prefix = "var kv_cpp = ";
  ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
  ASSERT_EQ(script.back(), ';');
  EXPECT_EQ(nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)), initial);
  EXPECT_NE(script.find("\xC3\xA9"), std::string::npos);
  EXPECT_EQ(page->path, "/pages/x.html");
  EXPECT_EQ(page->width_pt, 500);
  EXPECT_EQ(page->height_pt, 542);
  EXPECT_FALSE(page->preferences.allow_text_interaction || page->preferences.allow_element_fullscreen ||
               page->preferences.transparent_background);
}

}  // namespace
