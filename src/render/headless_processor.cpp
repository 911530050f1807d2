/*
 * Prepares the headless front end and relays its UI notifications: prepare stores the block size
 * and channel count that process and the size queries report, then initializes the mixer and
 * applies the input gain.
 */
#include "render/headless_processor.h"

headless_processor_t::headless_processor_t(config_front_end_e front_end) : base_processor_t(front_end) {}

headless_processor_t::~headless_processor_t() = default;

void headless_processor_t::prepare(double sample_rate, int block_size, int channels, uint32_t layout_tag, int profile,
                                   double gain_db) {
  block_size_ = block_size;
  channels_ = channels;
  initialize_audiounit(sample_rate, block_size, au::preset_t{profile, nullptr}, layout_tag);
  set_input_gain_db(gain_db, flag_apply_to_mixer);
}

void headless_processor_t::notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) {
  // An empty std::function tests false, so an unset hook skips the call instead of throwing
  // bad_function_call.
  if (hooks.solo_mute_changed) hooks.solo_mute_changed(solos, mutes);
}

void headless_processor_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) {
  if (hooks.hrtf_available) hooks.hrtf_available(ht_available, hrtf_available, ht_on, hrtf_on);
}
