// IO procedures on PipeWire: one pw_stream per direction of a started device. A device with
// both directions gets one IO call per graph cycle: its capture stream's cycle calls the
// procedure with the input it received and a buffer of the playback stream to fill.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-types.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "devices/backends/pipewire/pw_channels.h"
#include "devices/backends/pipewire/pw_context.h"
#include "devices/backends/pipewire/pw_hal_impl.h"
#include "foundation/clock.h"
#include "foundation/lgr.h"

namespace hal {


namespace {

/// PipeWire's data thread: says once when the graph's rate differs from the stream's, because
/// PipeWire then resamples and the device does not really run at the rate it was asked for.
void note_resampling(const pw_io_stream_t& io) {
  pw_time time{};
  if (pw_stream_get_time_n(io.stream, &time, sizeof time) < 0 || time.rate.num != 1 || time.rate.denom == 0) return;
  if (time.rate.denom == io.rate) return;
  static lgr_once_t s_resampling_once;
  s_resampling_once.err(lgr_area_audio, "pw_hal_t - graph runs at %u Hz, a stream of device %u at %u Hz: resampled",
                        time.rate.denom, io.device, io.rate);
}

/// PipeWire's data thread: the input of this cycle, read in place from a capture buffer.
uint32_t map_input(const pw_io_stream_t& io, spa_data& d, audio_buffer_t& buffer) {
  const uint32_t stride = io.channels * sizeof(float);
  const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
  const uint32_t frames = std::min(d.chunk->size, d.maxsize - offset) / stride;
  buffer = {io.channels, frames * stride, reinterpret_cast<float*>(static_cast<uint8_t*>(d.data) + offset)};
  return frames;
}

/// PipeWire's data thread: a playback buffer of `frames` zeroed frames (fewer if it is smaller).
uint32_t map_output(const pw_io_stream_t& io, spa_data& d, uint32_t frames, audio_buffer_t& buffer) {
  const uint32_t stride = io.channels * sizeof(float);
  frames = std::min(frames, d.maxsize / stride);
  buffer = {io.channels, frames * stride, static_cast<float*>(d.data)};
  std::memset(d.data, 0, buffer.data_byte_size);
  return frames;
}

void finish_output(const pw_io_stream_t& io, spa_data& d, uint32_t frames) {
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<int32_t>(io.channels * sizeof(float));
  d.chunk->size = frames * io.channels * static_cast<uint32_t>(sizeof(float));
}

bool usable(const pw_buffer* b, uint32_t channels) {
  return b != nullptr && b->buffer->n_datas > 0 && b->buffer->datas[0].data != nullptr && channels != 0;
}

/// PipeWire's data thread: one graph cycle of a started device; calls the IO procedure once,
/// with the capture stream's input and, for a device with both directions, the partner
/// playback stream's output of the same cycle.
void run_cycle(pw_io_stream_t& io, pw_buffer* own) {
  audio_buffer_t in_buffer{}, out_buffer{};
  audio_buffer_list_t input{0, nullptr}, output{0, nullptr};
  pw_io_stream_t* playback = io.capture ? io.partner : &io;
  pw_buffer* out = io.capture ? nullptr : own;
  uint32_t frames = 0;
  if (io.capture) {
    frames = map_input(io, own->buffer->datas[0], in_buffer);
    input = {1, &in_buffer};
    if (playback != nullptr && playback->active.load()) out = pw_stream_dequeue_buffer(playback->stream);
  } else {
    frames = own->buffer->datas[0].maxsize / (io.channels * sizeof(float));
    if (own->requested != 0) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(own->requested));
  }
  bool own_output = false;
  if (usable(out, playback != nullptr ? playback->channels : 0)) {
    frames = map_output(*playback, out->buffer->datas[0], frames, out_buffer);
    output = {1, &out_buffer};
    own_output = true;
  } else if (playback != nullptr && !playback->spare.empty()) {
    frames = std::min<uint32_t>(frames, static_cast<uint32_t>(playback->spare.size() / playback->channels));
    std::fill_n(playback->spare.data(), size_t{frames} * playback->channels, 0.0f);
    out_buffer = {playback->channels, frames * playback->channels * static_cast<uint32_t>(sizeof(float)),
                  playback->spare.data()};
    output = {1, &out_buffer};
  }
  if (io.capture && output.num_buffers != 0) {
    in_buffer.data_byte_size = std::min(in_buffer.data_byte_size, frames * io.channels * static_cast<uint32_t>(sizeof(float)));
  }
  time_stamp_t now;
  now.sample_time = static_cast<double>(io.sample_time);
  now.host_time = shared::host_time_ns();
  now.flags = time_stamp_sample_time_valid | time_stamp_host_time_valid;
  io.proc(io.device, &now, &input, &now, &output, &now, io.client_data);
  io.sample_time += frames;
  if (own_output) finish_output(*playback, out->buffer->datas[0], frames);
  if (io.capture && out != nullptr) pw_stream_queue_buffer(playback->stream, out);
}

/// PipeWire's data thread: one cycle of one stream.
void on_process(void* data) {
  auto* io = static_cast<pw_io_stream_t*>(data);
  io->in_process.fetch_add(1);
  if (io->active.load() && !io->driven_by_partner) {
    note_resampling(*io);
    if (pw_buffer* b = pw_stream_dequeue_buffer(io->stream)) {
      if (usable(b, io->channels)) run_cycle(*io, b);
      pw_stream_queue_buffer(io->stream, b);
    }
  }
  io->in_process.fetch_sub(1);
}

/// PipeWire's loop thread: a stream that fails is reported once per failure, not per cycle.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  if (state != PW_STREAM_STATE_ERROR) return;
  auto* io = static_cast<pw_io_stream_t*>(data);
  lgr_err(lgr_area_audio, "pw_hal_t - %s stream of device %u failed: %s", io->capture ? "capture" : "playback",
          io->device, error != nullptr ? error : "");
}

const pw_stream_events c_stream_events = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.process = on_process;
  return events;
}();

}  // namespace

status_t pw_hal_impl_t::create_io_proc(object_id_t device, io_proc_t proc, void* client_data, io_proc_id_t& id) {
  if (proc == nullptr) return status_illegal_operation;
  std::lock_guard lock(mutex_);
  if (node_by_id(device) == nullptr) return status_bad_object;
  auto io = std::make_unique<pw_io_proc_t>();
  io->id = id = next_proc_id_++;
  io->device = device;
  io->proc = proc;
  io->client_data = client_data;
  procs_[id] = std::move(io);
  return status_ok;
}

status_t pw_hal_impl_t::destroy_io_proc(object_id_t, io_proc_id_t id) {
  std::unique_ptr<pw_io_proc_t> io;
  {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return status_illegal_operation;
    io = std::move(it->second);
    procs_.erase(it);
  }
  close_streams(*io);
  return status_ok;
}

// Loop locked. Opens a capture stream for a device with inputs and a playback stream for one with outputs.
status_t pw_hal_impl_t::open_streams(pw_io_proc_t& io) {
  std::string target;
  std::vector<std::string> positions;
  std::string media_class;
  uint32_t channels = 0;
  double rate = 0;
  uint32_t quantum = 0;
  uint32_t max_quantum = 0;
  {
    std::lock_guard lock(mutex_);
    pw_node_t* node = node_by_id(io.device);
    if (node == nullptr) return status_bad_object;
    target = node->name;
    positions = node->positions;
    media_class = node->media_class;
    channels = node->channels;
    rate = settings_.effective_rate();
    quantum = settings_.effective_quantum();
    max_quantum = std::max(quantum, settings_.max_quantum);
  }
  const bool inputs = media_class != "Audio/Sink";
  const bool outputs = media_class == "Audio/Sink" || media_class == "Audio/Duplex";
  for (int pass = 0; pass < 2; ++pass) {
    const bool capture = pass == 0;
    if ((capture && !inputs) || (!capture && !outputs)) continue;
    auto s = std::make_unique<pw_io_stream_t>();
    s->capture = capture;
    s->channels = channels;
    s->rate = static_cast<uint32_t>(rate);
    s->proc = io.proc;
    s->client_data = io.client_data;
    s->device = io.device;
    const std::string latency = std::to_string(quantum) + "/" + std::to_string(static_cast<int64_t>(rate));
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             capture ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE, "Production",
                                             PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
                                             PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    pw_properties_setf(props, PW_KEY_NODE_NAME, "tavlin.%s.%s", capture ? "capture" : "playback", target.c_str());
    // The session manager offers a duplex node to capture streams only as a sink with a monitor
    // (its output ports); without this it refuses the target and the stream stays unlinked.
    if (capture && outputs) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    if (!capture) pw_properties_set(props, PW_KEY_NODE_GROUP, c_link_node_group);
    s->stream = pw_stream_new(core_, capture ? "tavlin capture" : "tavlin playback", props);
    if (s->stream == nullptr) return status_not_running;
    pw_stream_add_listener(s->stream, &s->listener, &c_stream_events, s.get());
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<uint32_t>(rate);
    info.channels = std::min<uint32_t>(channels, SPA_AUDIO_MAX_CHANNELS);
    if (positions.size() == info.channels) {
      for (uint32_t c = 0; c < info.channels; ++c) info.position[c] = channel_from_short_name(positions[c]);
    } else {
      info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;  // channel c of the node is channel c here
    }
    uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(s->stream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
      pw_stream_destroy(s->stream);
      return status_not_running;
    }
    io.streams.push_back(std::move(s));
  }
  if (io.streams.size() == 2) {
    // Both directions: the capture stream's cycle drives the playback stream's buffers.
    io.streams[0]->partner = io.streams[1].get();
    io.streams[1]->driven_by_partner = true;
    io.streams[1]->spare.assign(size_t{max_quantum} * std::max<uint32_t>(channels, 1), 0.0f);
  }
  // The loop is locked, so no cycle runs before every stream is wired; from here on they may.
  for (auto& stream : io.streams) stream->active = true;
  return io.streams.empty() ? status_not_running : status_ok;
}

// Control thread: after it returns no process callback of these streams runs.
void pw_hal_impl_t::close_streams(pw_io_proc_t& io) {
  for (auto& s : io.streams) s->active = false;
  for (auto& s : io.streams) {
    while (s->in_process.load() != 0) std::this_thread::yield();
  }
  pw_thread_loop_lock(loop_);
  for (auto& s : io.streams) {
    spa_hook_remove(&s->listener);
    pw_stream_destroy(s->stream);
  }
  pw_thread_loop_unlock(loop_);
  io.streams.clear();
}

status_t pw_hal_impl_t::start(object_id_t, io_proc_id_t id) {
  pw_thread_loop_lock(loop_);
  pw_io_proc_t* io = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(id);
    if (it != procs_.end()) io = it->second.get();
  }
  status_t result = status_illegal_operation;
  if (io != nullptr && io->streams.empty()) result = open_streams(*io);
  pw_thread_loop_unlock(loop_);
  if (io != nullptr && result != status_ok) close_streams(*io);
  return io != nullptr && result == status_ok ? status_ok : result;
}

status_t pw_hal_impl_t::stop(object_id_t, io_proc_id_t id) {
  pw_io_proc_t* io = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(id);
    if (it != procs_.end()) io = it->second.get();
  }
  if (io == nullptr) return status_illegal_operation;
  close_streams(*io);
  return status_ok;
}

}  // namespace hal
