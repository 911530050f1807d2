// What the UI controllers need from the desktop toolkit: web view engines, windows, modal
// warnings, the file chooser, timers, the main-thread hand-off, the global key monitor and the pointer. The
// GTK host (src/ui_gtk) implements it for the application; tests use a recording double.
// Chosen in one place: the program's main function (or the editor helper) creates the host
// and hands it to the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/web_view.h"

/// A key press as the toolkit reports it (X keycode, keysym, GdkModifierType bits).
struct ui_key_press_t {
  uint32_t hardware_keycode = 0;
  uint32_t keyval = 0;
  uint32_t state = 0;
};

class meter_view_t;

/// A top-level window whose content is one web view.
class ui_window_it {
 public:
  virtual ~ui_window_it() = default;
  /// Main thread: makes `view`'s widget the window's content (replacing any earlier one).
  virtual void set_content(web_view_t& view) = 0;
  /// Main thread: content size in points.
  virtual void set_content_size(int width_pt, int height_pt) = 0;
  /// Main thread: shows the window above the others and gives it the focus.
  virtual void present() = 0;
  /// Main thread: shows the window behind the application's other windows, without focus.
  virtual void show_behind() = 0;
  /// Main thread: hides the window; `present` or `show_behind` bring it back.
  virtual void hide() = 0;
  /// Main thread: key presses that reach this window while it has the focus.
  virtual void set_key_press_handler(std::function<void(const ui_key_press_t&)> on_key) = 0;
  /// Main thread: key presses to this window before its page sees them; when `on_key`
  /// returns true the key is taken and the page never sees it.
  virtual void set_key_capture_handler(std::function<bool(const ui_key_press_t&)> on_key) { (void)on_key; }
  /// Main thread: screen position of the window's top-left corner, for placing other windows.
  virtual void top_left_on_screen(int& x_pt, int& y_pt) const = 0;
  /// Main thread: lays the meter view over the page (null removes it). A window that cannot
  /// draw meters ignores it.
  virtual void set_meter_view(std::shared_ptr<meter_view_t> view) { (void)view; }
  /// Main thread: the user asked to close the window from outside the page (the window
  /// manager's close, a keyboard shortcut of the desktop). The window stays until its owner
  /// releases it; without a handler it hides.
  virtual void set_close_request_handler(std::function<void()> on_close) { (void)on_close; }
};

struct ui_window_options_t {
  std::string title;
  int width_pt = 0;
  int height_pt = 0;
  bool closable = true;          // false: no close button (the page's OK/Cancel close it)
  ui_window_it* transient_for = nullptr;
};

/// What a file chooser offers.
struct ui_file_choice_t {
  std::string title;                  // of the chooser's window
  std::string filter_name;            // "SOFA files"
  std::vector<std::string> patterns;  // "*.sofa"; offered first, every file remains choosable
  ui_window_it* transient_for = nullptr;
};

class ui_platform_it {
 public:
  virtual ~ui_platform_it() = default;

  /// Main thread: a fresh page engine for one web view.
  virtual std::unique_ptr<web_view_backend_it> create_web_view_backend() = 0;
  /// Main thread: the application's main window (exists as long as the platform).
  virtual ui_window_it& main_window() = 0;
  /// Main thread: a new window showing `content`; closed when the returned object goes.
  virtual std::unique_ptr<ui_window_it> open_window(web_view_t& content, const ui_window_options_t& options) = 0;
  /// Main thread: a modal warning with one "OK" button; returns when it is dismissed.
  virtual void show_warning(const std::string& title, const std::string& text) = 0;
  /// Main thread: opens a modal chooser for one existing file and returns at once. `on_chosen`
  /// runs later on the main thread with the file's absolute path, or "" when the user
  /// cancelled; never once the platform is gone.
  virtual void choose_file(const ui_file_choice_t& choice, std::function<void(const std::string& path)> on_chosen) = 0;

  /// Main thread: calls `tick` every `period_ms` on the main thread until stopped; returns a
  /// handle other than 0.
  virtual uint64_t start_repeating_timer(int period_ms, std::function<void()> tick) = 0;
  /// Main thread: stops a running timer; unknown handles are ignored. May be called from
  /// inside that timer's own tick.
  virtual void stop_repeating_timer(uint64_t handle) = 0;
  /// Any thread: runs `task` soon on the main thread.
  virtual void post_to_main_thread(std::function<void()> task) = 0;

  /// Main thread: whether key presses can be watched while other programs have the focus
  /// (X11 with XInput2). Logs nothing; callers log the outcome once.
  virtual bool global_key_monitor_available() = 0;
  /// Main thread: installs the global key monitor; `on_key` runs on the main thread for each
  /// key press anywhere on the display while none of the application's windows has the focus
  /// (those presses come through ui_window_it::set_key_press_handler, and must not arrive
  /// twice). False when it cannot be installed.
  virtual bool install_global_key_monitor(std::function<void(const ui_key_press_t&)> on_key) = 0;

  /// Main thread: hides the pointer and remembers where it is (a parameter drag begins).
  virtual void hide_pointer_and_remember_position() = 0;
  /// Main thread: moves the pointer back where it was remembered and shows it again.
  virtual void restore_pointer_position_and_show() = 0;

  /// Main thread: absolute path of a page file ("html/standalone.html"); empty when none.
  virtual std::string html_path(const char* relative) = 0;
};
