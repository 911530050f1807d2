// The controller logic both front ends share (the application's standalone_gui_t and the
// plug-in's editor): the hand-off every other thread uses to reach the UI, the page messages
// both main pages send, the page calls both send, and the window/meter layout.
// It knows the render core only through base_processor_t and no toolkit at all: the main
// thread is reached through the main_loop_it it is given (the GLib main loop in the
// application, the host's message thread in the plug-in editor, a main_queue_t in tests);
// timers, the pointer and the window size come through the virtuals below.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/lifetime_token.h"
#include "foundation/main_loop.h"
#include "render/base_processor.h"
#include "ui/web_view.h"

// The GPU meter view drawn over the page (meters/meter_view.h). The application's controller
// makes one; the plug-in editor's meters are drawn in its helper process, so there it stays empty.
class meter_view_t;

class base_gui_t {
 public:
  static constexpr int c_window_width_pt = 500;
  static constexpr int c_row_height_pt = 12;          // per input channel
  static constexpr int c_meter_height_pt = 152;       // meter view without rows
  static constexpr int c_meter_waveform_height_pt = 356;  // ... with the waveform strip

  /// Main thread. `processor` and `main_loop` (which runs work on this controller's main
  /// thread) outlive the controller. The derived constructor creates the web view
  /// (register_common_handlers on it) and calls adjust_size.
  base_gui_t(base_processor_t& processor, main_loop_it& main_loop);
  /// Main thread: releases meter view and web view; work still queued for the controller is
  /// released without running it.
  virtual ~base_gui_t();
  base_gui_t(const base_gui_t&) = delete;
  base_gui_t& operator=(const base_gui_t&) = delete;

  // ---- main-thread hand-off ----
  /// Any thread: posts `fn` to the main loop, in posting order; it does nothing once the
  /// controller is gone.
  void schedule_on_main_thread(std::function<void()> fn);

  // ---- hooks with no effect here ----
  virtual void start_timer(int id, int period_ms);
  virtual void stop_timer(int id);

  // ---- page calls shared by both front ends ----
  /// Main thread: cpp2js_hrtf_availability_changed, sent at once.
  virtual void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on);
  /// Any thread: cpp2js_sm_solo_mute_changed, queued; sent whether or not the page has loaded.
  void notify_ui_solo_mute_changed(const std::vector<bool>& solos, const std::vector<bool>& mutes);
  /// Any thread: cpp2js_rendering_profile_changed, queued; dropped while the page has not
  /// loaded (the page learns the profile from its start-up data or page-loaded handling).
  void notify_ui_rendering_profile_changed(int profile_index);

  // ---- layout ----
  /// Main thread: the web view's size; derived controllers also size their window.
  virtual void set_size(int width_pt, int height_pt);
  /// Main thread: 500 wide, one 12-point row per input channel, and the meter placement.
  virtual void adjust_size(int num_input_channels);
  virtual int get_gui_meters_horizontal_offset() = 0;
  virtual int get_gui_total_height_without_meters() = 0;

  // ---- page messages shared by both front ends (main thread) ----
  virtual void js2cpp_on_click(const nlohmann::json& message);
  virtual void js2cpp_input_gain(const nlohmann::json& message);
  virtual void js2cpp_page_loaded(const nlohmann::json& message);
  virtual void js2cpp_param_touch(const nlohmann::json& message);
  /// speakers_music_button / hp_music_button / hp_movie_button → profile 0 / 1 / 2.
  virtual void js2cpp_rendering_profile(const nlohmann::json& message);
  void js2cpp_solo_mute(const nlohmann::json& message);
  void js2cpp_meter_location(const nlohmann::json& message);

  // ---- what the shared page messages change (main thread) ----
  /// The renderer switches the user clicked; here they go to the processor as they are.
  virtual void apply_renderer_choice(bool head_tracking, bool personalized_hrtf);
  /// The solo/mute matrix the user set; here it goes to the processor as it is. False when
  /// it was refused.
  virtual bool apply_solo_mute(const std::vector<bool>& solos, const std::vector<bool>& mutes);

  // ---- pointer during parameter drags (no effect here; the host knows the pointer) ----
  virtual void hide_pointer_and_remember_position();
  virtual void restore_pointer_position_and_show();

  /// "1.84.20240916".
  static std::string tavlin_version_string();
  /// {"solos": [...], "mutes": [...]} of the processor's current solo/mute state.
  static nlohmann::json solos_mutes(base_processor_t& processor);

  /// Any thread.
  bool page_loaded() const { return page_loaded_.load(); }
  web_view_t* web_view() const { return web_view_.get(); }

  struct meter_location_t {
    float waveform_left = 0, waveform_top = 0, left = 0, top = 0;
  };
  const meter_location_t& meter_location() const { return meter_location_; }

 protected:
  /// Main thread: registers the shared js2cpp_ names on `view`, each forwarding to the
  /// virtual above: js2cpp_page_loaded, js2cpp_on_click, js2cpp_input_gain,
  /// js2cpp_solo_mute, js2cpp_param_touch, js2cpp_meter_location, js2cpp_rendering_profile.
  void register_common_handlers(web_js_it& view);
  /// Main thread: a page call through the main web view (nothing when there is none).
  void call_page(const std::string& name, const nlohmann::json& arg);
  /// Held weakly by work posted outside the controller, which then finds it gone.
  std::weak_ptr<const void> life_token() const { return life_.weak(); }

  base_processor_t& processor_;
  main_loop_it& main_loop_;
  std::atomic<bool> page_loaded_{false};  // written on the main thread only
  std::shared_ptr<web_view_t> web_view_;
  // Empty where the meters are drawn elsewhere (see the declaration above).
  std::shared_ptr<meter_view_t> meter_view_;
  meter_location_t meter_location_;

 private:
  shared::lifetime_token_t life_;
};

namespace ui {
/// Reads member `key` of a page message: the fallback when it is absent or of another type.
std::string json_string(const nlohmann::json& message, const char* key, const std::string& fallback = {});
double json_number(const nlohmann::json& message, const char* key, double fallback = 0);
bool json_bool(const nlohmann::json& message, const char* key, bool fallback = false);
}  // namespace ui
