// The standalone application's UI controller: the main page in the main window, the settings
// page in a second window opened on demand, every page message mapped to a call on the
// engine, every engine notification mapped to a page call, the repeating timers, the
// warnings, the key commands (window key presses and the global key monitor), choosing the
// personal HRTF set and the headphone compensation.
// Toolkit-free: the windows, web view engines, dialogs, timers and main-thread hand-off come
// from the ui_platform_it the application's main function chose.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standalone/standalone_gui_it.h"
#include "standalone/standalone_processor.h"
#include "ui/base_gui.h"
#include "ui/ui_platform.h"

class standalone_gui_t final : public base_gui_t, public standalone_gui_it {
 public:
  static constexpr int c_timer_key_monitor = 5;  // waits for the global key monitor
  static constexpr int c_timer_period_ms = 1000;
  static constexpr int c_main_view_width_pt = 500, c_main_view_height_pt = 542;
  static constexpr int c_meter_view_width_pt = 430, c_meter_view_initial_height_pt = 248;
  static constexpr int c_settings_width_pt = 530, c_settings_height_pt = 740;

  /// Main thread: creates the main page in the platform's main window (500 × 574 once sized for
  /// 12 channels), starts timers 1 and 5 and hooks the main window's key presses. `platform`,
  /// `processor` and `main_loop` (the platform's main thread, as the engine's) outlive the
  /// controller; the controller is passed to the processor's start_processor afterwards.
  standalone_gui_t(ui_platform_it& platform, standalone_processor_t& processor, main_loop_it& main_loop);
  /// Main thread: closes the settings window, stops the timers; queued work is dropped.
  ~standalone_gui_t() override;

  // ---- base_gui_t ----
  void start_timer(int id, int period_ms) override;
  void stop_timer(int id) override;
  void set_size(int width_pt, int height_pt) override;
  int get_gui_meters_horizontal_offset() override { return 20; }
  int get_gui_total_height_without_meters() override { return 430; }
  void js2cpp_on_click(const nlohmann::json& message) override;
  void js2cpp_input_gain(const nlohmann::json& message) override;
  void js2cpp_page_loaded(const nlohmann::json& message) override;
  void hide_pointer_and_remember_position() override;
  void restore_pointer_position_and_show() override;

  // ---- standalone_gui_it: any thread unless noted; every page call is queued ----
  void notify_selected_device_update(uint32_t id, int16_t channels, e_device_type type) override;
  void notify_channels_mapping_changed(e_device_type type, const int16_t* mapping) override;
  void notify_device_list_changed(bool input) override;
  void notify_sample_rate_changed(double rate) override;
  void notify_buffer_size_changed(int frames) override;
  void notify_buffer_sizes_changed() override;
  /// Shown on the main thread as a modal warning (queued when called elsewhere).
  void display_incorrect_samplerate_warning(const std::string& device_name, double rate) override;
  void display_incorrect_buffersize_warning() override;
  void display_engine_warning(const std::string& title, const std::string& text) override;
  /// cpp2js_latency_changed with latency_status(), read from the engine when the send runs.
  void notify_latency_changed() override;
  void notify_aux_mute_changed(int16_t index, bool muted) override;
  void notify_aux_name_changed(int16_t index, const std::string& name) override;
  void notify_passthrough_mute_changed(bool muted) override;
  void notify_headtracking_status_changed(bool on) override;
  void notify_input_mode_changed(int16_t mode) override;
  void notify_keycommand_changed(int16_t slot, const std::string& text) override;
  void notify_ui_gain_db_changed(const std::string& control, double gain_db, bool may_throttle) override;
  void notify_ui_rendering_profile_changed(int profile) override;
  void notify_ui_solo_mute_changed(const std::vector<bool>& solos, const std::vector<bool>& mutes) override;
  /// Main thread.
  void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) override;
  /// cpp2js_headtracking_device_changed, only once the main page has loaded.
  void notify_headtracking_device_changed(const std::string& control_id);

  // ---- settings window (main thread) ----
  void activate_settings_view();
  /// The application became active (true: settings window shown behind) or inactive (hidden).
  void change_settings_window_status(bool active);
  web_view_t* settings_view() const { return settings_view_.get(); }

  // ---- settings page messages (main thread) ----
  void js2cpp_on_popup(const nlohmann::json& message);
  void js2cpp_aux_name_set(const nlohmann::json& message);
  void js2cpp_settings_loaded(const nlohmann::json& message);
  void js2cpp_channel_selected(const nlohmann::json& message);

  /// Timer 5 (main thread): installs the global key monitor once it is available, then stops
  /// timer 5.
  void check_accessability_status();
  /// Main thread: one key press from a window or the global monitor.
  void on_key_press(const ui_key_press_t& key);
  /// Main thread: a key to the settings window; true when a key command field waits for a
  /// combination and this key is assigned to it.
  bool capture_key_to_assign(const ui_key_press_t& key);

  // ---- personal HRTF set (main thread) ----
  /// "personal_hrtf_button": opens the file chooser, unless a choice or a check is under way.
  void choose_personal_hrtf();
  /// The file the user chose ("": cancelled) is checked and installed on a worker thread; the
  /// page shows "checking" meanwhile.
  void install_personal_hrtf(const std::string& source);
  /// The worker's outcome: on success the engine looks at the personal set again (the HRTF
  /// modes become available); a refusal's reason goes to the settings page, or to a warning
  /// when that page has closed meanwhile.
  void personal_hrtf_installed(bool ok, const std::string& error);
  /// {"set_name": name or "" for none, "checking": bool, "error": reason or ""}.
  nlohmann::json personal_hrtf_status() const;

  // ---- headphone compensation (main thread) ----
  /// "headphone_eq_button": opens the file chooser, unless it is open already.
  void choose_headphone_eq();
  /// Reads `path` at once ("": none, from "headphone_eq_clear_button"); a refusal's reason goes
  /// to the settings page (or to a warning when that page has closed meanwhile) and the
  /// previous compensation stays. Takes effect at once, like the personal HRTF set: Cancel
  /// keeps it.
  void use_headphone_eq_file(const std::string& path);
  /// {"file_name": base name or "" for none, "path", "preamp_db", "on", "error": reason or ""}.
  nlohmann::json headphone_eq_status() const;
  /// {"frames": render path latency, "ms": the same in milliseconds (0 without a rate)}.
  nlohmann::json latency_status() const;

  /// "<name> was switched to sample rate 44.1 kHz.\n This sample rate is not supported".
  static std::string samplerate_warning_text(const std::string& device_name, double rate);
  /// "L", "R", "C", "LFE", "LSS", "RSS", "LRS", "RRS", "LTF", "RTF", "LTR", "RTR".
  static const std::array<std::string, 12>& atmos_channels();

 private:
  nlohmann::json main_startup_object();
  nlohmann::json settings_startup_object();
  /// Queues a call to the main page.
  void queue_main(std::string name, nlohmann::json arg);
  /// Queues a call to the settings page, dropped if the page is closed when it runs.
  void queue_settings(std::string name, nlohmann::json arg);
  void close_settings_window();
  /// Main thread: the settings as they were when the window opened, and the window closed.
  void cancel_settings();
  void reset_default_aux_names();
  /// Main thread: the engine's assign mode for `slot` (-1: none), remembered for the keys.
  void assign_keycommand(int slot);
  void restart_playback_with(void (standalone_processor_t::*set)(uint32_t), uint32_t id);

  /// Main thread: cpp2js_personal_hrtf_changed with personal_hrtf_status(), when the settings
  /// page is open.
  void send_personal_hrtf_status();
  /// Main thread: cpp2js_headphone_eq_changed with headphone_eq_status(), when the settings
  /// page is open.
  void send_headphone_eq_status();
  /// Main thread: why the named file is not in force, or "".
  std::string headphone_eq_reason() const;

  ui_platform_it& platform_;
  standalone_processor_t& engine_;
  // Shared with the install worker, which may outlive the controller: it posts its outcome
  // only while the controller is there.
  struct personal_hrtf_job_t;
  std::shared_ptr<personal_hrtf_job_t> personal_job_;
  bool choosing_personal_hrtf_ = false;
  bool checking_personal_hrtf_ = false;
  std::string personal_hrtf_error_;
  bool choosing_headphone_eq_ = false;
  bool headphone_eq_chosen_ = false;  // here, since the settings file was read
  std::string headphone_eq_error_;
  std::shared_ptr<web_view_t> settings_view_;
  std::unique_ptr<ui_window_it> settings_window_;
  bool assigning_keycommand_ = false;
  std::map<int, uint64_t> timers_;  // id → platform handle
  bool key_monitor_installed_ = false;
};
