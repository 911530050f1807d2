// The engine's audio side. Every cycle is worked through in chunks of at most the engine's
// buffer size, so no work buffer is ever overrun by a device that runs longer cycles than
// asked for.
#include "standalone/engine_router.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Passed to override_buffer_size of the render and copy bridges in the constructor; the input
// bridge is not given this override.
constexpr uint32_t c_bridge_override_frames = 8192;
}  // namespace

// Every mapping slot starts at -1, so nothing is routed until reset_mapping or restore_mapping
// fills a role. Every silence pointer and every mixer input starts at the shared zero buffer, so
// meter and render_stereo read silence before the first chunk is pointed.
engine_router_t::engine_router_t(const roles_t& roles, render_it& render) : roles_(roles), render_(render) {
  render_bridge_.override_buffer_size(c_bridge_override_frames);
  copy_bridge_.override_buffer_size(c_bridge_override_frames);
  input_mapping_.fill(-1);
  copy_mapping_.fill(-1);
  render_mapping_.fill(-1);
  silence_ptrs_.fill(silence_.data());
  chunk_inputs_.fill(silence_.data());
}

// ---- control ----

void engine_router_t::set_input_block(int device_frames) {
  // Every bridge fed from the input side takes the input's block as its source shape. The input
  // and copy bridges carry all input channels, and the render bridge carries the two rendered
  // channels. The render and copy sinks are set by set_render_block and set_copy_block.
  const int channels = role(device_type_input).channels;
  input_bridge_.update_source({channels, device_frames});
  input_bridge_.update_sink({channels, 1});
  render_bridge_.update_source({2, device_frames});
  copy_bridge_.update_source({channels, device_frames});
}

// Only the sink is set here. The render bridge's source (stereo at the input block) comes from
// set_input_block, so both calls are needed before the bridge is complete.
void engine_router_t::set_render_block(int device_frames) {
  render_bridge_.update_sink({role(device_type_render).channels, device_frames});
}

// With the flag cleared, populate_render_outputs waits for can_start_pulling again before its next
// pull. The new render device therefore starts from the full cushion rather than from whatever the
// ring still holds.
void engine_router_t::restart_render_pull() { render_flowing_ = false; }

void engine_router_t::set_copy_block(int device_frames) {
  copy_bridge_.update_sink({role(device_type_copy_input).channels, device_frames});
}

void engine_router_t::size_work_buffers(int frames) {
  render_flowing_ = false;
  // Every chunk loop steps by chunk_frames_, and silence_ is read for a whole chunk. The clamp
  // keeps a chunk within silence_'s 4096 samples and above zero, so the loops always advance. For
  // example, 8192 gives 4096-frame chunks and 0 gives 1.
  chunk_frames_ = std::clamp(frames, 1, c_silence_frames);
  const size_t size = static_cast<size_t>(chunk_frames_);
  const size_t inputs = static_cast<size_t>(role(device_type_input).channels);
  // Planar layout: channel c occupies samples [c * size, (c + 1) * size). The copy storage has the
  // same shape because the copy bridge carries the input's channels.
  input_storage_.assign(size * inputs, 0.0f);
  copy_storage_.assign(size * inputs, 0.0f);
  input_channel_ptrs_.resize(inputs);
  copy_channel_ptrs_.resize(inputs);
  mixer_output_storage_.assign(2 * size, 0.0f);
  rendered_storage_.assign(2 * size, 0.0f);
  // Left then right, each one chunk long, in a single allocation.
  mixer_outputs_ = {mixer_output_storage_.data(), mixer_output_storage_.data() + size};
  rendered_ptrs_ = {rendered_storage_.data(), rendered_storage_.data() + size};
  const role_t& render = role(device_type_render);
  // One source pointer per render-device channel, or none when no render device is chosen. With
  // none, populate_render_outputs copies nothing in main mode.
  render_sources_.resize(render.device ? static_cast<size_t>(render.channels) : 0);
  point_input_channels();
  point_render_channels();
}

void engine_router_t::point_input_channels() {
  const size_t frames = static_cast<size_t>(chunk_frames_);
  // Only channels that have both a pointer slot and room in the storage are pointed. For example,
  // if the role now reports 8 channels but the buffers were sized for 6, only 6 are pointed.
  const size_t channels = std::min({static_cast<size_t>(role(device_type_input).channels), input_channel_ptrs_.size(),
                                    input_storage_.size() / frames});
  for (size_t c = 0; c < channels; ++c) {
    input_channel_ptrs_[c] = input_storage_.data() + c * frames;
    copy_channel_ptrs_[c] = copy_storage_.data() + c * frames;
  }
}

void engine_router_t::point_render_channels() {
  // Every render channel first reads silence. Then each side of the rendered pair replaces the
  // channel its mapping names, if that channel is in range. With mapping {2, 3} on 4 channels,
  // channels 0 and 1 stay silent. If both sides name one channel, the right side, written last,
  // wins.
  std::fill(render_sources_.begin(), render_sources_.end(), silence_.data());
  if (!role(device_type_render).device || rendered_storage_.empty()) return;
  for (size_t side = 0; side < 2; ++side) {
    const int channel = render_mapping_[side];
    if (channel >= 0 && static_cast<size_t>(channel) < render_sources_.size()) {
      render_sources_[static_cast<size_t>(channel)] = rendered_ptrs_[side];
    }
  }
}

std::span<int16_t> engine_router_t::mapping_span(e_device_type type) {
  switch (type) {
    case device_type_input: return input_mapping_;
    case device_type_copy_input: return copy_mapping_;
    // Any type other than input or copy gets the render mapping.
    default: return render_mapping_;
  }
}

std::span<const int16_t> engine_router_t::mapping_span(e_device_type type) const {
  // Reuses the non-const overload; the span it returns is made const, so nothing is written
  // through it.
  return const_cast<engine_router_t*>(this)->mapping_span(type);
}

// Only the render side keeps pointers that follow its mapping; the mixer's inputs are picked
// from the mapping for each chunk.
void engine_router_t::mapping_changed(e_device_type type) {
  if (type == device_type_render) point_render_channels();
}

void engine_router_t::reset_mapping(e_device_type type) {
  const std::span<int16_t> mapping = mapping_span(type);
  const int channels = role(type).channels;
  // Slot k gets channel k while k is below the device's channel count, otherwise -1. For example,
  // the 16-slot input mapping with 10 channels gives 0..9 and then six -1; the render mapping with
  // 1 channel gives {0, -1}.
  for (size_t k = 0; k < mapping.size(); ++k) mapping[k] = static_cast<int>(k) < channels ? static_cast<int16_t>(k) : int16_t{-1};
  mapping_changed(type);
}

bool engine_router_t::set_mapping(e_device_type type, uint16_t slot, int16_t channel) {
  const std::span<int16_t> mapping = mapping_span(type);
  if (slot >= mapping.size()) return false;
  // A channel is held by at most one slot: any slot already holding it is cleared first. The
  // channel is not checked against the device's count; the audio paths skip an out-of-range
  // channel.
  std::replace(mapping.begin(), mapping.end(), channel, int16_t{-1});
  mapping[slot] = channel;
  mapping_changed(type);
  return true;
}

void engine_router_t::restore_mapping(e_device_type type, const std::vector<int16_t>& restored) {
  const std::span<int16_t> mapping = mapping_span(type);
  const int channels = role(type).channels;
  // Entries missing from `restored` and entries outside 0..channels-1 become -1, and extra entries
  // beyond the slot count are ignored. For example, {3, 7, 1} restored into the 2-slot render
  // mapping on 4 channels gives {3, -1}.
  for (size_t i = 0; i < mapping.size(); ++i) {
    const int16_t channel = i < restored.size() ? restored[i] : int16_t{-1};
    mapping[i] = channel >= 0 && channel < channels ? channel : int16_t{-1};
  }
  mapping_changed(type);
}

std::vector<int16_t> engine_router_t::mapping_of(e_device_type type) const {
  const std::span<const int16_t> mapping = mapping_span(type);
  // Returned as a copy, so the caller keeps the values through later changes to the mapping.
  return {mapping.begin(), mapping.end()};
}

// Points into the router's own array; its length is the role's slot count (16, 12 or 2).
const int16_t* engine_router_t::mapping_data(e_device_type type) const { return mapping_span(type).data(); }

// ---- audio ----

void engine_router_t::process_block(audio_callback_cx_t* cx) {
  const role_t& input = role(device_type_input);
  const role_t& render = role(device_type_render);
  const role_t& copy = role(device_type_copy_input);
  // One device may hold several roles, so the three checks below are independent. They run in the
  // order input, render, copy, so a device that is both input and output pushes this cycle's block
  // into the bridges before its outputs pull from them.
  if (input.state.load() != device_ready || !render_.can_render()) return;
  ad_cx_t* device = cx->device.get();
  if (device == nullptr) return;
  const bool has_input = input.io.load() != nullptr;
  const bool has_render = render.io.load() != nullptr;
  const bool has_copy = copy.io.load() != nullptr;
  // The input block is worked only when something consumes it: a render or a copy device.
  if (device == input.io.load() && (has_render || has_copy)) process_input_block(cx->inputs, cx->num_frames, cx->num_inputs);
  const bool is_render = device == render.io.load();
  if (is_render && has_input && render.state.load() == device_ready) populate_render_outputs(cx->outputs, cx->num_outputs, cx->num_frames);
  if (device == copy.io.load() && has_input && copy.state.load() == device_ready) {
    // is_render tells the copy path that the render path already wrote these outputs. The copy
    // then adds to them instead of zeroing them.
    copy_to_outputs(cx->outputs, cx->num_outputs, cx->num_frames, is_render);
  }
}

void engine_router_t::process_input_block(const float* const* channels, int frames, int num_channels) {
  // For example, a 1000-frame device block with chunk_frames_ 512 is rendered as a 512-frame chunk
  // and then a 488-frame chunk.
  for (int offset = 0; offset < frames; offset += chunk_frames_) {
    const int n = std::min(chunk_frames_, frames - offset);
    // Channel pointers advanced by the offset; input blocks have at most 16 + a few channels.
    const float* shifted[64];
    const int count = std::min(num_channels, 64);
    for (int c = 0; c < count; ++c) shifted[c] = channels[c] + offset;
    render_chunk(shifted, n, count);
  }
}

void engine_router_t::meter_silence(int frames) {
  // Both the output and the mixer-input meters see zeros. frames never exceeds chunk_frames_ (at
  // most 4096), so it stays within silence_.
  render_.meter(silence_ptrs_.data(), silence_ptrs_.data(), frames);
}

void engine_router_t::render_chunk(const float* const* channels, int frames, int num_channels) {
  const int16_t mode = controls.input_mode.load();
  // The mode is clamped only to pick a mute, so a mode of 5 reads the main mute. Every mode other
  // than 2 still takes the auxiliary branch below.
  const bool muted = controls.input_mutes[static_cast<size_t>(std::clamp<int16_t>(mode, 0, 2))].load();
  const role_t& render = role(device_type_render);
  // Without a ready render device, or when the current input is muted, nothing goes toward the
  // render device, but the meters still advance with silence. The copy push at the end runs either
  // way.
  if (render.io.load() == nullptr || render.state.load() != device_ready || muted) {
    meter_silence(frames);
  } else if (mode != 2) {
    // The auxiliary inputs go to the render device unrendered: across the two clocks.
    input_bridge_.push(channels, frames, num_channels);
  } else {
    // The mixer renders this chunk now, on this thread: its inputs are the chunk itself, with no
    // cushion in between. Only the rendered stereo crosses to the render device's clock.
    point_mixer_at(channels, num_channels);
    // mixer_outputs_ hold chunk_frames_ samples per side, and frames never exceeds that. The EQ
    // works in place on the mixer's output before the pair is pushed.
    render_.render_stereo(chunk_inputs_.data(), mixer_outputs_[0], mixer_outputs_[1], frames);
    headphone_eq.process(mixer_outputs_[0], mixer_outputs_[1], frames);
    const float* rendered[2] = {mixer_outputs_[0], mixer_outputs_[1]};
    render_bridge_.push(rendered, frames, 2);
  }
  const role_t& copy = role(device_type_copy_input);
  // The copy bridge gets the unrendered chunk in every mode and whatever the input mutes;
  // mute_pass_through is applied only where the copy device pulls.
  if (copy.io.load() != nullptr && copy.state.load() == device_ready) copy_bridge_.push(channels, frames, num_channels);
}

void engine_router_t::point_mixer_at(const float* const* channels, int num_channels) {
  // Only the first 12 of the 16 input-mapping slots feed the mixer. Slots 12..15 are the two
  // auxiliary pairs read by populate_render_outputs.
  for (size_t k = 0; k < c_mixer_inputs; ++k) {
    const int source = input_mapping_[k];
    chunk_inputs_[k] = source >= 0 && source < num_channels ? channels[source] : silence_.data();
  }
}

void engine_router_t::populate_render_outputs(float* const* outputs, int num_outputs, int frames) {
  // Zeroing first means every output channel left unwritten, and every chunk skipped below, plays
  // silence.
  for (int c = 0; c < num_outputs; ++c) std::fill_n(outputs[c], frames, 0.0f);
  const int16_t mode = controls.input_mode.load();
  const int input_channels = role(device_type_input).channels;
  const int sources = std::min(num_outputs, static_cast<int>(render_sources_.size()));
  for (int offset = 0; offset < frames; offset += chunk_frames_) {
    const int n = std::min(chunk_frames_, frames - offset);
    if (mode == 2) {
      // A muted main input, or a ring not yet back at its cushion, leaves the chunk silent without
      // pulling the bridge.
      if (controls.input_mutes[2].load()) continue;
      // The cushion is waited for at the start and after the ring ran dry, not before every
      // block: one late input block then costs a little of the cushion instead of a block of
      // silence (the bridge takes the cushion back slowly, without a click).
      if (!render_flowing_ && !render_bridge_.can_start_pulling()) continue;
      // The flag stays true only while each pull returns a full chunk. A short pull means the ring
      // ran dry, and the next chunk waits for the cushion again.
      render_flowing_ = render_bridge_.pull(rendered_ptrs_.data(), n, 2, 0, 0) == n;
      for (int c = 0; c < sources; ++c) {
        std::memcpy(outputs[c] + offset, render_sources_[static_cast<size_t>(c)], sizeof(float) * static_cast<size_t>(n));
      }
      continue;
    }
    // Mode 0 reads auxiliary pair 0; every other mode except 2 reads pair 1. The gain turns dB
    // into a factor 10^(dB/20): for example, -6 dB gives about 0.501 and 0 dB gives 1.
    const size_t aux = mode == 0 ? 0 : 1;
    const float gain = static_cast<float>(std::pow(10.0, controls.aux_gains_db[aux].load() / 20.0));
    // The input bridge is pulled even when this auxiliary input is muted, so its ring drains at
    // the render device's pace either way.
    input_bridge_.pull(input_channel_ptrs_.data(), n, input_channels, 0, 0);
    const float* metered[2] = {silence_.data(), silence_.data()};
    if (!controls.input_mutes[aux].load()) {
      for (size_t side = 0; side < 2; ++side) {
        // Pair 0 uses mapping slots 12 and 13, and pair 1 uses slots 14 and 15. The gain is
        // applied in place in the pulled work buffer, and that buffer is then metered and copied
        // out.
        const int source = input_mapping_[12 + 2 * aux + side];
        if (source < 0 || source >= input_channels) continue;
        float* samples = input_channel_ptrs_[static_cast<size_t>(source)];
        for (int i = 0; i < n; ++i) samples[i] *= gain;
        metered[side] = samples;
        const int out = render_mapping_[side];
        if (out >= 0 && out < num_outputs) std::memcpy(outputs[out] + offset, samples, sizeof(float) * static_cast<size_t>(n));
      }
    }
    // On the auxiliary path the output meter shows the pair and the mixer-input meter shows
    // silence.
    render_.meter(metered, silence_ptrs_.data(), n);
  }
}

void engine_router_t::copy_to_outputs(float* const* outputs, int num_outputs, int frames, bool also_render) {
  if (!also_render) {
    for (int c = 0; c < num_outputs; ++c) std::fill_n(outputs[c], frames, 0.0f);
  }
  // The pass-through mute applies only in the auxiliary modes. When it applies, the outputs are
  // left as they are (zeroed or holding the render) and the copy bridge is not pulled.
  if (controls.input_mode.load() != 2 && controls.mute_pass_through.load()) return;
  const int input_channels = role(device_type_input).channels;
  const int copy_channels = std::min(role(device_type_copy_input).channels, num_outputs);
  for (int offset = 0; offset < frames; offset += chunk_frames_) {
    const int n = std::min(chunk_frames_, frames - offset);
    copy_bridge_.pull(copy_channel_ptrs_.data(), n, input_channels, 0, 0);
    // Slot k routes mixer slot k's input channel to copy output copy_mapping_[k], and the samples
    // are added, so two slots sent to one output sum. For example, input_mapping_[3] = 5 with
    // copy_mapping_[3] = 1 adds input channel 5 into output 1.
    for (size_t k = 0; k < c_mixer_inputs; ++k) {
      const int out = copy_mapping_[k];
      const int in = input_mapping_[k];
      if (out < 0 || out >= copy_channels || in < 0 || in >= input_channels) continue;
      const float* src = copy_channel_ptrs_[static_cast<size_t>(in)];
      float* dst = outputs[out] + offset;
      for (int i = 0; i < n; ++i) dst[i] += src[i];
    }
  }
}
