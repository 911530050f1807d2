// A desktop platform for tests: every web view gets a recording page engine, windows record
// what is done to them, warnings are recorded instead of shown, file choosers wait for the
// test to pick a file (or cancel), timers fire only when the test
// says so, and work posted to the main thread waits until the test runs it (on its own thread,
// which plays the main thread).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_web_view.h"
#include "ui/ui_platform.h"

namespace test_support {

/// What one window saw (kept by the platform after the window is closed).
struct recorded_window_t {
  ui_window_options_t options;
  web_view_t* content = nullptr;
  int content_width_pt = 0, content_height_pt = 0;
  int presented = 0, shown_behind = 0, hidden = 0;
  bool open = true;
  std::function<void(const ui_key_press_t&)> on_key;
};

class recording_window_t final : public ui_window_it {
 public:
  explicit recording_window_t(std::shared_ptr<recorded_window_t> record) : record_(std::move(record)) {}
  ~recording_window_t() override { record_->open = false; }
  void set_content(web_view_t& view) override { record_->content = &view; }
  void set_content_size(int width_pt, int height_pt) override;
  void present() override { ++record_->presented; }
  void show_behind() override { ++record_->shown_behind; }
  void hide() override { ++record_->hidden; }
  void set_key_press_handler(std::function<void(const ui_key_press_t&)> on_key) override {
    record_->on_key = std::move(on_key);
  }
  void top_left_on_screen(int& x_pt, int& y_pt) const override { x_pt = y_pt = 0; }
  recorded_window_t& record() { return *record_; }

 private:
  std::shared_ptr<recorded_window_t> record_;
};

class recording_ui_platform_t final : public ui_platform_it {
 public:
  struct warning_t {
    std::string title, text;
  };
  struct timer_t {
    int period_ms = 0;
    std::function<void()> tick;
    bool running = true;
  };

  recording_ui_platform_t();

  std::unique_ptr<web_view_backend_it> create_web_view_backend() override;
  ui_window_it& main_window() override { return main_window_; }
  std::unique_ptr<ui_window_it> open_window(web_view_t& content, const ui_window_options_t& options) override;
  void show_warning(const std::string& title, const std::string& text) override { warnings.push_back({title, text}); }
  void choose_file(const ui_file_choice_t& choice, std::function<void(const std::string& path)> on_chosen) override;
  uint64_t start_repeating_timer(int period_ms, std::function<void()> tick) override;
  void stop_repeating_timer(uint64_t handle) override;
  void post_to_main_thread(std::function<void()> task) override;
  bool global_key_monitor_available() override { return key_monitor_available; }
  bool install_global_key_monitor(std::function<void(const ui_key_press_t&)> on_key) override;
  void hide_pointer_and_remember_position() override { ++pointer_hidden; }
  void restore_pointer_position_and_show() override { ++pointer_restored; }
  std::string html_path(const char* relative) override { return html_path_of(relative); }
  static std::string html_path_of(const std::string& relative) { return "/test/" + relative; }

  // ---- the test's side ----
  /// Runs everything posted so far and what that posts, up to `rounds` passes; returns how
  /// many tasks ran.
  size_t run_posted(int rounds = 8);
  size_t posted_count();
  /// Ticks every running timer with `period_ms` once (timers may stop themselves).
  void fire_timers(int period_ms);
  /// Handles of timers still running, by period.
  std::vector<uint64_t> running_timers() const;
  /// Plays the user in the oldest open file chooser: picks `path` ("" cancels). False when no
  /// chooser is open.
  bool answer_file_chooser(const std::string& path);
  /// Every page created, in creation order.
  const std::vector<std::shared_ptr<recording_page_t>>& pages() const { return pages_; }
  /// The newest page loaded from `relative_path` ("html/settings.html"), or null.
  std::shared_ptr<recording_page_t> page(const std::string& relative_path) const;
  recorded_window_t& main_window_record() { return main_window_.record(); }
  /// Windows opened with open_window, in order (closed ones included).
  const std::vector<std::shared_ptr<recorded_window_t>>& windows() const { return windows_; }
  size_t open_window_count() const;

  bool key_monitor_available = false;
  int key_monitor_installs = 0;
  std::function<void(const ui_key_press_t&)> global_key_handler;
  int pointer_hidden = 0, pointer_restored = 0;
  std::vector<warning_t> warnings;
  std::vector<ui_file_choice_t> file_choices;  // every chooser opened, in order
  std::map<uint64_t, timer_t> timers;

 private:
  recording_window_t main_window_;
  std::vector<std::shared_ptr<recording_page_t>> pages_;
  std::vector<std::shared_ptr<recorded_window_t>> windows_;
  uint64_t next_timer_ = 1;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void(const std::string&)>> open_choosers_;
};

}  // namespace test_support
