// The solo/mute matrix of the render core: edited on control threads, applied on the audio
// thread through immutable snapshots.
#include <algorithm>

#include "foundation/lgr.h"
#include "render/base_processor.h"

std::pair<bit_array_t, bit_array_t> base_processor_t::solo_mute() const {
  std::shared_lock lock(solo_mute_bits_mutex_);
  return {solos_, mutes_};
}

void base_processor_t::set_solo_mute(const bit_array_t& solos, const bit_array_t& mutes) {
  if (get_num_input_channels() != static_cast<int>(solos.size())) {
    lgr_err(lgr_area_audio,
            "plugin_processor_t::set_solo_mute - number of channels in plug-in and in solo/mute matrix does not match");
  }
  {
    std::unique_lock lock(solo_mute_bits_mutex_);
    solos_ = solos;
    mutes_ = mutes;
  }
  swap_solo_mute(std::make_shared<solo_mute_t>(solos, mutes, get_buffer_size()));
}

void base_processor_t::update_solo_mute(std::shared_ptr<solo_mute_t> processor) { swap_solo_mute(std::move(processor)); }

void base_processor_t::patch_solo_mute(int channel, bool which, bool value) {
  {
    std::unique_lock lock(solo_mute_bits_mutex_);
    if (channel < 0 || channel >= static_cast<int>(solos_.size())) return;
    auto bits = which ? solos_.begin() : mutes_.begin();
    auto bit = bits[channel];
    if (bit == value) return;
    bit = value;
  }
  const auto [solos, mutes] = solo_mute();
  swap_solo_mute(std::make_shared<solo_mute_t>(solos, mutes, get_buffer_size()));
  notify_ui_solo_mute_changed(solos, mutes);
}

void base_processor_t::swap_solo_mute(std::shared_ptr<solo_mute_t> processor) {
  {
    std::lock_guard lock(solo_mute_processor_mutex_);
    solo_mute_processor_.swap(processor);
  }
  // `processor` now holds the previous snapshot, which an audio callback may still use.
  if (processor) {
    std::lock_guard lock(retired_mutex_);
    retired_solo_mute_.push_back(std::move(processor));
  }
  collect_retired_solo_mute();
}

void base_processor_t::collect_retired_solo_mute() {
  std::lock_guard lock(retired_mutex_);
  // use_count 1: only this list holds it; it is no longer current, so no callback can take it again.
  std::erase_if(retired_solo_mute_, [](const std::shared_ptr<solo_mute_t>& p) { return p.use_count() == 1; });
}

std::shared_ptr<solo_mute_t> base_processor_t::current_solo_mute() {
  std::lock_guard lock(solo_mute_processor_mutex_);
  return solo_mute_processor_;
}
