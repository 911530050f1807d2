/*
 * Implements the test platform by storing records and callbacks instead of acting on them. Each
 * web view backend shares a page record that the platform keeps in pages_. Each opened window
 * shares a record in windows_ that outlives the window. File choosers, timers and posted tasks
 * wait until the test calls answer_file_chooser, fire_timers or run_posted. Only the posted queue
 * takes a mutex, so other threads may post while the test thread drains it.
 */
#include "support/recording_ui_platform.h"

namespace test_support {

void recording_window_t::set_content_size(int width_pt, int height_pt) {
  record_->content_width_pt = width_pt;
  record_->content_height_pt = height_pt;
}

recording_ui_platform_t::recording_ui_platform_t()
    : main_window_(std::make_shared<recorded_window_t>()) {
  // Gives the main window a title of its own, so tests can tell it apart from windows opened
  // later.
  main_window_.record().options.title = "main";
}

std::unique_ptr<web_view_backend_it> recording_ui_platform_t::create_web_view_backend() {
  auto page = std::make_shared<recording_page_t>();
  pages_.push_back(page);
  return std::make_unique<recording_web_view_backend_t>(page);
}

std::unique_ptr<ui_window_it> recording_ui_platform_t::open_window(web_view_t& content,
                                                                    const ui_window_options_t& options) {
  // Shared with the window object: destroying the window sets open to false, but the record stays
  // readable through windows().
  auto record = std::make_shared<recorded_window_t>();
  record->options = options;
  record->content = &content;
  record->content_width_pt = options.width_pt;
  record->content_height_pt = options.height_pt;
  windows_.push_back(record);
  return std::make_unique<recording_window_t>(record);
}

void recording_ui_platform_t::choose_file(const ui_file_choice_t& choice,
                                          std::function<void(const std::string& path)> on_chosen) {
  file_choices.push_back(choice);
  // Choosers queue in opening order, and answer_file_chooser serves the oldest one first.
  open_choosers_.push_back(std::move(on_chosen));
}

bool recording_ui_platform_t::answer_file_chooser(const std::string& path) {
  if (open_choosers_.empty()) return false;
  // The callback is moved out and popped before it runs, so it can open another chooser without
  // touching the entry in use.
  auto on_chosen = std::move(open_choosers_.front());
  open_choosers_.pop_front();
  on_chosen(path);
  return true;
}

uint64_t recording_ui_platform_t::start_repeating_timer(int period_ms, std::function<void()> tick) {
  // Handles start at 1 and are never reused. A stopped timer stays in the map with running set to
  // false.
  const uint64_t handle = next_timer_++;
  timers[handle] = timer_t{period_ms, std::move(tick), true};
  return handle;
}

void recording_ui_platform_t::stop_repeating_timer(uint64_t handle) {
  const auto it = timers.find(handle);
  // Stopping an unknown handle, or stopping twice, does nothing.
  if (it != timers.end()) it->second.running = false;
}

void recording_ui_platform_t::post_to_main_thread(std::function<void()> task) {
  std::lock_guard lock(posted_mutex_);
  posted_.push_back(std::move(task));
}

bool recording_ui_platform_t::install_global_key_monitor(std::function<void(const ui_key_press_t&)> on_key) {
  if (!key_monitor_available) return false;
  ++key_monitor_installs;
  global_key_handler = std::move(on_key);
  return true;
}

size_t recording_ui_platform_t::posted_count() {
  std::lock_guard lock(posted_mutex_);
  return posted_.size();
}

size_t recording_ui_platform_t::run_posted(int rounds) {
  size_t ran = 0;
  for (int round = 0; round < rounds; ++round) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(posted_mutex_);
      // Swapping under the lock and running outside it lets tasks post more work, which waits for
      // the next round, without locking posted_mutex_ again.
      batch.swap(posted_);
    }
    // Example: A posts B and B posts nothing. Round 1 runs A, round 2 runs B, round 3 finds
    // nothing and stops, and the method returns 2.
    if (batch.empty()) break;
    for (auto& task : batch) {
      task();
      ++ran;
    }
  }
  return ran;
}

void recording_ui_platform_t::fire_timers(int period_ms) {
  std::vector<uint64_t> due;
  for (const auto& [handle, timer] : timers) {
    // Handles are collected first because a tick may start timers and so change the map; timers
    // started during a tick are not fired in this call.
    if (timer.running && timer.period_ms == period_ms) due.push_back(handle);
  }
  for (const uint64_t handle : due) {
    // A copy: the tick may stop (and so change) its own timer.
    const auto tick = timers[handle].tick;
    // Checked again because an earlier tick in this call may have stopped this timer.
    if (timers[handle].running) tick();
  }
}

std::vector<uint64_t> recording_ui_platform_t::running_timers() const {
  std::vector<uint64_t> out;
  for (const auto& [handle, timer] : timers) {
    if (timer.running) out.push_back(handle);
  }
  return out;
}

std::shared_ptr<recording_page_t> recording_ui_platform_t::page(const std::string& relative_path) const {
  // Searches newest first, so a path loaded more than once gives its latest page.
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    if ((*it)->path == html_path_of(relative_path)) return *it;
  }
  return nullptr;
}

size_t recording_ui_platform_t::open_window_count() const {
  size_t n = 0;
  for (const auto& w : windows_) n += w->open ? 1 : 0;
  return n;
}

}  // namespace test_support
