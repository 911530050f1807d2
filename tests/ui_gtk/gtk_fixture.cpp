#include "gtk_fixture.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <memory>

// Sanitizer builds: the libraries' own process-lifetime allocations are not our leaks (the
// same list as tests/support/lsan_gtk.supp, which the window test hands to the application).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\nleak:libdbus-1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libatk-1.0.so\nleak:libatk-bridge-2.0.so\nleak:libatspi.so\nleak:libgio-2.0.so\n"
         "leak:libgdk_pixbuf-2.0.so\nleak:libX11.so\n";
}

// Full stacks for every allocation: GLib and WebKit have no frame pointers, so the fast unwinder
// loses the library frames the suppressions above match.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace ui_gtk_test {

namespace {

struct state_t {
  std::unique_ptr<test_support::x_session_t> x;
  std::unique_ptr<test_support::temp_dir_t> home;
  bool ok = false;
  std::string error;
};

state_t& state() {
  static state_t s = [] {
    state_t out;
    out.home = std::make_unique<test_support::temp_dir_t>();
    // WebKit writes caches and local storage under the XDG folders: keep them private.
    setenv("XDG_CACHE_HOME", out.home->file("cache").c_str(), 1);
    setenv("XDG_DATA_HOME", out.home->file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", out.home->file("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", out.home->path().c_str(), 1);
    // The file chooser stores its own settings when it closes: in memory, not in a dconf
    // database (whose writer this private session has no bus for).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    out.x = std::make_unique<test_support::x_session_t>();
    if (!out.x->ready()) {
      out.error = out.x->why_not();
      return out;
    }
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) {
      out.error = "gtk_init failed on " + out.x->display();
      return out;
    }
    out.ok = true;
    return out;
  }();
  return s;
}

}  // namespace

bool gtk_ready(std::string& why_not) {
  why_not = state().error;
  return state().ok;
}

test_support::x_session_t& x_session() { return *state().x; }

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void pump_for(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, ms + 1000);
}

nlohmann::json evaluate(WebKitWebView* view, const std::string& script) {
  struct result_t {
    bool done = false;
    nlohmann::json value;
  };
  // Shared with the callback: it may come after a timeout gave up waiting.
  auto result = std::make_shared<result_t>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<result_t>> r(static_cast<std::shared_ptr<result_t>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          if (text != nullptr) (*r)->value = nlohmann::json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        (*r)->done = true;
      },
      new std::shared_ptr<result_t>(result));
  pump_until([&] { return result->done; });
  return result->value;
}

std::string fixture_page(const std::string& name) { return std::string(TAVLIN_UI_GTK_FIXTURES) + "/" + name; }

}  // namespace ui_gtk_test
