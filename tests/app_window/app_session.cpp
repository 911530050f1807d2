#include "app_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "standalone/key_commands.h"

namespace app_window_test {

namespace {

using clock_type = std::chrono::steady_clock;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

nlohmann::json key_command_for(const std::string& display, const char* keysym_name) {
  Display* x = nullptr;
  for (int attempt = 0; attempt < 50 && x == nullptr; ++attempt) {
    x = XOpenDisplay(display.c_str());
    if (x == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (x == nullptr) return "cannot open " + display;
  const KeySym keysym = XStringToKeysym(keysym_name);
  const auto keycode = static_cast<uint32_t>(XKeysymToKeycode(x, keysym));
  XCloseDisplay(x);
  const auto command = key_command_from_gdk({keycode, static_cast<uint32_t>(keysym), 0});
  if (!command) return std::string("no key command for ") + keysym_name + " (X keycode " + std::to_string(keycode) + ")";
  return command->key_code;
}

namespace {

nlohmann::json ask_hook_with(const std::string& socket_path, const nlohmann::json& request, int timeout_ms) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return {{"ok", false}, {"error", "no hook socket"}};
  }
  const std::string line = request.dump() + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return {{"ok", false}, {"error", "write failed"}};
  }
  std::string reply;
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (reply.empty() || reply.back() != '\n') {
    if (clock_type::now() > deadline) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return {{"ok", false}, {"error", "no reply"}};
  return parsed;
}

}  // namespace

nlohmann::json ask_hook(const std::string& socket_path, const std::string& page, const std::string& body,
                        int timeout_ms) {
  return ask_hook_with(socket_path, {{"page", page}, {"body", body}}, timeout_ms);
}

app_session_t::app_session_t() : settings_(x_.dir().file("settings.json")), hook_(x_.dir().file("hook")) {
  const std::string home = x_.dir().file("home");
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", x_.dir().path().c_str(), 1);
  setenv("TAVLIN_AUDIO_BACKEND", "sim", 1);
  setenv("TAVLIN_TEST_HOOK_SOCKET", hook_.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Sanitizer builds: the toolkit's process-lifetime allocations are not the application's leaks.
  // Full allocation stacks: GLib and WebKit have no frame pointers, and the suppressions match
  // library frames.
  setenv("LSAN_OPTIONS", "suppressions=" TAVLIN_LSAN_GTK_SUPPRESSIONS, 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", ((asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                          "fast_unwind_on_malloc=0").c_str(), 1);
}

pid_t app_session_t::start() {
  pid_ = x_.spawn({TAVLIN_STANDALONE_EXE, "--input", "Sim Input", "--render", "sim-output-2", "--settings", settings_},
                  "app.log");
  return pid_;
}

nlohmann::json app_session_t::eval(const std::string& page, const std::string& body) {
  return ask_hook(hook_, page, body);
}

bool app_session_t::wait_page(const std::string& page, int timeout_ms) {
  // The page's own script has run once its gateway wrapper exists and the document is complete.
  return wait_value(page, "return document.readyState === 'complete' && typeof window.kv === 'object';", true,
                    timeout_ms);
}

bool app_session_t::wait_value(const std::string& page, const std::string& body, const nlohmann::json& expected,
                               int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (clock_type::now() < deadline) {
    const auto reply = eval(page, body);
    if (reply.value("ok", false) && reply["value"] == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string app_session_t::window_id(const std::string& title) {
  const std::string out = x_.dir().file("xdotool.out");
  std::filesystem::remove(out);
  x_.run({"sh", "-c", "xdotool search --onlyvisible --name '^" + title + "$' | head -n 1 > " + out});
  return trim(x_.read("xdotool.out"));
}

bool app_session_t::request_close(const std::string& window_id) {
  Display* display = XOpenDisplay(x_.display().c_str());
  if (display == nullptr) return false;
  const Window window = std::strtoul(window_id.c_str(), nullptr, 10);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

bool app_session_t::cursor_visible() {
  Display* display = XOpenDisplay(x_.display().c_str());
  if (display == nullptr) return true;
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  bool visible = image == nullptr;
  for (size_t i = 0; image != nullptr && i < size_t{image->width} * image->height && !visible; ++i) {
    visible = (image->pixels[i] >> 24) != 0;  // alpha of an ARGB pixel
  }
  if (image != nullptr) XFree(image);
  XCloseDisplay(display);
  return visible;
}

std::pair<int, int> app_session_t::pointer_position() {
  Display* display = XOpenDisplay(x_.display().c_str());
  if (display == nullptr) return {-1, -1};
  Window root = 0, child = 0;
  int x = -1, y = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(display);
  return {x, y};
}

std::string app_session_t::page_snapshot(const std::string& page, const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::string png = folder + "/" + name + ".png";
  const auto reply = ask_hook_with(hook_, {{"page", page}, {"snapshot", png}}, 20000);
  return reply.value("ok", false) ? png : std::string();
}

std::string app_session_t::screenshot(const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  // Give the page's last changes a moment to reach the screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::string xwd = folder + "/" + name + ".xwd";
  x_.run({"xwd", "-root", "-silent", "-display", x_.display(), "-out", xwd});
  const std::string png = folder + "/" + name + ".png";
  if (x_.run({"python3", TAVLIN_XWD_TO_PNG, xwd, png}, 60000) == 0) {
    std::filesystem::remove(xwd);
    return png;
  }
  return xwd;
}

}  // namespace app_window_test
