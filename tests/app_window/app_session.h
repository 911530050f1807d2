// tavlin-standalone with its window on a private Xvfb, on the sim devices, with the test-only
// page hook: start it, ask its pages, type to it, close its window.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/x_session.h"

namespace app_window_test {

/// The settings file's key code for `keysym_name` ("F6") pressed without modifiers, as the
/// window would store it; a string naming the problem otherwise.
nlohmann::json key_command_for(const std::string& display, const char* keysym_name);

/// One request to the application's page hook; the reply object ({"ok": false, ...} when the
/// socket is not there).
nlohmann::json ask_hook(const std::string& socket_path, const std::string& page, const std::string& body,
                        int timeout_ms = 20000);

class app_session_t {
 public:
  /// Starts Xvfb; the application starts with start().
  app_session_t();

  bool x_ready() const { return x_.ready(); }
  test_support::x_session_t& x() { return x_; }
  const std::string& settings_path() const { return settings_; }

  /// Starts tavlin-standalone on the sim devices ("Sim Input" → "sim-output-2").
  pid_t start();
  /// Runs `body` in `page` ("standalone.html", "settings.html").
  nlohmann::json eval(const std::string& page, const std::string& body);
  /// Waits until `page` is open, loaded and its script has run; false after `timeout_ms`.
  bool wait_page(const std::string& page, int timeout_ms = 30000);
  /// Waits until `body` evaluated in `page` gives `expected`.
  bool wait_value(const std::string& page, const std::string& body, const nlohmann::json& expected,
                  int timeout_ms = 10000);
  /// The X window id of the top-level window titled `title` ("" when none), via xdotool.
  std::string window_id(const std::string& title);
  /// Sends WM_DELETE_WINDOW to the window, as a window manager's close button does.
  bool request_close(const std::string& window_id);
  /// Whether the pointer shows a cursor with any visible pixel (XFixes' cursor image).
  bool cursor_visible();
  /// The pointer's position on the screen.
  std::pair<int, int> pointer_position();
  /// Saves what `page`'s view draws as `name`.png under `folder`; the path, or "" when it failed.
  std::string page_snapshot(const std::string& page, const std::string& folder, const std::string& name);
  /// Saves the screen as `name`.png under `folder` (the .xwd dump when it cannot be converted).
  std::string screenshot(const std::string& folder, const std::string& name);
  std::string app_log() const { return x_.read("app.log"); }
  pid_t pid() const { return pid_; }

 private:
  test_support::x_session_t x_;
  std::string settings_;
  std::string hook_;
  pid_t pid_ = -1;
};

}  // namespace app_window_test
