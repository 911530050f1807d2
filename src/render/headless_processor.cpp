#include "render/headless_processor.h"

headless_processor_t::headless_processor_t(config_front_end_e front_end) : base_processor_t(front_end) {}

headless_processor_t::~headless_processor_t() = default;

void headless_processor_t::prepare(double sample_rate, int block_size, int channels, uint32_t layout_tag, int profile,
                                   double gain_db) {
  block_size_ = block_size;
  channels_ = channels;
  initialize_audiounit(sample_rate, block_size, au::preset_t{profile, nullptr}, layout_tag);
  install_render_callback(&headless_processor_t::render_callback);
  set_input_gain_db(gain_db, flag_apply_to_mixer);
}

au::status_t headless_processor_t::process(const float* const* input, float* left, float* right, int frames) {
  pending_input_ = input;
  const au::status_t err = render_block(left, right, frames);
  pending_input_ = nullptr;
  return err;
}

au::status_t headless_processor_t::render_callback(void* ref_con, uint32_t*, const au::timestamp_t*, uint32_t,
                                                   uint32_t frames, au::buffer_list_t* io_data) {
  auto* self = static_cast<headless_processor_t*>(ref_con);
  if (self->pending_input_ == nullptr) return au::err_no_connection;
  self->feed_mixer_input(self->pending_input_, self->channels_, static_cast<int>(frames), io_data);
  return au::no_err;
}

void headless_processor_t::notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) {
  if (hooks.solo_mute_changed) hooks.solo_mute_changed(solos, mutes);
}

void headless_processor_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) {
  if (hooks.hrtf_available) hooks.hrtf_available(ht_available, hrtf_available, ht_on, hrtf_on);
}
