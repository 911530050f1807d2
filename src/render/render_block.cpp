// The audio-thread side of the render core: the one render entry every front end calls and
// the mixer's input callback behind it. Nothing here allocates, blocks for long or logs more
// than once per process.
#include <algorithm>
#include <cstring>

#include "foundation/lgr.h"
#include "render/base_processor.h"

namespace {
lgr_once_t s_render_failure;
lgr_once_t s_unexpected_callback;
}  // namespace

au::status_t base_processor_t::render_block(const float* const* inputs, int channels, float* left, float* right,
                                            int frames) {
  if (frames <= 0) return au::no_err;
  // The callback reads the block only while the mixer renders it, on this thread.
  block_inputs_ = inputs;
  block_channels_ = channels;
  block_frames_ = frames;
  const au::status_t err = render_through_mixer(left, right, frames);
  block_inputs_ = nullptr;
  block_channels_ = 0;
  block_frames_ = 0;
  return err;
}

au::status_t base_processor_t::render_through_mixer(float* left, float* right, int frames) {
  if (cannot_render_ || mixer_ == nullptr) {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    return au::no_err;
  }
  au::timestamp_t timestamp;
  timestamp.sample_time = static_cast<double>(sample_time_);
  timestamp.flags = au::timestamp_sample_time_valid;
  au::buffer_list_t output;
  output.number_buffers = 2;
  const auto bytes = static_cast<uint32_t>(static_cast<size_t>(frames) * sizeof(float));
  output.buffers[0] = au::buffer_t{1, bytes, left};
  output.buffers[1] = au::buffer_t{1, bytes, right};
  uint32_t action_flags = 0;
  const au::status_t err = au::unit_render(mixer_, &action_flags, &timestamp, 0, static_cast<uint32_t>(frames), &output);
  if (err != au::no_err) {
    s_render_failure.err(lgr_area_audio, render_failure_format_, err);
  }
  const float* rendered[2] = {left, right};
  mtr::update_meters(*post_meter_, rendered, 2, 0, frames);
  new_meter_data_.store(true);
  sample_time_ += static_cast<uint64_t>(frames);
  return err;
}

au::status_t base_processor_t::render_callback(void* ref_con, uint32_t*, const au::timestamp_t*, uint32_t,
                                               uint32_t frames, au::buffer_list_t* io_data) {
  auto* self = static_cast<base_processor_t*>(ref_con);
  if (io_data == nullptr) return au::no_err;
  if (self->block_inputs_ == nullptr) {
    s_unexpected_callback.err(lgr_area_audio, "%s",
                              "base_processor_t::render_callback - the mixer asks for input outside render_block");
    return au::err_no_connection;
  }
  // Never more than the block holds.
  const int fed = std::min(static_cast<int>(frames), self->block_frames_);
  self->feed_mixer_input(self->block_inputs_, self->block_channels_, fed, io_data);
  return au::no_err;
}

void base_processor_t::feed_mixer_input(const float* const* channels, int count, int frames,
                                        au::buffer_list_t* io_data) {
  count = std::clamp(count, 0, c_max_metered_channels);
  // The snapshot stays alive until this thread has taken up a newer one.
  solo_mute_t* snapshot = solo_mute_snapshots_.acquire();

  // The pre meter shows muted channels as silent; solos do not affect it.
  for (int i = 0; i < count; ++i) {
    const bool muted = snapshot != nullptr && snapshot->is_muted(i);
    metered_[i] = muted ? nullptr : channels[i];
  }
  mtr::update_meters(*pre_meter_, metered_, count, 0, frames);

  const float* const* processed = snapshot != nullptr ? snapshot->process(channels, count, frames) : channels;

  const size_t wanted = static_cast<size_t>(frames) * sizeof(float);
  const uint32_t buffers = std::min<uint32_t>(io_data->number_buffers, static_cast<uint32_t>(count));
  for (uint32_t b = 0; b < buffers; ++b) {
    au::buffer_t& buffer = io_data->buffers[b];
    if (buffer.data == nullptr) continue;
    const size_t n = std::min<size_t>(wanted, buffer.data_byte_size);
    if (processed[b] != nullptr) {
      std::memcpy(buffer.data, processed[b], n);
    } else {
      std::memset(buffer.data, 0, n);
    }
  }
}
