// What the plug-in processor tells its open editors, and the waveform slot each editor
// may own. The editor implements both; until one is open the processor has none.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meters/meter_slot_waveform.h"
#include "render/solo_mute.h"

// The processor's side of an open editor. Every call is made under the processor's editors
// lock (shared), so an editor that removes itself waits until no call is running.
class plugin_editor_it {
 public:
  virtual ~plugin_editor_it() = default;
  /// Main thread or the host's parameter thread.
  virtual void notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) = 0;
  /// Main thread or the host's parameter thread.
  virtual void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) = 0;
  /// Main thread or the host's parameter thread; the editor may drop throttled updates.
  virtual void notify_ui_input_gain_db_changed(double gain_db, bool throttle) = 0;
  /// Main thread or the host's parameter thread; the editor moves it to its main thread.
  virtual void notify_ui_rendering_profile_changed(int profile) = 0;
  /// Main thread: the mixer's channel names and the user reorder just reset (empty: none).
  virtual void notify_ui_au_channels_changed(const std::vector<std::string>& names, const std::vector<int>& order) = 0;
  /// Main thread.
  virtual void notify_ui_input_solo(int channel) = 0;
  /// Main thread: a named message for the editor's page ("cpp2js_..." with its payload).
  virtual void send_page_message(const std::string& name, const nlohmann::json& payload) = 0;
};
