#include "plugin/core/plugin_processor_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/lgr.h"


namespace {

constexpr double c_no_gain_reading = -1000.0;

// The host framework's notion of "the same float" (relative epsilon), so that a parameter
// is not rewritten for a rounding difference. Relative to the larger magnitude: gains are
// mostly negative, and what the parameter gives back differs from the mixer's reading by a
// rounding step (-6 dB as -5.9999995).
bool approximately_equal(float a, float b) {
  return std::abs(a - b) <= std::numeric_limits<float>::epsilon() * std::max(std::abs(a), std::abs(b)) ||
         std::abs(a - b) < std::numeric_limits<float>::min();
}

// The pending slot that marks the end of a gain gesture, after the parameters' own slots.
constexpr int c_pending_gain_gesture_end = plugin_params::c_num_parameters;
static_assert(c_pending_gain_gesture_end < pending_parameter_changes_t::c_capacity);

// In float, as the host framework's parameter computes its plain value (start + span ×
// proportion): the mixer then gets exactly the dB the parameter shows. In double, the
// default's proportion (6/7 rounded to float) made 0 dB into +1.2e-6 dB.
double gain_db_of(float normalised) {
  using namespace plugin_params;
  constexpr auto min_db = static_cast<float>(c_gain_min_db);
  constexpr auto span_db = static_cast<float>(c_gain_max_db - c_gain_min_db);
  return static_cast<double>(min_db + span_db * normalised);
}

// A choice parameter's index for a normalised value, as the host framework rounds it.
int choice_index(float normalised, int choices) {
  const float v = std::clamp(normalised, 0.0f, 1.0f);
  return static_cast<int>(std::lround(v * static_cast<float>(choices - 1)));
}

}  // namespace

plugin_processor_core_t::plugin_processor_core_t(int host_family, int wrapper)
    : base_processor_t(config_front_end_e::plugin), host_family_(host_family), wrapper_(wrapper) {
  render_failure_format_ = "plugin_processor_t::processBlock, AudioUnitRender failed err: 0x%x";
  chl2::initialise();
}

plugin_processor_core_t::~plugin_processor_core_t() = default;

void plugin_processor_core_t::set_input_gain_db(double gain_db, unsigned flags) {
  if (flags & flag_apply_to_mixer) base_processor_t::set_input_gain_db(gain_db, flag_apply_to_mixer);
  if ((flags & flag_store_in_front_end) &&
      !approximately_equal(static_cast<float>(gain_parameter_db()), static_cast<float>(gain_db))) {
    store_gain_parameter_db(gain_db);
  }
  if (flags & flag_tell_ui) {
    const bool throttle = (flags & flag_ui_may_throttle) != 0;
    for_each_editor([&](plugin_editor_it& e) { e.notify_ui_input_gain_db_changed(gain_db, throttle); });
  }
}

void plugin_processor_core_t::set_rendering_profile(int profile, unsigned flags) {
  if (flags & flag_apply_to_mixer) {
    base_processor_t::set_rendering_profile(profile, flag_apply_to_mixer);
    applied_profile_.store(profile);
  }
  if ((flags & flag_store_in_front_end) && profile_parameter_index() != profile) store_profile_parameter_index(profile);
  if (flags & flag_tell_ui) {
    for_each_editor([&](plugin_editor_it& e) { e.notify_ui_rendering_profile_changed(profile); });
  }
}

double plugin_processor_core_t::read_input_gain_db() {
  const double mixer_gain_db = base_processor_t::read_input_gain_db();
  if (mixer_gain_db != c_no_gain_reading &&
      !approximately_equal(static_cast<float>(mixer_gain_db), static_cast<float>(gain_parameter_db()))) {
    store_gain_parameter_db(mixer_gain_db);
  }
  return gain_parameter_db();
}

void plugin_processor_core_t::notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) {
  for_each_editor([&](plugin_editor_it& e) { e.notify_ui_solo_mute_changed(solos, mutes); });
}

void plugin_processor_core_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on,
                                                       bool hrtf_on) {
  for_each_editor([&](plugin_editor_it& e) { e.notify_ui_hrtf_available(ht_available, hrtf_available, ht_on, hrtf_on); });
}

void plugin_processor_core_t::prepare(double sample_rate, int block_size) {
  std::lock_guard control_lock(control_mutex_);
  const int inputs = get_num_input_channels();
  applied_profile_.store(profile_parameter_index());
  initialize_audiounit(sample_rate, block_size, au::preset_t{profile_parameter_index(), nullptr},
                       chl2::mixer_format_tag(inputs));
  dry_left_.assign(static_cast<size_t>(std::max(block_size, 1)), 0.0f);
  dry_right_.assign(dry_left_.size(), 0.0f);
  bypass_step_ = sample_rate > 0 ? static_cast<float>(1.0 / (c_bypass_fade_s * sample_rate)) : 1.0f;
  set_input_gain_db(gain_parameter_db(), flag_apply_to_mixer);
  std::lock_guard lock(waveform_slots_mutex_);
  prepared_sample_rate_ = sample_rate;
  prepared_block_size_ = block_size;
  for (auto& [editor, slot] : waveform_slots_) {
    if (!slot) continue;
    slot->reset(inputs, sample_rate);
    slot->pre_heat(block_size);
  }
}

void plugin_processor_core_t::release() {
  std::lock_guard control_lock(control_mutex_);
  mtr::reset_all(*pre_meter_);
  mtr::reset_all(*post_meter_);
  new_meter_data_.store(true);
  if (mixer_ != nullptr) au::unit_uninitialize(mixer_);
}

void plugin_processor_core_t::add_editor(plugin_editor_it* editor, std::shared_ptr<meter_slot_waveform_it> waveform) {
  {
    std::unique_lock lock(editors_mutex_);
    editors_.push_back(editor);
  }
  std::lock_guard lock(waveform_slots_mutex_);
  // An editor opened while the host plays: its waveform starts now, not at the next prepare.
  if (waveform && prepared_sample_rate_ > 0) {
    waveform->reset(get_num_input_channels(), prepared_sample_rate_);
    waveform->pre_heat(prepared_block_size_);
  }
  waveform_slots_[editor] = std::move(waveform);
}

void plugin_processor_core_t::remove_editor(plugin_editor_it* editor) {
  {
    std::unique_lock lock(editors_mutex_);
    std::erase(editors_, editor);
  }
  std::shared_ptr<meter_slot_waveform_it> slot;  // released after the mutex, off the audio thread
  std::lock_guard lock(waveform_slots_mutex_);
  if (auto it = waveform_slots_.find(editor); it != waveform_slots_.end()) {
    slot = std::move(it->second);
    waveform_slots_.erase(it);
  }
}

void plugin_processor_core_t::parameter_value_changed(int index, float normalised) {
  using namespace plugin_params;
  if (std::isnan(normalised)) return;  // no value to round; never reaches the mixer
  const float v = std::clamp(normalised, 0.0f, 1.0f);
  if (is_message_thread()) {
    std::lock_guard lock(control_mutex_);
    apply_parameter(index, v);
    return;
  }
  // Perhaps the host's audio thread: record, and do at once only what is an atomic store.
  if (index < 0 || index >= c_num_parameters) return;
  if (index == index_input_gain) set_input_gain_db(gain_db_of(v), flag_apply_to_mixer);
  pending_changes_.record(index, v);
}

bool plugin_processor_core_t::parameter_touch(const std::string& id, bool touched) {
  const auto& table = plugin_params::parameter_table();
  for (size_t index = 0; index < table.size(); ++index) {
    if (table[index].id != id) continue;
    parameter_gesture(static_cast<int>(index), touched);
    return true;
  }
  lgr_err(lgr_area_audio, "plugin_processor_t::parameter_touch - no parameter with id: %s", id.c_str());
  return false;
}

void plugin_processor_core_t::parameter_gesture_changed(int index, bool starting) {
  // Throttled updates during a drag may have skipped the last value.
  if (index != plugin_params::index_input_gain || starting) return;
  if (!is_message_thread()) {
    pending_changes_.record(c_pending_gain_gesture_end, 0.0f);
    return;
  }
  std::lock_guard lock(control_mutex_);
  set_input_gain_db(gain_parameter_db(), flag_tell_ui);
}

void plugin_processor_core_t::apply_pending_parameter_changes() {
  if (pending_changes_.empty()) return;  // the timer's usual case: one atomic load
  std::lock_guard lock(control_mutex_);
  pending_changes_.drain([this](int index, float normalised) { apply_pending_parameter_change(index, normalised); });
}

void plugin_processor_core_t::apply_pending_parameter_change(int index, float normalised) {
  using namespace plugin_params;
  if (index == c_pending_gain_gesture_end) {
    set_input_gain_db(gain_parameter_db(), flag_tell_ui);
  } else if (index == index_input_gain) {
    // The mixer had it at once; it is given it again because a profile change that was
    // under way then (read the gain, load the preset, set the gain read) may have set the
    // older gain after it. The editors learn it here, off the audio thread.
    set_input_gain_db(gain_db_of(normalised), flag_apply_to_mixer | flag_tell_ui | flag_ui_may_throttle);
  } else {
    apply_parameter(index, normalised);
  }
}

void plugin_processor_core_t::apply_parameter(int index, float v) {
  using namespace plugin_params;
  switch (index) {
    case index_input_gain:
      set_input_gain_db(gain_db_of(v), flag_apply_to_mixer | flag_tell_ui | flag_ui_may_throttle);
      return;
    case index_renderer_mode:
      apply_renderer_mode(choice_index(v, c_num_renderer_modes));
      return;
    case index_rendering_profile:
      set_rendering_profile(choice_index(v, c_num_rendering_profiles), flag_apply_to_mixer | flag_tell_ui);
      return;
    default:
      if (index < 3 || index >= c_num_parameters) return;
      record_channel_choice(channel_of(index), is_solo(index), v >= 0.5f);
      if (const int slot = mixer_slot_of_channel(channel_of(index)); slot >= 0) {
        patch_solo_mute(slot, is_solo(index), v >= 0.5f);
      }
  }
}

void plugin_processor_core_t::apply_renderer_mode(int mode) {
  const bool head_tracking = mode >= 2;
  const bool personalized = mode == 1 || mode == 3;
  record_hrtf_choice(head_tracking, personalized);
  if (is_ht_prop_writable()) {
    turn_on_head_tracking(head_tracking);
  } else {
    head_tracking_on_ = head_tracking;
  }
  if (is_hrtf_prop_writable()) {
    turn_on_personalized_hrtf(personalized);
  } else {
    hrtf_mode_ = personalized ? au::personalized_hrtf_on : au::personalized_hrtf_off;
  }
  notify_ui_hrtf_available(head_tracking_available_, hrtf_available_, head_tracking_on_, hrtf_mode_ != 0);
}

bool plugin_processor_core_t::choose_solo_mute(const bit_array_t& solos, const bit_array_t& mutes) {
  using namespace plugin_params;
  const auto n = static_cast<size_t>(std::clamp(get_num_input_channels(), 0, c_max_channels));
  if (solos.size() != n || mutes.size() != n) {
    lgr_err(lgr_area_ui, "plugin_processor_t::choose_solo_mute - %zu solos and %zu mutes for %zu channels, ignoring",
            solos.size(), mutes.size(), n);
    return false;
  }
  std::lock_guard lock(control_mutex_);
  const auto [chosen_solos, chosen_mutes] = channel_solo_mute();
  // The page shows the matrix (mixer slots); the choices and the host's parameters are kept
  // per host channel.
  for (size_t slot = 0; slot < n; ++slot) {
    const int channel = channel_of_mixer_slot(static_cast<int>(slot));
    if (channel < 0) continue;
    const auto c = static_cast<size_t>(channel);
    record_channel_choice(channel, true, solos[slot]);
    record_channel_choice(channel, false, mutes[slot]);
    // Only the parameters that changed: each store is an automation point in the host.
    const int solo_index = 3 + 2 * channel;
    if (chosen_solos[c] != solos[slot]) store_parameter_value(solo_index, solos[slot] ? 1.0f : 0.0f);
    if (chosen_mutes[c] != mutes[slot]) store_parameter_value(solo_index + 1, mutes[slot] ? 1.0f : 0.0f);
  }
  set_solo_mute(solos, mutes);
  return true;
}

void plugin_processor_core_t::choose_renderer_mode(bool head_tracking, bool personalized_hrtf) {
  using namespace plugin_params;
  const int mode = (head_tracking ? 2 : 0) + (personalized_hrtf ? 1 : 0);
  std::lock_guard lock(control_mutex_);
  apply_renderer_mode(mode);
  store_parameter_value(index_renderer_mode, static_cast<float>(mode) / static_cast<float>(c_num_renderer_modes - 1));
}

void plugin_processor_core_t::record_channel_choice(int channel, bool solo, bool on) {
  if (channel < 0 || channel >= plugin_params::c_max_channels) return;
  std::lock_guard lock(channel_choices_mutex_);
  (solo ? chosen_solos_ : chosen_mutes_)[static_cast<size_t>(channel)] = on;
}

std::pair<bit_array_t, bit_array_t> plugin_processor_core_t::channel_solo_mute() const {
  std::lock_guard lock(channel_choices_mutex_);
  return {bit_array_t(chosen_solos_.begin(), chosen_solos_.end()), bit_array_t(chosen_mutes_.begin(), chosen_mutes_.end())};
}

void plugin_processor_core_t::poll_availability() {
  // The recorded choices (renderer mode, saved state) are guarded by the control mutex here.
  std::lock_guard lock(control_mutex_);
  base_processor_t::poll_availability();
}
