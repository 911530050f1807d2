/*
 * A test double for the spatial mixer. install_fake_spatial_mixer registers a factory under the
 * mixer's description, and every instance shares one fake_mixer_state_t. Tests use that state to
 * set writability, reported values, injected failures and fail_render, and to read back recorded
 * calls and counters. Control calls lock the state's mutex, append a fake_call_t, look up an
 * injected failure by (op, id), then apply their effect. initialize copies max_frames and the
 * input channel count into per-instance buffers. From then on, render uses only those buffers and
 * fetch_add counters: it pulls input through the registered callback and mixes it to the output
 * with gain.
 */
#include "component/testing/fake_spatial_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "component/channel_layout.h"

namespace au::testing {

// Matching entries are copied out under the lock, so a test can inspect them while other threads
// keep recording.
std::vector<fake_call_t> fake_mixer_state_t::calls_named(const std::string& op, uint32_t id) {
  std::lock_guard lock(mutex);
  std::vector<fake_call_t> out;
  for (const auto& c : calls) {
    if (c.op == op && c.id == id) out.push_back(c);
  }
  return out;
}

void fake_mixer_state_t::clear_calls() {
  std::lock_guard lock(mutex);
  calls.clear();
}

namespace {

// Reads the first four bytes as a uint32_t; null or shorter data gives 0. memcpy avoids any
// alignment requirement on data.
uint32_t first_u32(const void* data, uint32_t size) {
  uint32_t v = 0;
  if (data != nullptr && size >= sizeof v) std::memcpy(&v, data, sizeof v);
  return v;
}

class fake_spatial_mixer_t final : public unit_t {
 public:
  // Creation and disposal are both counted under the lock, so tests can compare instances_created
  // with instances_disposed.
  explicit fake_spatial_mixer_t(std::shared_ptr<fake_mixer_state_t> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->instances_created;
  }
  ~fake_spatial_mixer_t() override {
    std::lock_guard lock(state_->mutex);
    ++state_->instances_disposed;
  }

  // record() looks failures up with id 0, so failures for these two calls must be injected as (op,
  // 0).
  status_t initialize() override { return record({"initialize"}); }
  status_t uninitialize() override { return record({"uninitialize"}); }

  status_t get_property_info(uint32_t id, uint32_t scope, uint32_t element, uint32_t* size,
                             bool* writable) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({"get_property_info", id, scope, element});
    if (auto f = failure("get_property_info", id)) return f;
    // Every property reports a 4-byte size, whatever its id.
    if (size) *size = sizeof(uint32_t);
    if (writable) {
      *writable = true;
      // Only these two ids can report as not writable; every other id reports writable.
      if (id == property_spatial_mixer_enable_head_tracking) *writable = state_->head_tracking_writable;
      if (id == property_spatial_mixer_personalized_hrtf_mode) *writable = state_->hrtf_writable;
    }
    return no_err;
  }

  status_t get_property(uint32_t id, uint32_t scope, uint32_t element, void* data, uint32_t* size) override {
    std::lock_guard lock(state_->mutex);
    uint32_t value = 0;
    if (id == property_spatial_mixer_enable_head_tracking) value = state_->reported_head_tracking;
    if (id == property_spatial_mixer_personalized_hrtf_mode) value = state_->reported_hrtf_mode;
    if (id == property_maximum_frames_per_slice) value = state_->max_frames;
    // The call is recorded with the value it would return and the caller's buffer size, before
    // failure injection, so a failed get still appears in calls.
    state_->calls.push_back({"get_property", id, scope, element, value, 0, *size});
    if (auto f = failure("get_property", id)) return f;
    // A buffer smaller than four bytes is refused, and *size is left unchanged.
    if (*size < sizeof value) return err_invalid_property_value;
    std::memcpy(data, &value, sizeof value);
    *size = sizeof value;
    return no_err;
  }

  status_t set_property(uint32_t id, uint32_t scope, uint32_t element, const void* data, uint32_t size) override {
    std::lock_guard lock(state_->mutex);
    // For properties that are not scalars, such as a stream format, the recorded value is only
    // their first four bytes.
    const uint32_t value = first_u32(data, size);
    state_->calls.push_back({"set_property", id, scope, element, value, 0, size});
    if (auto f = failure("set_property", id)) return f;
    return apply_property(id, scope, data, size, value);
  }

  status_t get_parameter(uint32_t id, uint32_t scope, uint32_t element, float* value) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({"get_parameter", id, scope, element, 0, state_->gain_db.load()});
    if (auto f = failure("get_parameter", id)) return f;
    *value = state_->gain_db;
    return no_err;
  }

  status_t set_parameter(uint32_t id, uint32_t scope, uint32_t element, float value, uint32_t) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({"set_parameter", id, scope, element, 0, value});
    if (auto f = failure("set_parameter", id)) return f;
    state_->gain_db = value;
    return no_err;
  }

  /// Audio thread: records nothing (so it allocates nothing), only counts.
  status_t render(uint32_t* action_flags, const timestamp_t* timestamp, uint32_t, uint32_t frames,
                  buffer_list_t* io_data) override {
    // This check comes before the frame limit and the counters, so failed renders leave
    // render_calls and rendered_frames unchanged.
    if (state_->fail_render) return err_no_connection;
    // max_frames_ is the value captured at initialize. Before initialize it is 0, so any nonzero
    // frame count fails.
    if (frames > max_frames_) return err_too_many_frames_to_process;
    state_->render_calls.fetch_add(1);
    input_.number_buffers = input_channels_;
    for (uint32_t c = 0; c < input_channels_; ++c) {
      // Each channel gets its own max_frames_-sized slice of the storage. With 512 max frames,
      // channel 3 starts at float 1536, and its byte size is frames × 4 for 32-bit floats.
      input_.buffers[c] = buffer_t{1, frames * 4u, input_storage_.data() + c * max_frames_};
    }
    if (callback_.proc != nullptr) {
      // The callback fills input_ on bus 0. An error from it is returned unchanged and nothing is
      // mixed.
      const status_t s = callback_.proc(callback_.ref_con, action_flags, timestamp, 0, frames, &input_);
      if (s != no_err) return s;
    }
    mix_to_output(frames, io_data);
    state_->rendered_frames.fetch_add(frames);
    return no_err;
  }

 private:
  status_t record(fake_call_t call) {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(call);
    if (auto f = failure(call.op, 0)) return f;
    // Buffers are allocated only when initialize succeeds, after the failure lookup.
    if (call.op == "initialize") prepare_buffers();
    return no_err;
  }

  status_t failure(const std::string& op, uint32_t id) const {
    // A missing key gives no_err (0), so callers can write `if (auto f = failure(...)) return f;`.
    auto it = state_->failures.find({op, id});
    return it == state_->failures.end() ? no_err : it->second;
  }

  status_t apply_property(uint32_t id, uint32_t scope, const void* data, uint32_t size, uint32_t value) {
    switch (id) {
      case property_spatial_mixer_enable_head_tracking:
        if (!state_->head_tracking_writable) return err_property_not_writable;
        state_->reported_head_tracking = value;
        return no_err;
      case property_spatial_mixer_personalized_hrtf_mode:
        if (!state_->hrtf_writable) return err_property_not_writable;
        state_->reported_hrtf_mode = value;
        return no_err;
      case property_present_preset:
        state_->preset = value;
        state_->gain_db = 0;  // loading a preset resets the parameters
        return no_err;
      case property_maximum_frames_per_slice:
        state_->max_frames = value;
        return no_err;
      case property_stream_format:
        // Only an input-scope value at least as large as stream_description_t updates
        // input_channels; anything else is accepted without effect.
        if (scope == scope_input && size >= sizeof(stream_description_t)) {
          stream_description_t d;
          std::memcpy(&d, data, sizeof d);
          state_->input_channels = d.channels_per_frame;
        }
        return no_err;
      case property_audio_channel_layout:
        if (scope == scope_input) state_->input_layout_tag = value;
        return no_err;
      case property_set_render_callback:
        // A value too small to be a render_callback_t leaves the shared callback as it was, but
        // callback_ is still refreshed from it.
        if (size >= sizeof(render_callback_t)) std::memcpy(&state_->callback, data, sizeof(render_callback_t));
        callback_ = state_->callback;
        return no_err;
      default:
        // Unknown ids succeed and change nothing.
        return no_err;
    }
  }

  // Runs inside initialize (control thread): everything render needs is allocated here.
  void prepare_buffers() {
    max_frames_ = state_->max_frames;
    // The count is clamped to buffer_list_t's capacity of 32, so render never writes past
    // input_.buffers.
    input_channels_ = std::min<uint32_t>(state_->input_channels, buffer_list_t::capacity);
    // Storage holds at least one channel. For example, 512 frames and 12 channels give 6144
    // floats.
    input_storage_.assign(static_cast<size_t>(max_frames_) * std::max<uint32_t>(input_channels_, 1), 0.0f);
  }

  void mix_to_output(uint32_t frames, buffer_list_t* io_data) {
    // Converts dB to a linear factor: -6 dB gives about 0.501, and 0 dB gives 1.
    const float gain = std::pow(10.0f, state_->gain_db / 20.0f);
    // Only the first two output buffers are written; null or further buffers are left untouched.
    for (uint32_t b = 0; b < io_data->number_buffers && b < 2; ++b) {
      auto* out = static_cast<float*>(io_data->buffers[b].data);
      if (out == nullptr) continue;
      for (uint32_t n = 0; n < frames; ++n) {
        float sum = 0;
        for (uint32_t c = 0; c < input_.number_buffers; ++c) {
          const auto* in = static_cast<const float*>(input_.buffers[c].data);
          if (in != nullptr) sum += in[n];
        }
        // Every input channel is summed at equal weight. At 0 dB, inputs of 0.25 and 0.5 give
        // 0.75.
        out[n] = sum * gain;
      }
    }
  }

  std::shared_ptr<fake_mixer_state_t> state_;
  render_callback_t callback_{};
  uint32_t max_frames_ = 0;
  uint32_t input_channels_ = 0;
  std::vector<float> input_storage_;
  buffer_list_t input_{};
};

}  // namespace

// The lambda captures the shared state, so the state outlives every instance it creates and the
// caller's own handle.
std::shared_ptr<fake_mixer_state_t> install_fake_spatial_mixer() {
  auto state = std::make_shared<fake_mixer_state_t>();
  register_component(c_spatial_mixer_description, "fake spatial mixer",
                     [state]() -> unit_t* { return new fake_spatial_mixer_t(state); });
  return state;
}

// The entry stays in the registry with a null factory, so component_find_next no longer returns
// it.
void uninstall_spatial_mixer() { unregister_component(c_spatial_mixer_description); }

}  // namespace au::testing
