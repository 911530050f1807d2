// Rate limit for gain updates a control thread may send to a page while a slider moves: a
// throttled update is dropped when less than 50 ms passed since the last throttled update
// that went out. Unthrottled updates always go out and leave the timestamp alone.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

class gain_throttle_t {
 public:
  using clock_t = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds c_min_interval{50};

  /// Any thread: whether an update with `throttle` set goes out now (true for unthrottled ones).
  bool admit(bool throttle);
  /// Tests: replaces the clock (empty: the steady clock) and forgets the last send.
  void reset(std::function<clock_t::time_point()> clock = {});

  /// The application's controller's timestamp (one per process; each plug-in editor has its own).
  static gain_throttle_t& process_wide();

 private:
  std::mutex mutex_;
  std::function<clock_t::time_point()> clock_;
  std::optional<clock_t::time_point> last_sent_;
};
