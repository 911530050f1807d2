// The plug-in editor's controller: the shared UI controller plus the plug-in's own page
// messages (channel names and the user reorder, input solo, the input gain display,
// parameter gestures). It knows no toolkit: the JUCE editor component (plugin_editor_juce.h)
// supplies the window size, timers and the way onto the message thread through
// plugin_editor_host_it, and the page engine through a web_view_backend_it (the helper
// process's, or a recorder in tests).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/core/plugin_editor.h"
#include "plugin/core/plugin_processor_core.h"
#include "ui/base_gui.h"
#include "ui/gain_throttle.h"

/// What the editor component does for the controller.
class plugin_editor_host_it {
 public:
  /// Main thread: the editor component's size in points.
  virtual void set_editor_size(int width_pt, int height_pt) = 0;
  /// Main thread: the way onto the host's message thread, for work from other threads; it
  /// outlives the controller.
  virtual main_loop_it& message_loop() = 0;
  /// Main thread.
  virtual void start_timer(int id, int period_ms) = 0;
  /// Main thread.
  virtual void stop_timer(int id) = 0;
  /// Any thread: true on the host's message thread.
  virtual bool is_message_thread() const = 0;
  /// Main thread: the meter view (drawn where the page runs) goes to the place the page
  /// reported for `channels` input rows.
  virtual void place_meters(int /*channels*/, const base_gui_t::meter_location_t& /*location*/) {}
  /// Main thread: the meter view shows and draws, or hides and pauses.
  virtual void show_meters(bool /*showing*/) {}

 protected:
  ~plugin_editor_host_it() = default;
};

class plugin_editor_t final : public base_gui_t, public plugin_editor_it {
 public:
  static constexpr int c_availability_timer = 1;
  static constexpr int c_availability_period_ms = 1000;
  // One-shot: the gain update the throttle held back goes out when it fires.
  static constexpr int c_gain_trailing_timer = 3;
  static constexpr int c_meters_horizontal_offset_pt = 18;
  static constexpr int c_height_without_meters_pt = 550;
  static constexpr int c_web_view_width_pt = 500;
  static constexpr int c_web_view_height_pt = 800;

  /// Main thread: creates the page (at `html_path`) on `backend` with the start-up object,
  /// sizes the editor, starts the availability timer and joins the processor's editors with
  /// `waveform` (may be empty) as this editor's waveform slot.
  plugin_editor_t(plugin_processor_core_t& processor, plugin_editor_host_it& host,
                  std::unique_ptr<web_view_backend_it> backend, const std::string& html_path,
                  std::shared_ptr<meter_slot_waveform_it> waveform = nullptr);
  /// Main thread: stops the timer and leaves the processor's editors.
  ~plugin_editor_t() override;

  /// The start-up object the page receives as `kv_cpp`.
  nlohmann::json startup_object();

  // ---- base_gui_t ----
  void start_timer(int id, int period_ms) override { host_.start_timer(id, period_ms); }
  void stop_timer(int id) override { host_.stop_timer(id); }
  void set_size(int width_pt, int height_pt) override;
  void adjust_size(int num_input_channels) override;
  int get_gui_meters_horizontal_offset() override { return c_meters_horizontal_offset_pt; }
  int get_gui_total_height_without_meters() override { return c_height_without_meters_pt; }
  void js2cpp_page_loaded(const nlohmann::json& message) override;
  void js2cpp_param_touch(const nlohmann::json& message) override;
  /// The page's choices become the processor's recorded choices and the host's parameters.
  void apply_renderer_choice(bool head_tracking, bool personalized_hrtf) override;
  bool apply_solo_mute(const std::vector<bool>& solos, const std::vector<bool>& mutes) override;

  // ---- the plug-in's own page messages (main thread) ----
  void js2cpp_user_channel_reorder(const nlohmann::json& message);
  void js2cpp_input_solo(const nlohmann::json& message);

  // ---- timers and visibility (message thread) ----
  /// A timer the host component runs for this controller fired.
  void timer_callback(int id);
  /// The editor was shown or hidden: the availability timer runs only while it shows.
  void visibility_changed(bool showing);

  // ---- plugin_editor_it (the processor, under its editors lock) ----
  void notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) override;
  void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) override;
  void notify_ui_input_gain_db_changed(double gain_db, bool throttle) override;
  void notify_ui_rendering_profile_changed(int profile) override;
  void notify_ui_au_channels_changed(const std::vector<std::string>& names, const std::vector<int>& order) override;
  void notify_ui_input_solo(int channel) override;
  void send_page_message(const std::string& name, const nlohmann::json& payload) override;

  plugin_processor_core_t& processor() { return processor_; }
  /// This editor's rate limit on gain updates during automation (tests set its clock).
  gain_throttle_t& gain_throttle() { return gain_throttle_; }

 private:
  /// Runs `fn` now on the message thread, or queues it for the message thread.
  void on_message_thread(std::function<void()> fn);

  plugin_processor_core_t& processor_;
  plugin_editor_host_it& host_;
  /// Main thread: the page shows the last gain stored.
  void send_input_gain();

  std::atomic<double> last_input_gain_db_{0.0};
  // Each editor limits its own page: another instance's automation must not hold it back.
  gain_throttle_t gain_throttle_;
  std::atomic<bool> gain_trailing_pending_{false};
  bool unknown_timer_logged_ = false;
};
