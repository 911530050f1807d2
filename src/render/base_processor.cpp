/*
 * Creates the spatial mixer, configures its formats, layouts, spatialization mode and preset, and
 * keeps head tracking and personalized HRTF in step between the mixer, the stored switches and the
 * user's recorded choice. head_tracking_on_ and hrtf_mode_ are updated even without a mixer, so
 * front ends always read a value; set_global_u32 and get_global_u32 carry the property traffic.
 * initialize_audiounit rebuilds the solo/mute snapshot, the mixer configuration and the meters for
 * a rate and block size. update_hrtf_available_status and poll_availability are polled afterwards
 * to pick up changes in what the mixer can switch and to apply recorded choices. A rendering
 * profile is loaded as a preset, with the input gain carried across.
 */
#include "render/base_processor.h"

#include <algorithm>
#include <cstring>

#include "component/channel_layout.h"
#include "foundation/lgr.h"

std::atomic<int64_t> base_processor_t::s_plugin_instance{0};

// Any value other than the three known profiles yields an empty name.
const char* rendering_profile_name(int profile) {
  switch (profile) {
    case profile_speakers_music: return "Speakers Music";
    case profile_headphones_music: return "Headphones Music";
    case profile_headphones_movie: return "Headphones Movie";
    default: return "";
  }
}

namespace {
// Every property and parameter here targets element 0, the single input bus set in
// initialize_audiounit.
constexpr uint32_t c_element = 0;
// Used until prepare_meters sets the real rate.
constexpr double c_meter_initial_rate = 44100.0;
// Sentinel returned by read_input_gain_db when there is no reading; set_rendering_profile compares
// against it.
constexpr double c_no_gain_reading = -1000.0;

std::shared_ptr<mtr::meter_info_t> make_meter() {
  auto meter = std::make_shared<mtr::meter_info_t>();
  mtr::set_sample_rate(*meter, c_meter_initial_rate);
  return meter;
}
}  // namespace

base_processor_t::base_processor_t(config_front_end_e front_end) {
  // fetch_add returns the previous count, so the first render core gets instance 1.
  const int64_t instance = s_plugin_instance.fetch_add(1) + 1;
  lgr_setup_for_instance(instance, front_end);

  // Without a mixer the meters still exist, so front ends and views never meet null records;
  // render_block then writes silence.
  pre_meter_ = make_meter();
  post_meter_ = make_meter();

  // When the mixer cannot be found or created, mixer_ stays null. The switch, gain and profile
  // methods check for that and keep only their stored state.
  const au::component_t* component = au::component_find_next(nullptr, au::c_spatial_mixer_description);
  if (component == nullptr) {
    lgr_err(lgr_area_audio, "base_processor_t::base_processor_t, cannot find kAudioUnitSubType_SpatialMixer");
    return;
  }
  // The handle is cleared on failure so the destructor does not dispose of a half-made instance.
  if (au::component_instance_new(component, &mixer_) != au::no_err) {
    mixer_ = nullptr;
    lgr_err(lgr_area_audio, "base_processor_t::base_processor_t, cannot instantiate kAudioUnitSubType_SpatialMixer");
  }
}

base_processor_t::~base_processor_t() {
  if (mixer_ != nullptr) au::component_instance_dispose(mixer_);
}

au::status_t base_processor_t::set_global_u32(uint32_t property, uint32_t value) {
  // Returns the mixer's status; no_err tests false in the `if (auto err = ...)` pattern used by
  // callers.
  return au::unit_set_property(mixer_, property, au::scope_global, c_element, &value, sizeof value);
}

au::status_t base_processor_t::get_global_u32(uint32_t property, uint32_t& value) {
  uint32_t size = sizeof value;
  return au::unit_get_property(mixer_, property, au::scope_global, c_element, &value, &size);
}

// A failed info query counts as not writable, as does a property the mixer reports as read-only.
bool base_processor_t::is_global_writable(uint32_t property) {
  uint32_t size = 0;
  bool writable = false;
  return au::unit_get_property_info(mixer_, property, au::scope_global, c_element, &size, &writable) == au::no_err &&
         writable;
}

void base_processor_t::initialize_audiounit(double sample_rate, int block_size, au::preset_t preset,
                                            uint32_t input_layout_tag) {
  using namespace au;
  // Resized even without a mixer, so snapshot_frames() follows the latest block size.
  resize_solo_mute_snapshot(block_size);
  if (mixer_ == nullptr) {
    prepare_meters(sample_rate);
    return;
  }
  // The properties below are set on the uninitialised mixer and take effect at unit_initialize
  // further down.
  unit_uninitialize(mixer_);
  // Mono input stops configuration before prepare_meters, so the meters keep their previous setup.
  if (get_num_input_channels() == 1) {
    cannot_render_ = true;
    return;
  }
  const uint32_t one_input = 1;
  if (unit_set_property(mixer_, property_element_count, scope_input, c_element, &one_input, sizeof one_input) !=
      no_err) {
    lgr_err(lgr_area_audio, "plugin_processor_t::prepareToPlay, cannot set number inputs on the AU spatial mixer");
  }

  // The output is always 2-channel float non-interleaved, with a stereo tag layout below.
  const stream_description_t output_format = float_non_interleaved(sample_rate, 2);
  if (auto err = unit_set_property(mixer_, property_stream_format, scope_output, c_element, &output_format,
                                   sizeof output_format)) {
    lgr_err(lgr_area_audio, "plugin_processor_t::prepareToPlay, cannot set output stream format, err: 0x%x", err);
  }
  channel_layout_t stereo{};
  stereo.tag = layout_tag_stereo;
  if (auto err = unit_set_property(mixer_, property_audio_channel_layout, scope_output, c_element, &stereo,
                                   channel_layout_size(0))) {
    lgr_err(lgr_area_audio, "plugin_processor_t::prepareToPlay, cannot set output channel layout, err: 0x%x", err);
  }

  // The layout tag's channel count wins; a tag that reports 0 falls back to the front end's input
  // count, clamped at 0. For example, a tag count of 0 with 6 inputs configures 6 channels.
  const uint32_t tag_channels = layout_tag_channel_count(input_layout_tag);
  const uint32_t input_channels =
      tag_channels != 0 ? tag_channels : static_cast<uint32_t>(std::max(get_num_input_channels(), 0));
  mixer_input_channels_ = static_cast<int>(input_channels);
  const stream_description_t input_format = float_non_interleaved(sample_rate, input_channels);
  if (auto err = unit_set_property(mixer_, property_stream_format, scope_input, c_element, &input_format,
                                   sizeof input_format)) {
    lgr_err(lgr_area_audio, "plugin_processor_t::prepareToPlay, cannot set input stream format, err: 0x%x", err);
  }
  channel_layout_t input_layout{};
  input_layout.tag = input_layout_tag;
  if (auto err = unit_set_property(mixer_, property_audio_channel_layout, scope_input, c_element, &input_layout,
                                   channel_layout_size(input_layout.number_descriptions))) {
    lgr_err(lgr_area_audio, "plugin_processor_t::prepareToPlay, cannot set input channel layout, err: 0x%x", err);
  }

  const uint32_t algorithm = spatialization_use_output_type;
  if (auto err = unit_set_property(mixer_, property_spatialization_algorithm, scope_input, c_element, &algorithm,
                                   sizeof algorithm)) {
    lgr_err(lgr_area_audio,
            "plugin_processor_t::prepareToPlay, cannot set kAudioUnitProperty_SpatializationAlgorithm, err: 0x%x", err);
  }
  const uint32_t source_mode = source_mode_ambience_bed;
  if (auto err = unit_set_property(mixer_, property_spatial_mixer_source_mode, scope_input, c_element, &source_mode,
                                   sizeof source_mode)) {
    lgr_err(lgr_area_audio,
            "plugin_processor_t::prepareToPlay, cannot set kSpatialMixerSourceMode_AmbienceBed, err: 0x%x", err);
  }
  if (auto err = set_global_u32(property_spatial_mixer_output_type, output_type_headphones)) {
    lgr_err(lgr_area_audio,
            "plugin_processor_t::prepareToPlay, cannot set kSpatialMixerOutputType_Headphones, err: 0x%x", err);
  }
  // The stored switches are pushed here without checking status; the toggle sequence after
  // initialisation settles them.
  set_global_u32(property_spatial_mixer_enable_head_tracking, head_tracking_on_ ? 1u : 0u);
  set_global_u32(property_spatial_mixer_personalized_hrtf_mode, hrtf_mode_);

  if (auto err = unit_set_property(mixer_, property_present_preset, scope_global, c_element, &preset, sizeof preset)) {
    lgr_err(lgr_area_audio,
            "plugin_processor_t::prepareToPlay, kAudioUnitProperty_PresentPreset cannot load preset 1, err: 0x%x", err);
  }
  // The block size bounds the frames per render, with a negative size clamped to 0.
  set_global_u32(property_maximum_frames_per_slice, static_cast<uint32_t>(std::max(block_size, 0)));
  if (auto err = unit_initialize(mixer_)) {
    lgr_err(lgr_area_audio, "plugin_processor_t::prepareToPlay, AudioUnitInitialize failed err: 0x%x", err);
  }
  // Every front end's blocks come in through render_block; the mixer pulls them from here.
  if (auto err = install_render_callback(&base_processor_t::render_callback)) {
    lgr_err(lgr_area_audio, "base_processor_t::initialize_audiounit, kAudioUnitProperty_SetRenderCallback failed err: 0x%x",
            err);
  }

  // Toggling each switch once makes the freshly initialised mixer take the stored state.
  const bool stored_head_tracking = head_tracking_on_;
  const uint32_t stored_hrtf_mode = hrtf_mode_;
  const bool ht_writable = is_ht_prop_writable();
  const bool hrtf_writable = is_hrtf_prop_writable();
  // The values were saved first because each turn_on_* call overwrites head_tracking_on_ or
  // hrtf_mode_. The last two calls write the saved values back. For example, a stored hrtf_mode_
  // of personalized_hrtf_auto is nonzero, so it comes back as personalized_hrtf_on. A switch that
  // is not writable keeps its stored value untouched.
  if (ht_writable) {
    turn_on_head_tracking(true);
    turn_on_head_tracking(false);
  }
  if (hrtf_writable) {
    turn_on_personalized_hrtf(true);
    turn_on_personalized_hrtf(false);
  }
  if (ht_writable) turn_on_head_tracking(stored_head_tracking);
  if (hrtf_writable) turn_on_personalized_hrtf(stored_hrtf_mode != 0);

  prepare_meters(sample_rate);
}

void base_processor_t::prepare_meters(double sample_rate) {
  const int inputs = get_num_input_channels();
  const int outputs = get_num_output_channels();
  // The pre meter is sized for the input channels and the post meter for the outputs. Setting
  // new_meter_data_ afterwards makes take_new_meter_data report the reset.
  for (auto& [meter, n] : {std::pair{pre_meter_.get(), inputs}, std::pair{post_meter_.get(), outputs}}) {
    mtr::set_sample_rate(*meter, sample_rate);
    mtr::set_num_channels(*meter, n);
    mtr::set_channels_size(*meter, n);
    mtr::reset_all(*meter);
  }
  new_meter_data_.store(true);
}

au::status_t base_processor_t::install_render_callback(au::render_callback_fn proc) {
  // The render callback receives this processor back as ref_con.
  const au::render_callback_t callback{proc, this};
  return au::unit_set_property(mixer_, au::property_set_render_callback, au::scope_input, c_element, &callback,
                        sizeof callback);
}

bool base_processor_t::is_ht_prop_writable() {
  return mixer_ != nullptr && is_global_writable(au::property_spatial_mixer_enable_head_tracking);
}

bool base_processor_t::is_hrtf_prop_writable() {
  return mixer_ != nullptr && is_global_writable(au::property_spatial_mixer_personalized_hrtf_mode);
}

void base_processor_t::turn_on_head_tracking(bool on) {
  // Stored before the mixer check, so the choice survives without a mixer. A not-writable status
  // is expected while the property cannot be switched, so it is not logged.
  head_tracking_on_ = on;
  if (mixer_ == nullptr) return;
  const au::status_t err = set_global_u32(au::property_spatial_mixer_enable_head_tracking, on ? 1u : 0u);
  if (err != au::no_err && err != au::err_property_not_writable) {
    lgr_err(lgr_area_audio, "base_processor_t::turn_on_head_tracking - cannot set property, err: %d", err);
  }
}

void base_processor_t::turn_on_personalized_hrtf(bool on) {
  // Only on or off is ever written here, never auto.
  hrtf_mode_ = on ? au::personalized_hrtf_on : au::personalized_hrtf_off;
  if (mixer_ == nullptr) return;
  const au::status_t err = set_global_u32(au::property_spatial_mixer_personalized_hrtf_mode, hrtf_mode_);
  if (err != au::no_err && err != au::err_property_not_writable) {
    lgr_err(lgr_area_audio, "base_processor_t::turn_on_personalized_hrtf - cannot set property, err: %d", err);
  }
}

bool base_processor_t::read_head_tracking() {
  // No mixer and a failed read both return false, the same as off.
  if (mixer_ == nullptr) return false;
  uint32_t value = 0;
  if (auto err = get_global_u32(au::property_spatial_mixer_enable_head_tracking, value)) {
    lgr_err(lgr_area_audio,
            "base_processor_t::read_head_tracking, cannot read kAudioUnitProperty_SpatialMixerEnableHeadTracking, "
            "err: %d",
            err);
    return false;
  }
  return value != 0;
}

uint32_t base_processor_t::read_hrtf() {
  // No mixer and a failed read both return 0, the same as off.
  if (mixer_ == nullptr) return 0;
  uint32_t value = 0;
  if (auto err = get_global_u32(au::property_spatial_mixer_personalized_hrtf_mode, value)) {
    lgr_err(lgr_area_audio,
            "base_processor_t::read_hrtf, cannot read kAudioUnitProperty_SpatialMixerEnableHeadTracking, err: %d",
            err);
    return 0;
  }
  return value;
}

void base_processor_t::update_hrtf_available_status() {
  // This runs on every UI timer poll, so it also frees solo/mute snapshots the audio thread has
  // left.
  collect_retired_solo_mute();
  const bool hrtf_available = is_hrtf_prop_writable();
  const bool ht_available = is_ht_prop_writable();
  // The UI is notified only when at least one availability flag changed.
  if (hrtf_available == hrtf_available_ && ht_available == head_tracking_available_) return;

  if (hrtf_available != hrtf_available_) {
    hrtf_available_ = hrtf_available;
    uint32_t mode = read_hrtf();
    // When personalized HRTF becomes available while the mixer reports auto, it is forced to on,
    // and hrtf_mode_ records on rather than auto.
    if (mode == au::personalized_hrtf_auto && hrtf_available) {
      const au::status_t err = set_global_u32(au::property_spatial_mixer_personalized_hrtf_mode, au::personalized_hrtf_on);
      if (err != au::no_err && err != au::err_property_not_writable) {
        lgr_err(lgr_area_audio, "base_processor_t::turn_on_personalized_hrtf - cannot set property, err: %d", err);
      }
      mode = au::personalized_hrtf_on;
    }
    hrtf_mode_ = mode;
  }
  if (ht_available != head_tracking_available_) {
    head_tracking_available_ = ht_available;
    // The stored switch is replaced by the mixer's reading; poll_availability then reapplies a
    // recorded choice.
    head_tracking_on_ = read_head_tracking();
  }
  notify_ui_hrtf_available(head_tracking_available_, hrtf_available_, head_tracking_on_, hrtf_mode_ != 0);
}

void base_processor_t::personal_hrtf_set_changed() {
  // Setting the mode again while it is on or auto makes the mixer load the new set. The
  // availability check afterwards notifies the UI if that changed.
  if (hrtf_available_ && hrtf_mode_ != au::personalized_hrtf_off && is_hrtf_prop_writable()) {
    turn_on_personalized_hrtf(true);
  }
  update_hrtf_available_status();
}

void base_processor_t::update_hrtf_from_settings(const bool& head_tracking, const bool& personalized_hrtf) {
  // head_tracking_on_ takes the setting even when the mixer cannot. Personalized HRTF is compared
  // with the mixer's reading, not hrtf_mode_; with no mixer that reading is 0, so a true setting
  // always counts as a change.
  const bool ht_changed = head_tracking != head_tracking_on_;
  if (ht_changed && is_ht_prop_writable()) turn_on_head_tracking(head_tracking);
  head_tracking_on_ = head_tracking;

  const bool current_hrtf = read_hrtf() != 0;
  const bool hrtf_changed = personalized_hrtf != current_hrtf;
  if (hrtf_changed) {
    if (is_hrtf_prop_writable()) turn_on_personalized_hrtf(personalized_hrtf);
    hrtf_mode_ = personalized_hrtf ? au::personalized_hrtf_on : au::personalized_hrtf_off;
  }
  if (!ht_changed && !hrtf_changed) return;
  notify_ui_hrtf_available(is_ht_prop_writable(), is_hrtf_prop_writable(), head_tracking,
                           personalized_hrtf);
}

void base_processor_t::record_hrtf_choice(bool head_tracking, bool personalized_hrtf) {
  // Only records; poll_availability or choose_hrtf_switches applies it.
  chosen_head_tracking_ = head_tracking;
  chosen_personalized_hrtf_ = personalized_hrtf;
}

void base_processor_t::choose_hrtf_switches(bool head_tracking, bool personalized_hrtf) {
  record_hrtf_choice(head_tracking, personalized_hrtf);
  turn_on_head_tracking(head_tracking);
  turn_on_personalized_hrtf(personalized_hrtf);
}

void base_processor_t::poll_availability() {
  // Reading availability resets the switches to what the mixer reports; a recorded choice
  // stays the front end's (and its state's) until the mixer can take it.
  update_hrtf_available_status();
  bool applied = false;
  // The head tracking choice is pushed only when a tracker is available and the mixer differs, and
  // only then is the UI told. Otherwise just the stored switch follows the choice.
  if (chosen_head_tracking_) {
    if (head_tracking_available_ && read_head_tracking() != *chosen_head_tracking_) {
      turn_on_head_tracking(*chosen_head_tracking_);
      applied = true;
    } else {
      head_tracking_on_ = *chosen_head_tracking_;
    }
  }
  if (chosen_personalized_hrtf_) {
    const bool possible = hrtf_available_;
    // When personalized HRTF is available and already matches, hrtf_mode_ keeps the mixer's mode.
    // When unavailable, the stored mode follows the choice without notifying.
    if (possible && (read_hrtf() != 0) != *chosen_personalized_hrtf_) {
      turn_on_personalized_hrtf(*chosen_personalized_hrtf_);
      applied = true;
    } else if (!possible) {
      hrtf_mode_ = *chosen_personalized_hrtf_ ? au::personalized_hrtf_on : au::personalized_hrtf_off;
    }
  }
  // Availability changes were already reported by update_hrtf_available_status above; this
  // notification covers choices just pushed.
  if (applied) notify_ui_hrtf_available(head_tracking_available_, hrtf_available_, head_tracking_on_, hrtf_mode_ != 0);
}

void base_processor_t::set_input_gain_db(double gain_db, unsigned flags) {
  // Only flag_apply_to_mixer matters here; without it, or without a mixer, nothing happens.
  if ((flags & flag_apply_to_mixer) == 0 || mixer_ == nullptr) return;
  if (auto err = au::unit_set_parameter(mixer_, au::parameter_gain_db, au::scope_input, c_element,
                                        static_cast<float>(gain_db), 0)) {
    lgr_err(lgr_area_audio, "base_processor_t::set_input_gain_db cannot read gain, err: %d", err);
  }
}

// Returns -1000 dB with no mixer or when the read fails.
double base_processor_t::read_input_gain_db() {
  if (mixer_ == nullptr) return c_no_gain_reading;
  float gain_db = 0;
  if (auto err = au::unit_get_parameter(mixer_, au::parameter_gain_db, au::scope_input, c_element, &gain_db)) {
    lgr_err(lgr_area_audio, "base_processor_t::read_input_gain_db cannot read gain, err: %d", err);
    return c_no_gain_reading;
  }
  return gain_db;
}

void base_processor_t::set_rendering_profile(int profile, unsigned flags) {
  if ((flags & flag_apply_to_mixer) == 0 || mixer_ == nullptr) return;
  // A mixer may reset its parameters when it loads a preset, so the gain is carried across.
  // (Our spatial mixer keeps the gain: a reset would be heard until the restore below.)
  const double gain_db = read_input_gain_db();
  // The profile value becomes the preset number unchanged, so profile_headphones_movie loads
  // preset 2.
  const au::preset_t preset{profile, nullptr};
  if (auto err = au::unit_set_property(mixer_, au::property_present_preset, au::scope_global, c_element, &preset,
                                       sizeof preset)) {
    lgr_err(lgr_area_audio,
            "plugin_processor_t::set_rendering_profile, kAudioUnitProperty_PresentPreset cannot load preset %d, err: "
            "0x%x",
            profile, err);
  }
  // Without a reading there is nothing to restore; re-applying -1000 dB would mute the mixer.
  if (gain_db != c_no_gain_reading) set_input_gain_db(gain_db, flag_apply_to_mixer);
}
