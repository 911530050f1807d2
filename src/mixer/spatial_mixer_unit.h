// The spatial mixer as a component (au::unit_t): property validation, lifecycle and the
// render entry. The DSP lives in binaural_engine_t.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/audio_unit.h"
#include "mixer/binaural_engine.h"
#include "mixer/head_tracker.h"

namespace mixer {

struct mixer_settings_t {
  std::string sofa_file;           // "" = the default set
  std::string personal_sofa_file;  // personalized HRTF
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

  /// Main thread. `tracker` may be null (no head tracking).
  spatial_mixer_unit_t(mixer_settings_t settings, std::shared_ptr<head_tracker_t> tracker);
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
  bool personal_file_exists() const;
  bool personal_hrtf_wanted() const;
  std::shared_ptr<hrtf_source_t> load_hrtf_for_mode(double sample_rate);
  void apply_orientation();
  void on_tracker_orientation(const orientation_t& orientation);

  mixer_settings_t settings_;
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
};

}  // namespace mixer
