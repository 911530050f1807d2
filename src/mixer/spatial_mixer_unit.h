// The spatial mixer as a component (au::unit_t): property validation, lifecycle and the
// render entry. The DSP lives in binaural_engine_t.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/audio_unit.h"
#include "mixer/binaural_engine.h"
#include "mixer/head_tracker.h"
#include "mixer/hrtf_loader.h"

namespace mixer {

struct mixer_settings_t {
  std::string sofa_file;           // "" = the default set
  std::string personal_sofa_file;  // personalized HRTF
  /// Real-time front ends: sets that users name load on a worker thread (see hrtf_loader.h).
  bool load_in_background = false;
  /// Reads "sofa_file" and "personal_sofa_file" from config.json; the personal file defaults
  /// to <config folder>/personal.sofa.
  static mixer_settings_t from_config();
};

class spatial_mixer_unit_t final : public au::unit_t {
 public:
  static constexpr float c_min_gain_db = -120.0f;
  static constexpr float c_max_gain_db = 20.0f;
  static constexpr uint32_t c_default_max_frames = 1156;
  // A tracked head moves the sound field once it has turned this far from the orientation last
  // taken up: below the smallest change in direction listeners notice (about 1° straight
  // ahead, more to the sides), and above a tracker's jitter. At rest the exact orientation is
  // taken up (see c_settle_ns), so the bound only applies while the head moves.
  static constexpr float c_tracker_deadband_deg = 1.0f;

  /// Gives the head tracker to follow; called once, when the mixer is first initialised, so
  /// that a tracker's receiver starts only where a mixer is about to render.
  using tracker_source_fn = std::function<std::shared_ptr<head_tracker_t>()>;

  /// Main thread. `tracker_source` may be empty (no head tracking).
  spatial_mixer_unit_t(mixer_settings_t settings, tracker_source_fn tracker_source);
  ~spatial_mixer_unit_t() override;

  au::status_t initialize() override;
  au::status_t uninitialize() override;
  au::status_t get_property_info(uint32_t id, uint32_t scope, uint32_t element, uint32_t* size,
                                 bool* writable) override;
  au::status_t get_property(uint32_t id, uint32_t scope, uint32_t element, void* data, uint32_t* size) override;
  au::status_t set_property(uint32_t id, uint32_t scope, uint32_t element, const void* data,
                            uint32_t size) override;
  /// Any thread.
  au::status_t get_parameter(uint32_t id, uint32_t scope, uint32_t element, float* value) override;
  /// Any thread.
  au::status_t set_parameter(uint32_t id, uint32_t scope, uint32_t element, float value,
                             uint32_t offset_frames) override;
  /// Audio thread.
  au::status_t render(uint32_t* action_flags, const au::timestamp_t* timestamp, uint32_t output_bus,
                      uint32_t frames, au::buffer_list_t* io_data) override;

  binaural_engine_t& engine() { return engine_; }
  /// Any thread: a set is being loaded in the background.
  bool loading_hrtf() const;

 private:
  au::status_t check_address(uint32_t id, uint32_t scope, uint32_t element, uint32_t* size, bool* writable);
  /// Receiver thread or main thread, control mutex held: renders `orientation` from now on
  /// (see binaural_engine_t::set_orientation for `share_reflections`).
  void take_tracked(const orientation_t& orientation, int64_t now_ns, bool share_reflections);
  au::status_t set_stream_format(uint32_t scope, const void* data, uint32_t size);
  au::status_t set_channel_layout(uint32_t scope, const void* data, uint32_t size);
  au::status_t set_head_tracking(uint32_t value);
  au::status_t set_hrtf_mode(uint32_t value);
  au::status_t set_preset(const void* data, uint32_t size);
  /// Personalized HRTF is offered: the personal file exists and no set is named through
  /// c_property_sofa_file.
  bool personal_file_exists() const;
  au::status_t set_sofa_file(const void* data, uint32_t size);
  bool personal_hrtf_wanted() const;
  // The sets to try, best first: a named one alone, else the personal one (when wanted), the
  // configured one and the default.
  struct hrtf_choice_t {
    std::string named, personal, configured;
    const std::string& first() const;
    /// The first set as it is on disk now: its path, size and modification time (a file
    /// replaced in place is another set).
    std::string identity() const;
  };
  hrtf_choice_t hrtf_choice() const;
  /// Control threads (the loader's worker included): the first of `choice` that loads, logged.
  static std::shared_ptr<hrtf_source_t> load_choice(const hrtf_choice_t& choice, double sample_rate);
  /// Control mutex held: the set to render now (see load_in_background).
  std::shared_ptr<hrtf_source_t> select_hrtf_locked(double sample_rate);
  /// Control mutex held: selects again when the choice names another set than the last
  /// selection did, or the same file changed on disk.
  void reselect_hrtf_locked();
  /// Loader's worker thread.
  void adopt_loaded(std::shared_ptr<hrtf_source_t> set, uint64_t generation);
  void apply_orientation();
  void on_tracker_orientation(const orientation_t& orientation);

  /// Main thread, control mutex held: takes the tracker from tracker_source_ on first use.
  void start_tracking_locked();

  mixer_settings_t settings_;
  std::string named_sofa_file_;  // c_property_sofa_file; "" = none
  std::string selected_identity_;  // hrtf_choice_t::identity() at the last selection (control mutex)
  tracker_source_fn tracker_source_;
  std::shared_ptr<head_tracker_t> tracker_;
  int listener_id_ = 0;

  std::mutex control_mutex_;  // control threads only; never taken on the audio thread
  bool initialized_ = false;
  au::stream_description_t input_format_;
  au::stream_description_t output_format_;
  uint32_t input_layout_tag_ = 0;
  uint32_t max_frames_ = c_default_max_frames;
  uint32_t algorithm_ = au::spatialization_use_output_type;
  uint32_t source_mode_ = au::source_mode_ambience_bed;
  uint32_t output_type_ = au::output_type_headphones;
  int preset_ = 0;
  bool head_tracking_ = false;
  bool hrtf_mode_chosen_ = false;
  uint32_t hrtf_mode_ = au::personalized_hrtf_off;
  float fixed_orientation_deg_[3] = {0, 0, 0};
  orientation_t last_tracked_;
  int64_t last_tracked_ns_ = 0;
  int64_t last_build_ns_ = 0;
  // The head counts as at rest once no new orientation was taken for this long (the tracker
  // repeats its last one every 100 ms when packets stop): the exact orientation is then taken
  // up and the reflections, shared while the head moved, are rebuilt for it. settled_: done.
  static constexpr int64_t c_settle_ns = 100'000'000;
  // At rest, orientations this close to the one taken up count as the same (tracker jitter).
  static constexpr float c_rest_precision_deg = 0.2f;
  bool settled_ = true;

  std::atomic<float> gain_db_{0.0f};
  // The render callback: two slots so that a change never tears what the audio thread reads.
  au::render_callback_t callback_slots_[2];
  std::atomic<int> callback_slot_{-1};

  // Fixed between initialize and uninitialize; the audio thread uses them.
  binaural_engine_t engine_;
  uint32_t channels_ = 0;
  uint32_t render_max_frames_ = 0;
  std::vector<float> input_storage_;
  au::buffer_list_t input_list_{};
  std::vector<const float*> input_ptrs_;

  // Last, so that it goes first: its worker may call adopt_loaded() until then.
  uint64_t hrtf_request_ = 0;  // the loader's request whose set is wanted (control mutex)
  std::unique_ptr<hrtf_loader_t> loader_;
};

}  // namespace mixer
