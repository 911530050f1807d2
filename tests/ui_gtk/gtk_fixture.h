// One private X server and GTK per test process, and ways to wait for the main loop.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/x_session.h"

typedef struct _WebKitWebView WebKitWebView;

namespace ui_gtk_test {

/// Starts Xvfb and GTK on first use; false (with the reason) when that failed.
bool gtk_ready(std::string& why_not);
test_support::x_session_t& x_session();

/// Runs the GLib main loop until `done` or `timeout_ms`; returns `done()`.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 20000);
/// Runs the main loop for `ms` milliseconds.
void pump_for(int ms);
/// Evaluates `script` in the page and returns its value as JSON (null on error/timeout).
nlohmann::json evaluate(WebKitWebView* view, const std::string& script);

std::string fixture_page(const std::string& name);

}  // namespace ui_gtk_test
