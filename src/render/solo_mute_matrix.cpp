// The solo/mute matrix of the render core: edited on control threads, applied on the audio
// thread through immutable snapshots (which carry the mutes the pre meter shows). The audio
// thread takes only the snapshot's mutex, to exchange a pointer, and never the matrix's lock;
// still nothing here allocates, frees or logs while holding either, so readers on other
// threads never wait for the allocator.
#include <algorithm>

#include "foundation/lgr.h"
#include "render/base_processor.h"

std::pair<bit_array_t, bit_array_t> base_processor_t::solo_mute() const {
  bit_array_t solos;
  bit_array_t mutes;
  for (;;) {
    size_t solo_count = 0;
    size_t mute_count = 0;
    {
      std::shared_lock lock(solo_mute_bits_mutex_);
      solo_count = solos_.size();
      mute_count = mutes_.size();
    }
    solos.resize(solo_count);
    mutes.resize(mute_count);
    std::shared_lock lock(solo_mute_bits_mutex_);
    if (solos_.size() != solo_count || mutes_.size() != mute_count) continue;  // resized meanwhile
    std::copy(solos_.begin(), solos_.end(), solos.begin());
    std::copy(mutes_.begin(), mutes_.end(), mutes.begin());
    break;
  }
  return {std::move(solos), std::move(mutes)};
}

void base_processor_t::set_solo_mute(const bit_array_t& solos, const bit_array_t& mutes) {
  if (get_num_input_channels() != static_cast<int>(solos.size())) {
    lgr_err(lgr_area_audio,
            "plugin_processor_t::set_solo_mute - number of channels in plug-in and in solo/mute matrix does not match");
  }
  // The snapshot first: it refuses arrays of different lengths (throws), and then the matrix
  // must stay as it was rather than hold arrays no snapshot was built from.
  auto snapshot = std::make_shared<solo_mute_t>(solos, mutes, snapshot_frames());
  edit_solo_mute_bits([&](bit_array_t& s, bit_array_t& m) {
    s = solos;
    m = mutes;
    return true;
  });
  swap_solo_mute(std::move(snapshot));
}

void base_processor_t::update_solo_mute(std::shared_ptr<solo_mute_t> processor) { swap_solo_mute(std::move(processor)); }

void base_processor_t::patch_solo_mute(int channel, bool which, bool value) {
  const bool changed = edit_solo_mute_bits([&](bit_array_t& solos, bit_array_t& mutes) {
    if (channel < 0 || channel >= static_cast<int>(solos.size())) return false;
    auto bit = (which ? solos.begin() : mutes.begin())[channel];
    if (bit == value) return false;
    bit = value;
    return true;
  });
  if (!changed) return;
  const auto [solos, mutes] = solo_mute();
  swap_solo_mute(std::make_shared<solo_mute_t>(solos, mutes, snapshot_frames()));
  notify_ui_solo_mute_changed(solos, mutes);
}

void base_processor_t::swap_solo_mute(std::shared_ptr<solo_mute_t> processor) {
  solo_mute_snapshots_.publish(std::move(processor));
}

void base_processor_t::collect_retired_solo_mute() { solo_mute_snapshots_.collect(); }

void base_processor_t::resize_solo_mute_snapshot(int block_size) {
  snapshot_frames_.store(std::max(block_size, 0), std::memory_order_relaxed);
  // Only a matrix that was edited has a snapshot; the standalone engine installs its own.
  const std::shared_ptr<solo_mute_t> current = solo_mute_snapshots_.latest();
  if (!current || current->zero_frames() >= snapshot_frames()) return;
  const auto [solos, mutes] = solo_mute();
  if (static_cast<int>(solos.size()) != current->num_channels() || solos.size() != mutes.size()) return;
  swap_solo_mute(std::make_shared<solo_mute_t>(solos, mutes, snapshot_frames()));
}
