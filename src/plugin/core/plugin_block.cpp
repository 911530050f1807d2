// The audio-thread side of the plug-in: block processing around the render core's render
// entry. Nothing here allocates, waits for long or logs more than once per process.
#include <algorithm>

#include "plugin/core/plugin_processor_core.h"

namespace {

void zero(float* samples, int frames) { std::fill_n(samples, frames, 0.0f); }

}  // namespace

void plugin_processor_core_t::process_block(float* const* channels, int num_channels, int frames, bool offline,
                                            bool bypassed) {
  if (frames <= 0) return;
  if (cannot_render_ || num_channels < 2) {
    for (int c = 0; c < num_channels; ++c) zero(channels[c], frames);
    return;
  }
  const float target = bypassed ? 1.0f : 0.0f;
  if (bypass_mix_ == 0.0f && target == 0.0f) {
    render_in_place(channels, num_channels, frames, offline);
    return;
  }
  // Cross-fading or bypassed: in pieces no longer than the dry buffers prepare made.
  const int piece = static_cast<int>(dry_left_.size());
  if (piece == 0 || num_channels > c_max_block_channels) {
    render_in_place(channels, num_channels, frames, offline);  // not prepared: nothing to fade with
    return;
  }
  std::array<float*, c_max_block_channels> offset{};
  for (int done = 0; done < frames; done += piece) {
    const int n = std::min(piece, frames - done);
    for (int c = 0; c < num_channels; ++c) offset[static_cast<size_t>(c)] = channels[c] + done;
    process_bypass_fade(offset.data(), num_channels, n, offline, bypassed);
  }
}

void plugin_processor_core_t::render_in_place(float* const* channels, int num_channels, int frames, bool offline) {
  apply_input_solo(channels, num_channels, frames);
  if (!offline) feed_waveforms(channels, num_channels, frames);

  // The mixer takes as many channels as its input was configured for, in its own order: the
  // host's channels reordered through the routing's remap.
  const int inputs = std::min(num_channels, mixer_input_channels());
  channel_remap_t* remap = mixer_remap_.acquire();
  const float* const* ordered = remap != nullptr ? remap->remap_channels(channels, inputs) : channels;
  render_block(ordered, inputs, channels[0], channels[1], frames);  // meters and advances the sample time

  // Only the binaural pair leaves the plug-in.
  for (int c = 2; c < num_channels; ++c) zero(channels[c], frames);
}

void plugin_processor_core_t::process_bypass_fade(float* const* channels, int num_channels, int frames, bool offline,
                                                  bool bypassed) {
  // The bus's left and right are the host channels the mixer takes as its first two slots.
  int left = 0, right = 1;
  if (const std::shared_ptr<channel_remap_t> remap = mixer_remap_.get(); remap && remap->num_channels() == num_channels) {
    const std::vector<int>& map = remap->map();
    for (int c = 0; c < num_channels; ++c) {
      if (map[static_cast<size_t>(c)] == 0) left = c;
      if (map[static_cast<size_t>(c)] == 1) right = c;
    }
  }
  std::copy_n(channels[left], frames, dry_left_.data());
  std::copy_n(channels[right], frames, dry_right_.data());
  render_in_place(channels, num_channels, frames, offline);

  const float target = bypassed ? 1.0f : 0.0f;
  float* out_left = channels[0];
  float* out_right = channels[1];
  for (int i = 0; i < frames; ++i) {
    if (bypass_mix_ < target) bypass_mix_ = std::min(target, bypass_mix_ + bypass_step_);
    if (bypass_mix_ > target) bypass_mix_ = std::max(target, bypass_mix_ - bypass_step_);
    const float dry = bypass_mix_;
    const float wet = 1.0f - dry;
    out_left[i] = wet * out_left[i] + dry * dry_left_[static_cast<size_t>(i)];
    out_right[i] = wet * out_right[i] + dry * dry_right_[static_cast<size_t>(i)];
  }
}

void plugin_processor_core_t::apply_input_solo(float* const* channels, int num_channels, int frames) {
  const int solo = input_solo_.load(std::memory_order_relaxed);
  if (solo == -1) return;
  const std::vector<int>* daw_position = input_solo_map_.load(std::memory_order_acquire);
  for (int c = 0; c < num_channels; ++c) {
    const bool mapped = daw_position != nullptr && static_cast<size_t>(c) < daw_position->size();
    const int position = mapped ? (*daw_position)[static_cast<size_t>(c)] : c;
    if (position != solo) zero(channels[c], frames);
  }
}

void plugin_processor_core_t::feed_waveforms(const float* const* channels, int num_channels, int frames) {
  // A slot being added or removed on the main thread costs this block's waveform, not a wait.
  std::unique_lock lock(waveform_slots_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || waveform_slots_.empty()) return;
  const int inputs = std::min(num_channels, get_num_input_channels());
  channel_remap_t* remap = display_remap_.acquire();
  const float* const* ordered = remap != nullptr ? remap->remap_channels(channels, inputs) : channels;
  for (auto& [editor, slot] : waveform_slots_) {
    if (slot) slot->process_waveform(ordered, inputs, frames);
  }
}
