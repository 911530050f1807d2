// The audio-thread side of the plug-in: block processing and the mixer's render callback.
// Nothing here allocates, waits for long or logs more than once per process.
#include <algorithm>
#include <cstring>

#include "foundation/lgr.h"
#include "plugin/plugin_processor_core.h"

namespace {

// Keeps the unexpected-callback error to one log line.
lgr_once_t s_unexpected_callback;

void zero(float* samples, int frames) { std::fill_n(samples, frames, 0.0f); }

}  // namespace

void plugin_processor_core_t::process_block(float* const* channels, int num_channels, int frames, bool offline) {
  if (frames <= 0) return;
  // A core that cannot render, or fewer than two channels, gives silence instead of a rendering.
  if (cannot_render_ || num_channels < 2) {
    for (int c = 0; c < num_channels; ++c) zero(channels[c], frames);
    return;
  }
  // Solo comes first, so the waveforms and the renderer both see only the soloed input.
  apply_input_solo(channels, num_channels, frames);
  if (!offline) feed_waveforms(channels, num_channels, frames);

  // These fields are set only while render_block runs, when the mixer's callback may read the
  // host's channels; null outside that window is what the callback reports as unexpected.
  block_channels_ = channels;
  block_num_channels_ = num_channels;
  render_block(channels[0], channels[1], frames);  // meters the pair and advances the sample time
  block_channels_ = nullptr;
  block_num_channels_ = 0;

  // Only the binaural pair leaves the plug-in.
  for (int c = 2; c < num_channels; ++c) zero(channels[c], frames);
}

void plugin_processor_core_t::apply_input_solo(float* const* channels, int num_channels, int frames) {
  const int solo = input_solo_.load(std::memory_order_relaxed);
  // -1 means no solo. The map gives each buffer channel's DAW position; channels past its end keep
  // their own index. With map {0,1,3,2} and solo 3, only buffer channel 2 survives.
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
  // Only input channels feed the display, never more than the buffer holds.
  const int inputs = std::min(num_channels, get_num_input_channels());
  channel_remap_t* remap = display_remap_.acquire();
  const float* const* ordered = remap != nullptr ? remap->remap_channels(channels, inputs) : channels;
  for (auto& [editor, slot] : waveform_slots_) {
    if (slot) slot->process_waveform(ordered, inputs, frames);
  }
}

au::status_t plugin_processor_core_t::au_render_cb_plugin(void* ref_con, uint32_t*, const au::timestamp_t*, uint32_t,
                                                          uint32_t frames, au::buffer_list_t* io_data) {
  auto* self = static_cast<plugin_processor_core_t*>(ref_con);
  if (io_data == nullptr) return au::no_err;
  if (self->block_channels_ == nullptr) {
    s_unexpected_callback.err(lgr_area_audio, "%s",
                              "plugin_processor_t.cpp, au_render_cb_plugin - AU callback requests samples at unexpected "
                              "time, no m_temp_buffer");
    return au::no_err;
  }
  // Copies no more channels than both the block and the mixer's buffer list hold.
  const int n = std::min(self->block_num_channels_, static_cast<int>(io_data->number_buffers));
  channel_remap_t* remap = self->mixer_remap_.acquire();
  const float* const* host = self->block_channels_;
  // Channels go in the mixer's order when a remap is installed, otherwise in host order.
  const float* const* ordered = remap != nullptr ? remap->remap_channels(host, n) : host;
  self->feed_mixer_input(ordered, n, static_cast<int>(frames), io_data);
  return au::no_err;
}
