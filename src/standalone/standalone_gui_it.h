// What the standalone engine tells its user interface. The window's UI controller
// (standalone_ui/standalone_gui.h) implements it; the headless front end implements the
// warnings as stderr lines. With no UI attached the engine skips every call. Every call comes
// from the engine's main thread: device notifications are moved there before the engine acts
// on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standalone/device_type.h"

class standalone_gui_it {
 public:
  virtual ~standalone_gui_it() = default;

  /// Main: a device of `type` was set, or cleared (id 0) because it left the system.
  virtual void notify_selected_device_update(uint32_t id, int16_t channels, e_device_type type) = 0;
  /// Main: a mapping was reset, set or loaded (16, 12 or 2 entries).
  virtual void notify_channels_mapping_changed(e_device_type type, const int16_t* mapping) = 0;
  /// Main: the device lists or their colours changed.
  virtual void notify_device_list_changed(bool input) = 0;
  /// Main.
  virtual void notify_sample_rate_changed(double rate) = 0;
  /// Main: the common buffer size was applied.
  virtual void notify_buffer_size_changed(int frames) = 0;
  /// Main: the list of offered buffer sizes was rebuilt.
  virtual void notify_buffer_sizes_changed() = 0;
  /// Main: the render device moved to a rate the engine refuses.
  virtual void display_incorrect_samplerate_warning(const std::string& device_name, double rate) = 0;
  /// Main: the devices share no usable buffer size.
  virtual void display_incorrect_buffersize_warning() = 0;
  /// Main: something the user asked for was changed or refused (a buffer size the devices do
  /// not offer, a sample rate the audio server will not run, a settings value out of range, a
  /// settings file that cannot be written). `text` is one complete sentence.
  virtual void display_engine_warning(const std::string& title, const std::string& text) {
    (void)title;
    (void)text;
  }
  /// Main: playback (re)started; render_path_latency_frames() may have changed with it.
  virtual void notify_latency_changed() {}
  /// Main.
  virtual void notify_aux_mute_changed(int16_t index, bool muted) = 0;
  /// Main.
  virtual void notify_aux_name_changed(int16_t index, const std::string& name) = 0;
  /// Main.
  virtual void notify_passthrough_mute_changed(bool muted) = 0;
  /// Main.
  virtual void notify_headtracking_status_changed(bool on) = 0;
  /// Main: a key command changed the input mode.
  virtual void notify_input_mode_changed(int16_t mode) = 0;
  /// Main: a key command slot was assigned or reset.
  virtual void notify_keycommand_changed(int16_t slot, const std::string& text) = 0;
  /// Main: a gain was set with the tell-UI flag.
  virtual void notify_ui_gain_db_changed(const std::string& control, double gain_db, bool may_throttle) = 0;
  /// Main.
  virtual void notify_ui_rendering_profile_changed(int profile) = 0;
  /// Main.
  virtual void notify_ui_solo_mute_changed(const std::vector<bool>& solos, const std::vector<bool>& mutes) = 0;
  /// Main.
  virtual void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) = 0;
};
