// Everything the plug-in does that does not need the host's plug-in framework: the channel
// routing between host and mixer, the input solo, block processing through the render core,
// saved state, parameter changes and the list of open editors. The JUCE processor derives
// from it and adds buses, parameter objects and the host glue.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/core/channel_layout2.h"
#include "plugin/core/channel_remap.h"
#include "plugin/core/pending_parameter_changes.h"
#include "plugin/core/plugin_parameters.h"
#include "plugin/core/plugin_editor.h"
#include "render/base_processor.h"


class plugin_processor_core_t : public base_processor_t {
 public:
  /// Main thread: the processor built for a host family and a wrapper type (chl2 numbering).
  plugin_processor_core_t(int host_family, int wrapper);
  ~plugin_processor_core_t() override;

  // Render core overrides.
  void set_input_gain_db(double gain_db, unsigned flags) override;
  void set_rendering_profile(int profile, unsigned flags) override;
  double read_input_gain_db() override;
  void notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) override;
  void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) override;

  /// Main thread: configures the mixer for the current input channel count.
  void prepare(double sample_rate, int block_size);
  /// Main thread.
  void release();
  /// Audio thread: renders one host block in place; channels 0 and 1 receive the binaural
  /// pair, the others are zeroed. `offline`: the host renders faster than real time.
  /// `bypassed`: channels 0 and 1 carry the bus's left and right input instead; a change of
  /// `bypassed` cross-fades over c_bypass_fade_s. The renderer keeps running while bypassed,
  /// so coming back plays no stale room tail.
  void process_block(float* const* channels, int num_channels, int frames, bool offline, bool bypassed = false);
  static constexpr double c_bypass_fade_s = 0.005;
  // The widest host buffer the plug-in accepts: 12 inputs, or outputs as wide as inputs.
  static constexpr int c_max_block_channels = 16;

  /// Message thread, about once a second: the render core's poll, serialised with the
  /// host's main thread.
  void poll_availability() override;
  /// Any thread: the rendering profile the mixer was last given.
  int rendering_profile() const { return applied_profile_.load(); }
  /// Any thread: the solo and mute choices of all 12 host channels (parameter order: Solo N
  /// and Mute N act on host channel N), whatever the bus width.
  std::pair<bit_array_t, bit_array_t> channel_solo_mute() const;
  /// Main thread: the mixer slot host channel `channel` feeds (the solo/mute matrix is in
  /// mixer slots); `channel` itself when the bus has no remap, -1 for a channel it lacks.
  int mixer_slot_of_channel(int channel);
  /// Main thread: the host channel that feeds mixer slot `slot`; -1 when none does.
  int channel_of_mixer_slot(int slot);

  /// Main thread: the compact JSON state text.
  std::string save_state();
  /// Main thread: applies a saved state. Returns false when it stopped at bad data (logged);
  /// what was applied before the bad value stays.
  bool restore_state(const void* data, size_t size);

  /// Any thread, the host's audio thread included: the host changed parameter `index` to a
  /// normalised value. Applied at once on the message thread; elsewhere only the input gain
  /// reaches the mixer at once (an atomic) and the change is recorded, without allocating or
  /// locking, for apply_pending_parameter_changes.
  void parameter_value_changed(int index, float normalised);
  /// Any thread: a gesture on parameter `index` started or ended.
  void parameter_gesture_changed(int index, bool starting);
  /// Message thread (polled by the framework layer's timer) or the host's main thread, never
  /// the audio thread: applies the changes recorded off the message thread, the latest value
  /// of each parameter once.
  void apply_pending_parameter_changes();
  /// Any thread: true while changes recorded off the message thread wait to be applied.
  bool has_pending_parameter_changes() const { return !pending_changes_.empty(); }

  /// Main thread: the bus layout changed; rebuilds the routes for a new input channel count.
  void layouts_changed();
  /// Main thread: rebuilds the mixer remap (and sizes the solo/mute matrix) for `channels`.
  void remake_channel_remap(int channels);
  /// Any thread: a copy of the user channel reorder (DAW position → mixer slot).
  std::vector<int> user_channel_reorder() const;
  /// Main thread: sets the user reorder (empty clears it).
  void update_user_channel_reorder(const std::vector<int>& reorder, bool notify);
  /// Main thread: solos one input channel by DAW position (-1: none) and tells the editors.
  void set_input_solo(int channel);
  int input_solo() const { return input_solo_.load(); }

  /// Main thread, from an editor: stores the input solo (-1: none) without telling the
  /// editors. False, and nothing changes, for a channel the bus does not have.
  bool store_input_solo(int channel);
  /// Main thread, from an editor: the user set solo and mute on the page, one entry per bus
  /// channel. They become the recorded channel choices (which saving, restoring, routing and
  /// layout changes keep), reach the matrix and the host's solo/mute parameters. Arrays of
  /// another length are refused (false) and change nothing.
  bool choose_solo_mute(const bit_array_t& solos, const bit_array_t& mutes);
  /// Main thread, from an editor: the user chose head tracking and personalized HRTF on the
  /// page. The choice becomes the recorded one (the availability poll keeps it) and the
  /// Renderer Mode parameter follows it, so the host sees and can automate it.
  void choose_renderer_mode(bool head_tracking, bool personalized_hrtf);
  /// Main thread, from an editor: a change gesture on the parameter with `id` begins
  /// (touched) or ends, and the host is told. False when no parameter has that id.
  bool parameter_touch(const std::string& id, bool touched);
  /// Main thread: the input gain parameter's value in dB.
  double input_gain_parameter_db() const { return gain_parameter_db(); }
  /// Main thread: the rendering profile parameter's choice index.
  int rendering_profile_parameter_index() const { return profile_parameter_index(); }
  /// Main thread: every open editor shows `gain_db` (unthrottled).
  void notify_editors_input_gain_db(double gain_db) {
    for_each_editor([&](plugin_editor_it& e) { e.notify_ui_input_gain_db_changed(gain_db, false); });
  }

  /// Main thread: an editor opened, with its waveform slot (may be null).
  void add_editor(plugin_editor_it* editor, std::shared_ptr<meter_slot_waveform_it> waveform);
  /// Main thread: an editor is closing.
  void remove_editor(plugin_editor_it* editor);

  int host_family() const { return host_family_; }
  int wrapper() const { return wrapper_; }
  std::shared_ptr<channel_remap_t> mixer_remap() const { return mixer_remap_.get(); }
  std::shared_ptr<channel_remap_t> display_remap() const { return display_remap_.get(); }

 protected:
  /// Any thread: true on the thread where parameter changes may do heavy work at once (the
  /// framework's message thread). Here: the thread that built the processor.
  virtual bool is_message_thread() const { return std::this_thread::get_id() == construction_thread_; }

  // The parameter objects live in the framework layer.
  virtual double gain_parameter_db() const = 0;
  /// Sets the gain parameter and tells the host.
  virtual void store_gain_parameter_db(double gain_db) = 0;
  virtual int profile_parameter_index() const = 0;
  /// Sets the rendering profile parameter and tells the host.
  virtual void store_profile_parameter_index(int profile) = 0;
  /// Main thread: sets parameter `index` (renderer mode, solos, mutes) to a normalised value
  /// and tells the host, so that what a host reads back equals what is in force.
  virtual void store_parameter_value(int /*index*/, float /*normalised*/) {}
  /// Main thread: begins or ends the host's change gesture on parameter `index`.
  virtual void parameter_gesture(int /*index*/, bool /*begin*/) {}

 private:
  void apply_input_solo(float* const* channels, int num_channels, int frames);
  void feed_waveforms(const float* const* channels, int num_channels, int frames);
  void apply_parameter(int index, float normalised);
  void apply_pending_parameter_change(int index, float normalised);
  void apply_renderer_mode(int mode);
  void restore_state_json(const nlohmann::json& state);
  void restore_solo_mute(const nlohmann::json& solo_mute_state);
  void restore_input_solo(const nlohmann::json& state);
  void store_parameters_in_force();
  void record_channel_choice(int channel, bool solo, bool on);
  /// Main thread: the solo/mute matrix (mixer slots) for the bus's channels, from the
  /// choices per host channel; installed (and the editors told) when it differs.
  void install_channel_choices();
  void process_bypass_fade(float* const* channels, int num_channels, int frames, bool offline, bool bypassed);
  /// Audio thread (the host's render thread): one block through the render core's render_block.
  void render_in_place(float* const* channels, int num_channels, int frames, bool offline);
  template <typename F>
  void for_each_editor(F&& f) {
    std::shared_lock lock(editors_mutex_);
    for (auto* editor : editors_) f(*editor);
  }

  const int host_family_;
  const int wrapper_;
  const std::thread::id construction_thread_ = std::this_thread::get_id();

  // Serialises what the host's main thread does (prepare, release, state) with applying
  // parameter changes on the message thread; recursive because storing a parameter from
  // inside restore_state reports the change back on the same thread. Never taken on the
  // audio thread.
  std::recursive_mutex control_mutex_;
  // Parameter changes that arrived off the message thread, one slot per parameter index,
  // plus the end of a gain gesture.
  pending_parameter_changes_t pending_changes_;

  mutable std::shared_mutex editors_mutex_;
  std::vector<plugin_editor_it*> editors_;
  std::mutex waveform_slots_mutex_;
  std::map<plugin_editor_it*, std::shared_ptr<meter_slot_waveform_it>> waveform_slots_;
  double prepared_sample_rate_ = 0;  // of the last prepare; guarded by the waveform-slot mutex
  int prepared_block_size_ = 0;

  // Routing.
  remap_holder_t<std::mutex> mixer_remap_;  // guarded by the routing mutex inside
  remap_holder_t<std::shared_mutex> display_remap_;
  mutable std::shared_mutex user_channel_reorder_mutex_;
  std::vector<int> user_channel_reorder_;
  std::atomic<int> input_solo_{-1};
  std::atomic<const std::vector<int>*> input_solo_map_{nullptr};  // points into the catalogue

  std::atomic<int> applied_profile_{profile_headphones_music};

  // The user's solo and mute choice per host channel (parameter order, 12 wide); the matrix
  // is built from the bus's channels, each at the mixer slot it feeds.
  mutable std::mutex channel_choices_mutex_;
  std::array<bool, plugin_params::c_max_channels> chosen_solos_{};
  std::array<bool, plugin_params::c_max_channels> chosen_mutes_{};

  // Bypass cross-fade, audio thread only after prepare: 0 renders, 1 passes the input's
  // left and right through.
  float bypass_mix_ = 0.0f;
  float bypass_step_ = 1.0f;
  std::vector<float> dry_left_, dry_right_;  // sized by prepare
};
