// The desktop host: GTK 3 windows around WebKitGTK pages, GLib timers and main-thread hand-off,
// modal warnings, file choosers, the X11 key monitor and the pointer, behind ui_platform_it. Beyond the
// interface it offers what only the application shell needs: the header-bar menu, the main
// window's close request, the application's activation changes and the main loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "meters/gtk/meter_gl_area.h"
#include "ui/ui_platform.h"
#include "ui_gtk/glib_main_queue.h"
#include "ui_gtk/page_window_cache.h"
#include "ui_gtk/x11_key_monitor.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GdkWindow GdkWindow;
typedef struct _GdkCursor GdkCursor;
class gtk_web_view_backend_t;
class gtk_ui_platform_t;

/// A GtkWindow whose content is one web view (inside a GtkOverlay, so that views such as the
/// meters can be laid over the page).
class gtk_ui_window_t final : public ui_window_it {
 public:
  /// Main thread. `owner` tracks its windows for the activation state. With `kept` (a closed
  /// window of the same page from the owner's cache) that window is shown again instead of a
  /// new one; `keep_on_close` hands the window to that cache when it closes with its page inside.
  gtk_ui_window_t(gtk_ui_platform_t& owner, const ui_window_options_t& options,
                  page_window_cache_t::window_t kept = {}, bool keep_on_close = false);
  /// Main thread: the page's widget is taken out first (its web view owns it), then the window
  /// goes, unless it is kept, hidden with its page, for the next window of that page.
  ~gtk_ui_window_t() override;
  gtk_ui_window_t(const gtk_ui_window_t&) = delete;
  gtk_ui_window_t& operator=(const gtk_ui_window_t&) = delete;

  void set_content(web_view_t& view) override;
  void set_content_size(int width_pt, int height_pt) override;
  void present() override;
  void show_behind() override;
  void hide() override;
  void set_key_press_handler(std::function<void(const ui_key_press_t&)> on_key) override;
  void top_left_on_screen(int& x_pt, int& y_pt) const override;
  void set_meter_view(std::shared_ptr<meter_view_t> view) override;
  void set_close_request_handler(std::function<void()> on_close) override;
  void set_key_capture_handler(std::function<bool(const ui_key_press_t&)> on_key) override;

  GtkWindow* window() const { return window_; }
  /// The GtkOverlay holding the page; other views may be added over it.
  GtkWidget* overlay() const { return overlay_; }

 private:
  gtk_ui_platform_t& owner_;
  GtkWindow* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* content_ = nullptr;
  bool keep_on_close_ = false;
  std::unique_ptr<meter_gl_area_t> meters_;  // over the page, in the overlay
  std::function<void(const ui_key_press_t&)> on_key_;
  std::function<void()> on_close_request_;
  std::function<bool(const ui_key_press_t&)> on_key_capture_;
};

/// One entry of the main window's menu.
struct gtk_menu_entry_t {
  std::string label;
  std::string accelerator;  // gtk_accelerator_parse form ("<Control>comma"); empty: none
  std::function<void()> action;
};

class gtk_ui_platform_t final : public ui_platform_it {
 public:
  /// Main thread, after gtk_init: creates (hidden) the main window "Sonovane", 500 × 744.
  gtk_ui_platform_t();
  /// Main thread. Every window and web view made by this platform must be gone before.
  ~gtk_ui_platform_t() override;
  gtk_ui_platform_t(const gtk_ui_platform_t&) = delete;
  gtk_ui_platform_t& operator=(const gtk_ui_platform_t&) = delete;

  std::unique_ptr<web_view_backend_it> create_web_view_backend() override;
  ui_window_it& main_window() override;
  std::unique_ptr<ui_window_it> open_window(web_view_t& content, const ui_window_options_t& options) override;
  void show_warning(const std::string& title, const std::string& text) override;
  /// A GtkFileChooserDialog, modal for `choice.transient_for` (else the main window).
  void choose_file(const ui_file_choice_t& choice, std::function<void(const std::string& path)> on_chosen) override;
  uint64_t start_repeating_timer(int period_ms, std::function<void()> tick) override;
  void stop_repeating_timer(uint64_t handle) override;
  void post_to_main_thread(std::function<void()> task) override;
  bool global_key_monitor_available() override;
  bool install_global_key_monitor(std::function<void(const ui_key_press_t&)> on_key) override;
  void hide_pointer_and_remember_position() override;
  void restore_pointer_position_and_show() override;
  std::string html_path(const char* relative) override;

  // For the application shell (main thread).
  /// Puts a menu button with these entries into the main window's header bar.
  void set_menu(std::vector<gtk_menu_entry_t> entries);
  /// The user asked to close the main window; the window stays until the shell acts.
  void set_close_request_handler(std::function<void()> on_close);
  /// The application became active (one of its windows has the focus) or inactive.
  void set_activation_handler(std::function<void(bool active)> on_change);
  /// Whether one of the application's windows has the focus now.
  bool application_active() const;
  /// Runs the main loop until quit().
  void run();
  /// Ends run() (a warning being shown is dismissed first); safe from any main-thread callback.
  void quit();
  /// The web views alive now, in creation order (for the test hook).
  const std::vector<gtk_web_view_backend_t*>& live_views() const { return views_; }
  gtk_ui_window_t& gtk_main_window() { return *main_window_; }

  // For gtk_ui_window_t.
  page_window_cache_t& window_cache() { return *window_cache_; }
  void window_created(GtkWindow* window);
  void window_destroyed(GtkWindow* window);

 private:
  void activation_may_have_changed();
  /// Gives `window` the blank cursor, remembering its own (once per window).
  void hide_cursor_on(GdkWindow* window, GdkCursor* blank);
  void give_back_freed_memory_when_idle();
  struct file_chooser_t;

  glib_main_queue_t queue_;
  std::vector<GtkWindow*> windows_;
  std::vector<gtk_web_view_backend_t*> views_;
  // Closed secondary windows with their pages, for the next window of the same page.
  std::shared_ptr<page_window_cache_t> window_cache_ = std::make_shared<page_window_cache_t>();
  std::unique_ptr<gtk_ui_window_t> main_window_;
  std::map<uint64_t, unsigned> timers_;  // handle → GLib source id
  uint64_t next_timer_ = 1;
  x11_key_monitor_t key_monitor_;
  std::function<void()> on_close_;
  std::function<void(bool)> on_activation_;
  bool active_ = false;
  unsigned activation_check_ = 0;
  unsigned trim_source_ = 0;
  std::vector<std::unique_ptr<gtk_menu_entry_t>> menu_entries_;
  GtkWidget* running_dialog_ = nullptr;
  std::vector<GtkWidget*> choosers_;  // open file choosers
  bool closing_ = false;
  bool pointer_hidden_ = false;
  std::vector<std::pair<GdkWindow*, GdkCursor*>> hidden_cursors_;  // each holds a reference
  int pointer_x_ = 0, pointer_y_ = 0;
};
