// The engine's audio threads: each started device's IO cycle (process_block), the link's
// blocks (process_data_block), rendering through the mixer, the render and copy outputs.
// Nothing here allocates, takes a lock another thread holds for long, or logs per block.
// Every cycle is worked through in chunks of at most the engine's buffer size, so no
// scratch area is ever overrun by a device that runs longer cycles than asked for.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/lgr.h"
#include "render/meter.h"
#include "standalone/standalone_processor.h"

namespace {
// One file-level instance, shared by every render_block failure on any thread.
lgr_once_t s_render_failure;
}

void standalone_processor_t::process_block(audio_callback_cx_t* cx) {
  // The input device's state, the app state and cannot_render_ gate the whole cycle; when the gate
  // is closed, the outputs are left untouched.
  if (input_state_.load() != device_ready || app_state_.load() == app_shutting_down || cannot_render_) return;
  ad_cx_t* device = cx->device.get();
  if (device == nullptr) return;
  const bool has_input = io_input_.load() != nullptr;
  const bool has_render = io_render_.load() != nullptr;
  const bool has_copy = io_copy_.load() != nullptr;
  // A device may hold several roles, so these checks are independent. The input is pushed before
  // the same cycle's render or copy output pulls it.
  if (device == io_input_.load() && (has_render || has_copy)) {
    process_input_block(cx->inputs, cx->num_frames, cx->num_inputs);
  }
  const bool is_render = device == io_render_.load();
  if (is_render && has_input && render_state_.load() == device_ready) {
    populate_outputs_according_to_mapping(cx->outputs, cx->num_outputs, cx->num_frames);
  }
  if (device == io_copy_.load() && has_input && copy_state_.load() == device_ready) {
    copy_inputs_according_to_mapping(cx->outputs, cx->num_outputs, cx->num_frames, is_render);
  }
}

void standalone_processor_t::process_data_block(const kv_tavlin_driver_client_data_t& data) {
  // Announce the block first, then look at the gate: stop_playback closes the gate and waits
  // until no block is announced (see close_link_gate).
  link_blocks_in_flight_.fetch_add(1);
  if (link_gate_open_.load()) process_link_block(data);
  link_blocks_in_flight_.fetch_sub(1);
}

void standalone_processor_t::process_link_block(const kv_tavlin_driver_client_data_t& data) {
  ad_cx_t* input = io_input_.load();
  // A link block is used only while the link is the current input device; otherwise it is dropped.
  if (input == nullptr || input != io_link_.load()) return;
  if (input_state_.load() != device_ready || app_state_.load() == app_shutting_down || cannot_render_) return;
  if (io_render_.load() == nullptr && io_copy_.load() == nullptr) return;
  process_input_block(data.buffers, static_cast<int>(data.frames), static_cast<int>(data.channels));
}

void standalone_processor_t::process_input_block(const float* const* channels, int frames, int num_channels) {
  // The chunk size is re-read on every call and floored at 1, so a zero buffer size still lets the
  // loop advance.
  const int chunk = std::max(1, buffer_size_.load());
  for (int offset = 0; offset < frames; offset += chunk) {
    const int n = std::min(chunk, frames - offset);
    // Channel pointers advanced by the offset; input blocks have at most 16 + a few channels.
    const float* shifted[64];
    const int count = std::min(num_channels, 64);
    for (int c = 0; c < count; ++c) shifted[c] = channels[c] + offset;
    render_chunk(shifted, n, count);
  }
}

void standalone_processor_t::meter_silence(int frames) {
  // The output meter (2 channels) and the mixer-input meter (12 channels) both get zeros. The flag
  // then tells the meter reader that new values are there.
  mtr::update_meters(*post_meter_, silence_ptrs_.data(), 2, 0, frames);
  mtr::update_meters(*pre_meter_, silence_ptrs_.data(), c_mixer_inputs, 0, frames);
  new_meter_data_.store(true);
}

void standalone_processor_t::render_chunk(const float* const* channels, int frames, int num_channels) {
  const int16_t mode = input_mode_.load();
  const bool muted = input_mutes_[static_cast<size_t>(std::clamp<int16_t>(mode, 0, 2))].load();
  if (io_render_.load() == nullptr || render_state_.load() != device_ready || muted) {
    meter_silence(frames);
  } else {
    // The chunk goes into the input bridge in every mode. In the auxiliary modes the render device
    // pulls it from there, and mixer_input_callback also pulls the mixer's inputs from this
    // bridge.
    input_bridge_.push(channels, frames, num_channels);
    if (mode == 2) {
      const au::status_t err = render_block(mixer_outputs_[0], mixer_outputs_[1], frames);
      // On failure the error is logged, and whatever mixer_outputs_ hold is still pushed to the
      // render bridge.
      if (err != au::no_err) {
        s_render_failure.err(lgr_area_audio, "plugin_processor_t::processBlock, AudioUnitRender failed err: 0x%x",
                             static_cast<unsigned>(err));
      }
      const float* rendered[2] = {mixer_outputs_[0], mixer_outputs_[1]};
      render_bridge_.push(rendered, frames, 2);
    }
  }
  if (io_copy_.load() != nullptr && copy_state_.load() == device_ready) copy_bridge_.push(channels, frames, num_channels);
}

au::status_t standalone_processor_t::mixer_input_callback(void* ref_con, uint32_t*, const au::timestamp_t*, uint32_t,
                                                          uint32_t frames, au::buffer_list_t* io_data) {
  // ref_con carries the processor itself. The frame count is capped at buffer_size_, the size the
  // work buffers were made for.
  auto* self = static_cast<standalone_processor_t*>(ref_con);
  const int n = std::min(static_cast<int>(frames), self->buffer_size_.load());
  self->input_bridge_.pull(self->input_channel_ptrs_.data(), n, self->num_input_channels_, 0, 0);
  // feed_mixer_input meters (muted channels silent) and applies the solo/mute snapshot.
  self->feed_mixer_input(self->mixer_inputs_.data(), c_mixer_inputs, n, io_data);
  return au::no_err;
}

void standalone_processor_t::populate_outputs_according_to_mapping(float* const* outputs, int num_outputs, int frames) {
  for (int c = 0; c < num_outputs; ++c) std::fill_n(outputs[c], frames, 0.0f);
  const int16_t mode = input_mode_.load();
  const int chunk = std::max(1, buffer_size_.load());
  const int sources = std::min(num_outputs, static_cast<int>(render_sources_.size()));
  for (int offset = 0; offset < frames; offset += chunk) {
    const int n = std::min(chunk, frames - offset);
    if (mode == 2) {
      // Each chunk checks can_start_pulling. A muted main input, or a cushion not yet reached,
      // leaves the chunk silent and the bridge unpulled.
      if (!render_bridge_.can_start_pulling() || input_mutes_[2].load()) continue;
      render_bridge_.pull(rendered_ptrs_.data(), n, 2, 0, 0);
      for (int c = 0; c < sources; ++c) std::memcpy(outputs[c] + offset, render_sources_[static_cast<size_t>(c)], sizeof(float) * static_cast<size_t>(n));
      continue;
    }
    const size_t aux = mode == 0 ? 0 : 1;
    // Turns dB into a factor: for example, +6 dB gives about 1.995 and -20 dB gives 0.1.
    const float gain = static_cast<float>(std::pow(10.0, aux_input_gains_[aux].load() / 20.0));
    input_bridge_.pull(input_channel_ptrs_.data(), n, num_input_channels_, 0, 0);
    const float* metered[2] = {silence_.data(), silence_.data()};
    if (!input_mutes_[aux].load()) {
      for (size_t side = 0; side < 2; ++side) {
        // Mapping slots 12 and 13 hold auxiliary pair 0, and slots 14 and 15 hold pair 1; the gain
        // scales the pulled samples in place.
        const int source = input_mapping_[12 + 2 * aux + side];
        if (source < 0 || source >= num_input_channels_) continue;
        float* samples = input_channel_ptrs_[static_cast<size_t>(source)];
        for (int i = 0; i < n; ++i) samples[i] *= gain;
        metered[side] = samples;
        const int out = render_mapping_[side];
        if (out >= 0 && out < num_outputs) std::memcpy(outputs[out] + offset, samples, sizeof(float) * static_cast<size_t>(n));
      }
    }
    // On the auxiliary path the mixer-input meter is fed silence and only the output meter shows
    // the pair.
    mtr::update_meters(*post_meter_, metered, 2, 0, n);
    mtr::update_meters(*pre_meter_, silence_ptrs_.data(), c_mixer_inputs, 0, n);
    new_meter_data_.store(true);
  }
}

void standalone_processor_t::copy_inputs_according_to_mapping(float* const* outputs, int num_outputs, int frames,
                                                              bool also_render) {
  if (!also_render) {
    for (int c = 0; c < num_outputs; ++c) std::fill_n(outputs[c], frames, 0.0f);
  }
  // The pass-through mute applies only outside main mode. When it applies, the outputs keep what
  // they hold and the copy bridge is not pulled.
  if (input_mode_.load() != 2 && mute_pass_through_.load()) return;
  const int chunk = std::max(1, buffer_size_.load());
  for (int offset = 0; offset < frames; offset += chunk) {
    const int n = std::min(chunk, frames - offset);
    copy_bridge_.pull(copy_channel_ptrs_.data(), n, num_input_channels_, 0, 0);
    for (size_t k = 0; k < c_mixer_inputs; ++k) {
      const int out = copy_mapping_[k];
      const int in = input_mapping_[k];
      // The output bound is the smaller of the copy device's channels and this cycle's outputs.
      // Samples are added, so a render already in these outputs is kept underneath.
      if (out < 0 || out >= std::min(num_copy_channels_, num_outputs) || in < 0 || in >= num_input_channels_) continue;
      const float* src = copy_channel_ptrs_[static_cast<size_t>(in)];
      float* dst = outputs[out] + offset;
      for (int i = 0; i < n; ++i) dst[i] += src[i];
    }
  }
}
