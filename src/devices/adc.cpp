// Audio callbacks: starting and stopping them, and the IO cycle that runs them.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "devices/adm.h"
#include "devices/adm_context.h"
#include "devices/vec_utils.h"
#include "foundation/lgr.h"

namespace {

/// Control thread (and the IO thread only when a device breaks its promised limits): room for
/// `channels` x `capacity_frames` samples, the channel pointers set for `frames` per channel.
void lay_out(std::vector<float>& storage, std::vector<float*>& pointers, int channels, int frames, int capacity_frames) {
  // Storage is sized for the larger of frames and capacity_frames, but channels are packed at a
  // stride of frames, so later cycles with other frame counts can re-point into the same storage
  // without allocating. For example, 2 channels, 512 frames, 4096 capacity: 8192 floats, channel 1
  // at offset 512.
  storage.assign(static_cast<size_t>(channels) * static_cast<size_t>(std::max(frames, capacity_frames)), 0.0f);
  pointers.resize(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) pointers[static_cast<size_t>(c)] = storage.data() + static_cast<size_t>(c) * frames;
}

/// The device's IO thread: channel c at c x frames for this cycle's frame count. Within the room
/// laid out at start only the pointers move; anything beyond it lays out again (allocates), and
/// says so once.
void fit(std::vector<float>& storage, std::vector<float*>& pointers, int& laid_out_frames, int channels, int frames) {
  // The common case, the same shape as last cycle, returns before touching any pointer.
  if (channels == static_cast<int>(pointers.size()) && frames == laid_out_frames) return;
  const size_t needed = static_cast<size_t>(channels) * static_cast<size_t>(frames);
  // A new channel count, or more samples than the storage holds, forces a reallocation on the IO
  // thread; the lgr_once_t logs it only the first time. The new layout has no spare capacity
  // beyond this cycle.
  if (channels != static_cast<int>(pointers.size()) || needed > storage.size()) {
    static lgr_once_t s_grow_once;
    s_grow_once.err(lgr_area_audio, "adc_process_block - device exceeds the layout made at start: %d channels x %d frames",
                    channels, frames);
    lay_out(storage, pointers, channels, frames, frames);
  } else {
    // A smaller or larger frame count that still fits only moves the channel pointers to the new
    // stride.
    for (int c = 0; c < channels; ++c) pointers[static_cast<size_t>(c)] = storage.data() + static_cast<size_t>(c) * frames;
  }
  laid_out_frames = frames;
}

struct list_shape_t {
  int channels = 0;
  int frames = 0;
};

// Channels are summed over all buffers, but frames come from the first buffer alone, as its byte
// size over one interleaved float frame. For example, 2 channels and 4096 bytes give 512 frames. A
// null or empty list, a first buffer with no channels, or one shorter than a frame gives 0 frames.
list_shape_t shape_of(const hal::audio_buffer_list_t* list) {
  list_shape_t shape;
  if (list == nullptr || list->num_buffers == 0) return shape;
  for (uint32_t b = 0; b < list->num_buffers; ++b) shape.channels += static_cast<int>(list->buffers[b].num_channels);
  const hal::audio_buffer_t& first = list->buffers[0];
  const uint32_t frame_bytes = first.num_channels * sizeof(float);
  shape.frames = frame_bytes == 0 || first.data_byte_size < frame_bytes ? 0 : static_cast<int>(first.data_byte_size / frame_bytes);
  return shape;
}

audio_callback_time_t timing_from(const hal::time_stamp_t* stamp, double rate, hal::host_timebase_t timebase) {
  constexpr uint32_t both = hal::time_stamp_sample_time_valid | hal::time_stamp_host_time_valid;
  audio_callback_time_t t;
  // Without both a valid sample time and a valid host time the default-constructed timing is
  // returned.
  if (stamp == nullptr || (stamp->flags & both) != both) return t;
  t.sample_time = static_cast<uint64_t>(stamp->sample_time);
  // Rates that are whole multiples of 1000 are described per millisecond, others per second. For
  // example, 48000 gives round(48)·1000 = 48000, matching trunc, so 48 samples per 1 ms; 44100
  // gives 44000 ≠ 44100, so 44100 samples per 1 s. A rate of 0 takes the millisecond branch with 0
  // samples.
  if (std::round(rate / 1000.0) * 1000.0 == std::trunc(rate)) {
    t.span_ns = 1000000;
    t.samples_per_span = static_cast<uint32_t>(rate / 1000.0);
  } else {
    t.span_ns = 1000000000;
    t.samples_per_span = static_cast<uint32_t>(rate);
  }
  t.host_time = stamp->host_time;
  t.timebase_numer = timebase.numer;
  t.timebase_denom = timebase.denom;
  return t;
}

/// The device's IO thread: one cycle of one callback record.
hal::status_t adc_process_block(hal::object_id_t, const hal::time_stamp_t*, const hal::audio_buffer_list_t* input,
                                const hal::time_stamp_t* input_time, hal::audio_buffer_list_t* output,
                                const hal::time_stamp_t*, void* client) {
  // The client pointer is the record itself; if its owning shared pointer is gone, the cycle does
  // nothing and reports success.
  adc_cx_pt adc = static_cast<adc_cx_t*>(client)->self.lock();
  if (!adc) return hal::status_ok;
  const list_shape_t in = shape_of(input);
  const list_shape_t out = shape_of(output);
  fit(adc->input, adc->input_channels, adc->input_frames, in.channels, in.frames);
  fit(adc->output, adc->output_channels, adc->output_frames, out.channels, out.frames);
  int first = 0;
  for (uint32_t b = 0; input != nullptr && b < input->num_buffers; ++b) {
    const hal::audio_buffer_t& buf = input->buffers[b];
    // Input is split into the per-channel scratch before the stop check, so this part runs even on
    // a cycle that is about to be skipped.
    vec_utils::deinterleave(buf.data, adc->input_channels.data() + first, static_cast<int>(buf.num_channels), in.frames);
    first += static_cast<int>(buf.num_channels);
  }
  {
    std::lock_guard lock(adc->mutex);
    // Checking stop and setting in_callback under the same mutex wait_until_idle uses means that,
    // once that wait returns, no later cycle can enter process_block.
    if (adc->stop) return hal::status_ok;
    adc->in_callback = true;
  }
  {
    audio_callback_cx_t cx;
    cx.inputs = adc->input_channels.data();
    cx.outputs = adc->output_channels.data();
    cx.num_inputs = in.channels;
    cx.num_outputs = out.channels;
    // One frame count is given to the client; when input and output differ, the larger is used.
    cx.num_frames = std::max(in.frames, out.frames);
    cx.device = adc->device.lock();
    // The rate is the device's cached nominal rate; if the device record has expired, rate 0 and
    // an empty timebase go into timing_from.
    const double rate = cx.device ? ad_sample_rate(cx.device) : 0.0;
    const hal::host_timebase_t timebase = cx.device ? cx.device->hal->host_timebase() : hal::host_timebase_t{};
    cx.input_time = timing_from(input_time, rate, timebase);
    // Output timing is a copy of the input timing, not the output time stamp.
    cx.output_time = cx.input_time;
    adc->callback->process_block(&cx);
  }
  {
    std::lock_guard lock(adc->mutex);
    adc->in_callback = false;
  }
  // Notified after the flag is cleared, outside the lock, to wake a waiting wait_until_idle.
  adc->cv.notify_all();
  first = 0;
  // Output is written back only on cycles that reached the client; a cycle that returned early at
  // the stop check leaves the output buffers untouched.
  for (uint32_t b = 0; output != nullptr && b < output->num_buffers; ++b) {
    hal::audio_buffer_t& buf = output->buffers[b];
    vec_utils::interleave(adc->output_channels.data() + first, buf.data, static_cast<int>(buf.num_channels), out.frames);
    first += static_cast<int>(buf.num_channels);
  }
  return hal::status_ok;
}

// Must not run on this record's IO thread from inside process_block, since in_callback would stay
// true and the wait would never end.
void wait_until_idle(const adc_cx_pt& adc) {
  std::unique_lock lock(adc->mutex);
  adc->stop = true;
  adc->cv.wait(lock, [&] { return !adc->in_callback; });
}

void remove_record(const ad_cx_pt& ad, const adc_cx_pt& adc) {
  std::unique_lock lock(ad->callbacks_lock);
  ad->callbacks.remove(adc);
}

}  // namespace

namespace {

/// Control thread: the largest buffer the device may ever use, so that the IO cycle never has
/// to grow its scratch when the graph's quantum changes.
int largest_buffer_frames(const ad_cx_pt& ad, uint32_t current) {
  // The current size is the floor; the maximum of every reported range can raise it, and the
  // result is capped at 65536. For example, current 512 with a range up to 4096 gives 4096; a
  // failed range query leaves 512.
  double largest = current;
  std::vector<hal::value_range_t> ranges;
  if (ad->hal->buffer_frame_size_range(ad->id, ranges) == hal::status_ok) {
    for (const hal::value_range_t& r : ranges) largest = std::max(largest, r.maximum);
  }
  return static_cast<int>(std::min(largest, 65536.0));
}

}  // namespace

bool ad_start(const ad_cx_pt& ad, audio_callback_it* callback) {
  uint32_t frames = 0;
  // A failed size read falls back to 0 frames, so the scratch is laid out with capacity only and
  // the first cycle sets the stride.
  if (hal::status_t s = ad->hal->buffer_frame_size(ad->id, frames)) {
    lgr_err(lgr_area_audio, "ad_buffer_size, device: %s OSStatus: %d", ad_name(ad).c_str(), s);
    frames = 0;
  }
  const int capacity_frames = largest_buffer_frames(ad, frames);
  const int inputs = ad_num_input_channels(ad);
  const int outputs = ad_num_output_channels(ad);
  auto adc = std::make_shared<adc_cx_t>();
  // The weak self-reference lets the IO procedure, which receives only the raw address, take a
  // shared reference for each cycle.
  adc->self = adc;
  adc->callback = callback;
  adc->device = ad;
  lay_out(adc->input, adc->input_channels, inputs, static_cast<int>(frames), capacity_frames);
  lay_out(adc->output, adc->output_channels, outputs, static_cast<int>(frames), capacity_frames);
  adc->input_frames = adc->output_frames = static_cast<int>(frames);
  if (hal::status_t s = ad->hal->create_io_proc(ad->id, adc_process_block, adc.get(), adc->proc_id)) {
    lgr_err(lgr_area_audio, "ad_start - cannot create AudioDeviceCreateIOProcID, OSStatus: %d", s);
    return false;
  }
  {
    std::unique_lock lock(ad->callbacks_lock);
    // The record is listed before the device is started, so ad_stop_sync can find it as soon as
    // the IO thread may be running.
    ad->callbacks.push_back(adc);
  }
  if (hal::status_t s = ad->hal->start(ad->id, adc->proc_id)) {
    lgr_err(lgr_area_audio, "ad_start - AudioDeviceStart, OSStatus: %d", s);
    // On a failed start the record is taken out of the list first, then the IO procedure is
    // stopped and destroyed, and wait_until_idle sets stop so no cycle still reaches the client.
    remove_record(ad, adc);
    ad->hal->stop(ad->id, adc->proc_id);
    ad->hal->destroy_io_proc(ad->id, adc->proc_id);
    wait_until_idle(adc);
    return false;
  }
  return true;
}

void ad_stop_sync(const ad_cx_pt& ad, audio_callback_it* callback) {
  adc_cx_pt adc;
  {
    // The record is found by callback pointer and removed under the list lock; only the first
    // match is stopped, and an unknown callback returns at once.
    std::unique_lock lock(ad->callbacks_lock);
    auto it = std::find_if(ad->callbacks.begin(), ad->callbacks.end(),
                           [&](const adc_cx_pt& c) { return c->callback == callback; });
    if (it == ad->callbacks.end()) return;
    adc = *it;
    ad->callbacks.erase(it);
  }
  ad->hal->stop(ad->id, adc->proc_id);
  ad->hal->destroy_io_proc(ad->id, adc->proc_id);
  // After this returns, no cycle of this record runs process_block, so the caller may free the
  // callback.
  wait_until_idle(adc);
}
