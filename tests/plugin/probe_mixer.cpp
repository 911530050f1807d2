/*
 * A fake spatial mixer that records which input channel lands in which mixer slot.
 * install_probe_mixer registers a factory, and every mixer it creates shares one probe_state_t
 * with the caller. Setting the input-scope stream format stores the channel count in that shared
 * state, and set_property also keeps the render callback and the maximum frame count. Each render
 * pre-fills one scratch region per input slot with -1 and pulls input through the stored callback.
 * It then copies each slot's first sample into the shared state and plays slots 0 and 1 as the
 * output.
 */
#include "probe_mixer.h"

#include <algorithm>
#include <cstring>

namespace {

class probe_mixer_t final : public au::unit_t {
 public:
  explicit probe_mixer_t(std::shared_ptr<probe_state_t> state) : state_(std::move(state)) {}
  au::status_t initialize() override {
    // Storage holds max_frames_ floats per input slot, with slot c starting at c * max_frames_. It
    // is at least one slot long even when no channel count has been set; for example, 4096 frames
    // and 12 channels give 49152 floats.
    storage_.assign(static_cast<size_t>(max_frames_) * std::max<uint32_t>(state_->input_channels, 1), 0.0f);
    return au::no_err;
  }
  au::status_t uninitialize() override { return au::no_err; }
  // Every property reports itself as a 4-byte read-only value and reads back as zeros, so any
  // query the processor makes succeeds.
  au::status_t get_property_info(uint32_t, uint32_t, uint32_t, uint32_t* size, bool* writable) override {
    if (size) *size = 4;
    if (writable) *writable = false;
    return au::no_err;
  }
  au::status_t get_property(uint32_t, uint32_t, uint32_t, void* data, uint32_t* size) override {
    std::memset(data, 0, *size);
    return au::no_err;
  }
  au::status_t set_property(uint32_t id, uint32_t scope, uint32_t, const void* data, uint32_t size) override {
    // Only an input-scope format at least as large as a stream description changes the slot count;
    // output-scope formats are ignored.
    if (id == au::property_stream_format && scope == au::scope_input && size >= sizeof(au::stream_description_t)) {
      au::stream_description_t d;
      std::memcpy(&d, data, sizeof d);
      state_->input_channels = d.channels_per_frame;
    }
    // The callback and the frame limit are copied as raw bytes; a payload that is too short leaves
    // the previous value in place.
    if (id == au::property_set_render_callback && size >= sizeof callback_) std::memcpy(&callback_, data, sizeof callback_);
    if (id == au::property_maximum_frames_per_slice && size >= 4) std::memcpy(&max_frames_, data, 4);
    return au::no_err;
  }
  au::status_t get_parameter(uint32_t, uint32_t, uint32_t, float* value) override {
    *value = 0;
    return au::no_err;
  }
  au::status_t set_parameter(uint32_t, uint32_t, uint32_t, float, uint32_t) override { return au::no_err; }
  au::status_t render(uint32_t* flags, const au::timestamp_t* ts, uint32_t, uint32_t frames,
                      au::buffer_list_t* io_data) override {
    au::buffer_list_t input;
    input.number_buffers = state_->input_channels;
    for (uint32_t c = 0; c < input.number_buffers; ++c) {
      // Each slot gets its own single-channel buffer of frames * 4 bytes, one float per frame,
      // pointing into the shared storage.
      input.buffers[c] = au::buffer_t{1, frames * 4u, storage_.data() + c * max_frames_};
      std::fill_n(storage_.data() + c * max_frames_, frames, -1.0f);  // what a callback that skips a slot leaves
    }
    // Without a stored callback every slot keeps its -1 fill, which can be told apart from a
    // silent slot reading 0.
    if (callback_.proc) callback_.proc(callback_.ref_con, flags, ts, 0, frames, &input);
    for (uint32_t c = 0; c < input.number_buffers; ++c) state_->first_sample[c] = storage_[c * max_frames_];
    // At most two output buffers are written, and never more than the output list holds.
    for (uint32_t b = 0; b < 2 && b < io_data->number_buffers; ++b) {
      std::memcpy(io_data->buffers[b].data, storage_.data() + b * max_frames_, frames * 4u);
    }
    return au::no_err;
  }

 private:
  std::shared_ptr<probe_state_t> state_;
  au::render_callback_t callback_{};
  uint32_t max_frames_ = 4096;
  std::vector<float> storage_;
};

}  // namespace

// The lambda captures the state by shared pointer, so every mixer instance created later and the
// test that called this function all see the same first_sample and input_channels.
std::shared_ptr<probe_state_t> install_probe_mixer() {
  auto state = std::make_shared<probe_state_t>();
  au::register_component(au::c_spatial_mixer_description, "probe mixer",
                         [state]() -> au::unit_t* { return new probe_mixer_t(state); });
  return state;
}
