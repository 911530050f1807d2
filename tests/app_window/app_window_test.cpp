// The real application with its window on a private Xvfb and the sim devices: both pages load,
// a page message reaches the engine and its answer updates the page, key commands switch the
// input from the focused window and, through the global key monitor, while another program has
// the focus, and closing the main window exits 0 with the settings saved. Screenshots of both
// pages are kept in the build tree (app_window_screenshots/).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"

namespace {

using app_window_test::app_session_t;
using app_window_test::key_command_for;
using nlohmann::json;

/// Polls `done` for up to 10 s.
template <typename F>
bool wait_for(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string pressed(const char* id) {
  return std::string("return document.getElementById('") + id + "').getAttribute('aria-pressed');";
}

TEST(app_window, pages_messages_key_commands_and_close) {
  app_session_t app;
  if (!app.x_ready()) GTEST_SKIP() << "no Xvfb: " << app.x().why_not();
  const std::string shots = std::string(TAVLIN_SCREENSHOT_DIR);

  // F6 selects the first auxiliary input, F7 the main input (slots 0 and 2).
  const json f6 = key_command_for(app.x().display(), "F6"), f7 = key_command_for(app.x().display(), "F7");
  ASSERT_TRUE(f6.is_number() && f7.is_number()) << f6 << f7;
  std::ofstream(app.settings_path()) << json{{"keycommands", {{"keys", {f6, -1, f7}}, {"modifiers", {0, 0, 0}}}}}.dump();

  ASSERT_GT(app.start(), 0);
  ASSERT_TRUE(app.wait_page("standalone.html")) << app.app_log();
  const std::string main_window = app.window_id("Sonovane");
  ASSERT_FALSE(main_window.empty());

  // Page → engine → page: the gain message comes back as the slider's new value.
  ASSERT_TRUE(app.eval("standalone.html",
                       "kv.post('js2cpp_input_gain', {control_id: 'main_input_gain', val_db: -6.5}); return 1;")
                  .value("ok", false));
  EXPECT_TRUE(app.wait_value("standalone.html", "return document.getElementById('main_input_gain').getAttribute('aria-valuenow');",
                             "-6.5"));
  // Values beyond the range come back clamped: the engine answered, not the page's own echo.
  app.eval("standalone.html", "kv.post('js2cpp_input_gain', {control_id: 'main_input_gain', val_db: 30}); return 1;");
  EXPECT_TRUE(app.wait_value("standalone.html",
                             "return document.getElementById('main_input_gain').getAttribute('aria-valuenow');", "20.0"));
  app.screenshot(shots, "main_page");

  // The settings page, in its own window, filled by the engine.
  app.eval("standalone.html", "kv.post('js2cpp_on_click', {control_id: 'settings_button'}); return 1;");
  ASSERT_TRUE(app.wait_page("settings.html")) << app.app_log();
  EXPECT_FALSE(app.window_id("Settings").empty());
  EXPECT_TRUE(app.wait_value("settings.html", "return document.body.innerText.includes('Sim Output');", true))
      << app.eval("settings.html", "return document.body.innerText;");
  app.screenshot(shots, "settings_page");

  // Another program takes the focus: the settings window hides; back to the main window, it
  // shows again (behind it).
  const pid_t eyes = app.x().spawn({"xeyes", "-name", "eyes"}, "xeyes.log");
  std::string eyes_window;
  for (int i = 0; i < 100 && eyes_window.empty(); ++i) eyes_window = app.window_id("eyes");
  ASSERT_FALSE(eyes_window.empty()) << app.x().read("xeyes.log");
  ASSERT_EQ(app.x().run({"xdotool", "windowfocus", "--sync", eyes_window}), 0);
  EXPECT_TRUE(wait_for([&] { return app.window_id("Settings").empty(); }));
  ASSERT_EQ(app.x().run({"xdotool", "windowfocus", "--sync", main_window}), 0);
  EXPECT_TRUE(wait_for([&] { return !app.window_id("Settings").empty(); }));
  app.eval("settings.html", "kv.post('js2cpp_on_click', {control_id: 'cancel_button'}); return 1;");

  // A key command typed into the focused main window.
  ASSERT_EQ(app.x().run({"xdotool", "windowfocus", "--sync", main_window, "key", "F6"}), 0) << app.x().read("tool.log");
  EXPECT_TRUE(app.wait_value("standalone.html", pressed("aux_input_button_1"), "true")) << app.app_log();

  // The same through the global monitor while another program has the focus.
  ASSERT_EQ(app.x().run({"xdotool", "windowfocus", "--sync", eyes_window, "key", "F7"}), 0);
  EXPECT_TRUE(app.wait_value("standalone.html", pressed("main_input_button"), "true")) << app.app_log();
  EXPECT_EQ(app.eval("standalone.html", pressed("aux_input_button_1"))["value"], "false");
  app.x().stop(eyes, SIGTERM);

  // Closing the main window: the UI goes, then the engine saves the settings, exit 0.
  ASSERT_TRUE(app.request_close(main_window));
  EXPECT_EQ(app.x().wait_exit(app.pid(), 20000), 0) << app.app_log();
  const json saved = json::parse(std::ifstream(app.settings_path()), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["input_device"]["device_uid"], "sim-input-12") << saved;
  EXPECT_EQ(saved["render_device"]["device_name"], "Sim Output") << saved;
  EXPECT_EQ(saved["keycommands"]["keys"], json({f6, -1, f7})) << saved;
  EXPECT_NEAR(saved.value("main_input_gain", 99.0), 20.0, 1e-6) << saved;
}

// The settings window as a user works it: a key command field clicked with the pointer takes
// the next key combination (shown with the words on a Linux keyboard) and OK saves it; closed
// from the window manager the window is Cancel, and Settings opens again afterwards.
TEST(app_window, settings_key_assignment_and_close_from_the_window_manager) {
  app_session_t app;
  if (!app.x_ready()) GTEST_SKIP() << "no Xvfb: " << app.x().why_not();
  const std::string shots = std::string(TAVLIN_SCREENSHOT_DIR);
  ASSERT_GT(app.start(), 0);
  ASSERT_TRUE(app.wait_page("standalone.html")) << app.app_log();
  // A drag on the main input's gain slider: the pointer is hidden while it lasts, and shows
  // again where the drag began.
  const std::string main_window = app.window_id("Sonovane");
  ASSERT_FALSE(main_window.empty());
  ASSERT_EQ(app.x().run({"xdotool", "windowfocus", "--sync", main_window}), 0);
  const json slider = app.eval("standalone.html",
                               "const r = document.getElementById('main_input_gain').getBoundingClientRect(); "
                               "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(slider.value("value", json()).is_array()) << slider;
  // Where the page starts inside the window (below the header bar): the page reports where a
  // pointer moved to a known window position is.
  app.eval("standalone.html",
           "window.seen_at = null; addEventListener('mousemove', (e) => { window.seen_at = [e.clientX, e.clientY]; }); "
           "return 1;");
  ASSERT_EQ(app.x().run({"xdotool", "mousemove", "--window", main_window, "100", "300"}), 0);
  ASSERT_TRUE(wait_for([&] { return app.eval("standalone.html", "return window.seen_at;")["value"].is_array(); }));
  const json seen = app.eval("standalone.html", "return window.seen_at;")["value"];
  const int page_x = 100 - seen[0].get<int>(), page_y = 300 - seen[1].get<int>();
  ASSERT_EQ(app.x().run({"xdotool", "mousemove", "--window", main_window,
                         std::to_string(page_x + slider["value"][0].get<int>()),
                         std::to_string(page_y + slider["value"][1].get<int>())}),
            0);
  const auto drag_start = app.pointer_position();
  EXPECT_TRUE(app.cursor_visible());
  ASSERT_EQ(app.x().run({"xdotool", "mousedown", "1"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(app.x().run({"xdotool", "mousemove_relative", "--", "30", "0"}), 0);
  EXPECT_TRUE(wait_for([&] { return !app.cursor_visible(); })) << "the pointer shows during the drag";
  ASSERT_EQ(app.x().run({"xdotool", "mousemove_relative", "--", "20", "0", "mouseup", "1"}), 0);
  EXPECT_TRUE(wait_for([&] { return app.cursor_visible(); })) << "the pointer stays hidden after the drag";
  // Back where the drag began as the page saw it: under Xvfb the page learns of the press with
  // the first motion, so that is up to the first move's 30 points on; never the 50 moved.
  const auto back_at = [&] {
    const auto [x, y] = app.pointer_position();
    return y == drag_start.second && x >= drag_start.first && x <= drag_start.first + 30;
  };
  EXPECT_TRUE(wait_for(back_at)) << "the pointer is at " << app.pointer_position().first << ","
                                 << app.pointer_position().second << ", the drag began at " << drag_start.first << ","
                                 << drag_start.second;

  const auto open_settings = [&] {
    app.eval("standalone.html", "kv.post('js2cpp_on_click', {control_id: 'settings_button'}); return 1;");
    return app.wait_page("settings.html") && wait_for([&] { return !app.window_id("Settings").empty(); });
  };
  ASSERT_TRUE(open_settings()) << app.app_log();
  const std::string settings_window = app.window_id("Settings");
  ASSERT_EQ(app.x().run({"xdotool", "windowfocus", "--sync", settings_window}), 0);

  // A real click on the field, then the combination typed into the focused window.
  const std::string field = "document.getElementById('keycommand_aux_input_1_button')";
  const json rect = app.eval("settings.html", "const r = " + field +
                                                  ".getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                                                  "Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(rect.value("value", json()).is_array()) << rect;
  ASSERT_EQ(app.x().run({"xdotool", "mousemove", "--window", settings_window, std::to_string(rect["value"][0].get<int>()),
                         std::to_string(rect["value"][1].get<int>()), "click", "1"}),
            0);
  ASSERT_TRUE(app.wait_value("settings.html", "return " + field + ".textContent;", "Press keys…"))
      << app.eval("settings.html", "return " + field + ".textContent;");
  ASSERT_EQ(app.x().run({"xdotool", "key", "ctrl+alt+m"}), 0);
  EXPECT_TRUE(app.wait_value("settings.html", "return " + field + ".textContent;", "Alt + Ctrl + M"))
      << app.eval("settings.html", "return " + field + ".textContent;") << app.app_log();
  EXPECT_FALSE(app.page_snapshot("settings.html", shots, "settings_key_command_linux_names").empty());
  app.eval("settings.html", "kv.post('js2cpp_on_click', {control_id: 'ok_button'}); return 1;");
  EXPECT_TRUE(wait_for([&] {
    const json saved = json::parse(std::ifstream(app.settings_path()), nullptr, false);
    return saved.is_object() && saved.contains("keycommands") && saved["keycommands"]["keys"][0] == 46;
  }));
  const json saved = json::parse(std::ifstream(app.settings_path()), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["keycommands"]["modifiers"][0], 0x80000 | 0x40000) << saved;  // the table's Option and Control bits

  // Closed by the window manager: Cancel. Settings must open again, as often as asked.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(open_settings()) << app.app_log();
    ASSERT_TRUE(app.request_close(app.window_id("Settings")));
    EXPECT_TRUE(wait_for([&] { return app.window_id("Settings").empty(); })) << app.app_log();
  }
  ASSERT_TRUE(open_settings()) << app.app_log();
  EXPECT_TRUE(app.wait_value("settings.html", "return " + field + ".textContent;", "Alt + Ctrl + M"));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.x().wait_exit(app.pid(), 20000), 0) << app.app_log();
}

TEST(app_window, sigterm_quits_the_same_way) {
  app_session_t app;
  if (!app.x_ready()) GTEST_SKIP() << "no Xvfb: " << app.x().why_not();
  ASSERT_GT(app.start(), 0);
  ASSERT_TRUE(app.wait_page("standalone.html")) << app.app_log();
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.x().wait_exit(app.pid(), 20000), 0) << app.app_log();
  EXPECT_TRUE(std::filesystem::is_regular_file(app.settings_path()));
}

// The meters show the page through them, as the editor's window must too: around the output
// peak texts, which change as the sim input plays (the meters then repaint just those), the
// screen shows only the page's colour or the texts' colours over it, never the window's own
// background. Where the page lies on the screen is learnt from a pointer move the page reports.
TEST(app_window, output_peak_texts_sit_on_the_page) {
  app_session_t app;
  if (!app.x_ready()) GTEST_SKIP() << "no Xvfb: " << app.x().why_not();
  ASSERT_GT(app.start(), 0);
  ASSERT_TRUE(app.wait_page("standalone.html")) << app.app_log();
  const std::string main_window = app.window_id("Sonovane");
  ASSERT_FALSE(main_window.empty());
  app.eval("standalone.html",
           "window.pointer_at = null;"
           "document.addEventListener('mousemove', (e) => { window.pointer_at = [e.clientX, e.clientY]; });"
           "return 1;");
  json at;
  ASSERT_TRUE(wait_for([&] {
    app.x().run({"xdotool", "mousemove", "--sync", "500", "400", "mousemove", "--sync", "501", "401"});
    at = app.eval("standalone.html", "return window.pointer_at;")["value"];
    return at.is_array();
  })) << "the page saw no pointer move";
  const int origin_x = 501 - at[0].get<int>(), origin_y = 401 - at[1].get<int>();
  app.x().run({"xdotool", "mousemove", "0", "0"});  // no tooltip or hover left on the page
  const json page = app.eval("standalone.html",
                             "const r = document.getElementById('meter_area').getBoundingClientRect();"
                             "const c = getComputedStyle(document.body).backgroundColor.match(/\\d+/g).map(Number);"
                             "return [r.left, r.top, c];")["value"];
  ASSERT_TRUE(page.is_array()) << page;
  char background[8];
  std::snprintf(background, sizeof background, "%02x%02x%02x", page[2][0].get<int>(), page[2][1].get<int>(),
                page[2][2].get<int>());
  // The meter view sits 20 pt right of the block; its output texts start at (395, 12 * 12 + 118),
  // two 12 pt rows. A margin around them; the dB scale below starts 25 pt under the first row.
  const int text_x = origin_x + static_cast<int>(page[0].get<double>()) + 20 + 395;
  const int text_y = origin_y + static_cast<int>(page[1].get<double>()) + 262;
  const std::vector<std::string> region{std::to_string(text_x - 9), std::to_string(text_y - 4), "66", "28"};

  const std::string shots = std::string(TAVLIN_SCREENSHOT_DIR);
  std::filesystem::create_directories(shots);
  const std::string dump = app.x().dir().file("screen.xwd"), png = shots + "/output_peak_texts.png";
  int good = 0;
  std::string verdict;
  for (int look = 0; look < 40 && good < 6; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (app.x().run({"xwd", "-root", "-silent", "-out", dump}, 20000) != 0) continue;
    std::vector<std::string> check{"python3", TAVLIN_METER_PIXELS, dump, png};
    check.insert(check.end(), region.begin(), region.end());
    check.insert(check.end(), {background, "c2eb65,fffb50,ff0000"});
    const int status = app.x().run(check, 60000, "meter_pixels.log");
    verdict = app.x().read("meter_pixels.log");
    ASSERT_NE(status, 1) << verdict << " (screenshot " << png << ")";
    if (status == 0) ++good;
  }
  EXPECT_GE(good, 6) << "no output peak texts: " << verdict << " (screenshot " << png << ")";
}

}  // namespace
