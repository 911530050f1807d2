/*
 * Bridges the loaded driver and one PipeWire sink. The constructor loads and initialises the
 * driver through the conformance host and puts the host on a controlled clock. run() builds the
 * main loop, its events and its timer, adopts the server's default rate and publishes the stream,
 * then runs until a stop signal. process(), on the data thread, turns each buffer into one driver
 * IO cycle and reports graph rate changes to the main loop through graph_rate_hz_ and rate_event_.
 * Rate changes the driver has performed return through the change callback, pending_rate_hz_ and
 * change_event_, which republish the stream; a 250 ms timer keeps the port's Latency param equal
 * to the driver's output latency.
 */
#include "link_node.h"

#include <string>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-types.h>
#include <spa/param/latency-utils.h>
#include <spa/pod/builder.h>

#include <time.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "component/channel_names.h"
#include "devices/backends/pipewire/pw_channels.h"
#include "devices/backends/pipewire/pw_context.h"
#include "foundation/lgr.h"

namespace sonovane {

namespace {

// Object ids passed to every host and driver call that addresses the device or its stream.
constexpr kv_object_id_t c_device = 3;
constexpr kv_object_id_t c_stream = 4;
// Must match the size of channel_positions(), which the format and the "audio.position" property
// both walk.
constexpr uint32_t c_channels = 16;
/// How often the application's latency is looked at: it changes when playback starts or
/// stops, or its device changes, so a player learns of it within a fraction of a second.
constexpr uint64_t c_latency_poll_ns = 250'000'000;

// Trampoline for the stream's process event: data is the link_node_t registered with
// pw_stream_add_listener.
void on_process(void* data) { static_cast<link_node_t*>(data)->process(); }

// Only logs; a null error text is printed as an empty string.
void on_state_changed(void*, pw_stream_state, pw_stream_state state, const char* error) {
  if (state == PW_STREAM_STATE_ERROR) lgr_err(lgr_area_audio, "sonovane-link - stream failed: %s", error ? error : "");
  else lgr_msg(lgr_area_audio, "sonovane-link - node %s", pw_stream_state_as_string(state));
}

// Built once by an immediately invoked lambda, so every event other than state_changed and process
// stays null.
const pw_stream_events c_events = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.process = on_process;
  return events;
}();

}  // namespace

// A function-local static, so the table is built once, on first use, and its strings live for the
// whole program.
const std::array<const char*, 16>& channel_positions() {
  static const std::array<const char*, 16> positions = [] {
    std::array<const char*, 16> p{};
    // The bed fills from index 0; indexes 12 to 15 are then set to the four auxiliary names.
    for (size_t c = 0; c < chn::bed_7_1_4().size(); ++c) p[c] = chn::bed_7_1_4()[c].position;
    p[12] = "FLC";
    p[13] = "FRC";
    p[14] = "BLC";
    p[15] = "BRC";
    return p;
  }();
  return positions;
}

link_node_t::link_node_t(const link_options_t& options) : options_(options) {
  driver_host::conformance_host_t::options_t host_options;
  host_options.perform_changes_automatically = true;
  host_options.storage_file = options.storage_file;
  std::string error;
  // On failure the loader's own error text becomes the exception message.
  host_ = driver_host::conformance_host_t::load(options.driver_library, host_options, error);
  if (!host_) throw std::runtime_error(error);
  if (const kv_status_t status = host_->initialize(); status != kv_no_error)
    throw std::runtime_error("the driver's initialisation failed with status " + std::to_string(status));
  // Zero time stamps run on the graph's clock: each cycle sets it before calling the driver.
  timespec now{};
  // Seeds the controlled clock with the monotonic time, so it holds a sensible value before
  // process() first sets it from pw_time.now, which counts on the same monotonic scale in
  // nanoseconds.
  clock_gettime(CLOCK_MONOTONIC, &now);
  driver_host::conformance_host_t::set_clock_ns(static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
                                                static_cast<uint64_t>(now.tv_nsec));
  driver_host::conformance_host_t::use_controlled_clock(host_->clock_setter(), true);
  // A refused change is only logged. A performed one stores its rate for the main loop, bumps
  // changes_performed_ under the mutex so adopt_graph_rate's wait can see it, wakes that wait, and
  // signals change_event_ once run() has created the loop and the event.
  host_->set_on_change_performed([this](const driver_host::configuration_request_t& request, kv_status_t status) {
    if (status != kv_no_error) {
      lgr_err(lgr_area_audio, "sonovane-link - the driver refused the change to %.0f Hz (status %d)", request.rate_hz(),
              status);
      return;
    }
    pending_rate_hz_.store(static_cast<uint32_t>(request.rate_hz()));
    {
      std::lock_guard lock(change_mutex_);
      ++changes_performed_;
    }
    change_done_.notify_all();
    if (loop_ != nullptr && change_event_ != nullptr) pw_loop_signal_event(pw_main_loop_get_loop(loop_), change_event_);
  });
}

link_node_t::~link_node_t() {
  // Cleared first so that the host cannot call back into an object being destroyed.
  if (host_) host_->set_on_change_performed(nullptr);
}

// The status of get_value is not checked: when the host cannot read the property, the result stays
// 0.
double link_node_t::nominal_rate() const {
  double rate = 0;
  host_->get_value(c_device, kAudioDevicePropertyNominalSampleRate, rate);
  return rate;
}

void link_node_t::connect_stream(uint32_t rate_hz) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate_hz;
  info.channels = c_channels;
  for (uint32_t c = 0; c < c_channels; ++c) info.position[c] = hal::channel_from_short_name(channel_positions()[c]);
  // The pod lives on this stack frame; pw_stream_connect below is its only user.
  uint8_t pod_buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  if (stream_ != nullptr) {
    // Renegotiating a linked sink's rate in place stalls it; the node is published anew and
    // the session manager links the players again.
    pw_stream_disconnect(stream_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  // Stored before the new stream exists, so the first process() on that stream sees the new rate
  // and restarts IO at it.
  stream_rate_hz_.store(rate_hz);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_CLASS, "Audio/Sink", PW_KEY_NODE_NAME,
      options_.node_name.c_str(), PW_KEY_NODE_DESCRIPTION, "Sonovane Link", PW_KEY_NODE_VIRTUAL, "true",
      PW_KEY_DEVICE_ICON_NAME, "audio-card", PW_KEY_NODE_GROUP, hal::c_link_node_group, nullptr);
  // The channel count and positions as node properties too: device lists read them before any
  // format is negotiated (without them a sink counts as stereo and readers take 2 channels).
  std::string positions;
  // Joins the sixteen names with commas, e.g. "FL,FR,FC,...".
  for (const char* name : channel_positions()) positions += (positions.empty() ? "" : ",") + std::string(name);
  pw_properties_set(props, PW_KEY_AUDIO_CHANNELS, std::to_string(c_channels).c_str());
  pw_properties_set(props, "audio.position", positions.c_str());
  stream_ = pw_stream_new(core_, "Sonovane Link", props);
  if (stream_ != nullptr) pw_stream_add_listener(stream_, &stream_listener_, &c_events, this);
  if (stream_ == nullptr) throw std::runtime_error("cannot create the PipeWire stream");
  // MAP_BUFFERS makes d.data a mapped pointer in process(); RT_PROCESS calls process() on the data
  // thread.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
    throw std::runtime_error("cannot connect the PipeWire stream");
  // A new stream carries no Latency param, so a latency already known is published again at once.
  latency_published_ = false;
  if (latency_ns_ != 0) publish_latency();
}

int link_node_t::run() {
  loop_ = pw_main_loop_new(nullptr);
  if (loop_ == nullptr) throw std::runtime_error("cannot create the PipeWire main loop");
  pw_loop* loop = pw_main_loop_get_loop(loop_);
  // A capture-free lambda, so it converts to the plain callback pointer; data is the main loop to
  // quit.
  const auto quit = [](void* data, int) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); };
  pw_loop_add_signal(loop, SIGTERM, quit, loop_);
  pw_loop_add_signal(loop, SIGINT, quit, loop_);
  rate_event_ = pw_loop_add_event(loop, [](void* data, uint64_t) { static_cast<link_node_t*>(data)->on_rate_event(); },
                                  this);
  change_event_ = pw_loop_add_event(
      loop, [](void* data, uint64_t) { static_cast<link_node_t*>(data)->on_change_event(); }, this);
  latency_timer_ = pw_loop_add_timer(
      loop, [](void* data, uint64_t) { static_cast<link_node_t*>(data)->on_latency_timer(); }, this);
  context_ = hal::new_realtime_context(loop);
  core_ = context_ ? pw_context_connect(context_, nullptr, 0) : nullptr;
  if (core_ == nullptr) throw std::runtime_error("cannot connect to PipeWire");
  // Done before the first connect, so that the node is published at the rate the driver adopted,
  // if it took the change in time.
  adopt_graph_rate(server_default_rate());
  // This is the graph's rate after a performed change, or the driver's unchanged rate after a
  // refusal or a timeout.
  connect_stream(static_cast<uint32_t>(nominal_rate()));
  lgr_msg(lgr_area_audio, "sonovane-link - \"Sonovane Link\" published as node %s, 16 channels at %u Hz",
          options_.node_name.c_str(), stream_rate_hz_.load());
  timespec first{0, static_cast<long>(c_latency_poll_ns)};
  timespec every{0, static_cast<long>(c_latency_poll_ns)};
  // The first firing comes 250 ms from now and then one every 250 ms; false makes the times
  // relative.
  pw_loop_update_timer(loop, latency_timer_, &first, &every, false);
  pw_main_loop_run(loop_);

  lgr_msg(lgr_area_audio, "sonovane-link - stopping");
  pw_stream_destroy(stream_);  // the data thread is done with process() once this returns
  stream_ = nullptr;
  pw_core_disconnect(core_);
  core_ = nullptr;
  pw_context_destroy(context_);
  context_ = nullptr;
  // Runs only after the stream is gone, so no process() call can start IO again or run a cycle
  // alongside it.
  if (io_started_) host_->api().StopIO(host_->driver(), c_device, 0);
  io_started_ = false;
  pw_main_loop_destroy(loop_);
  loop_ = nullptr;
  return 0;
}

void link_node_t::process() {
  // No buffer to fill in this cycle: nothing reaches the driver and sample_time_ does not advance.
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  pw_time time{};
  pw_stream_get_time_n(stream_, &time, sizeof time);
  driver_host::conformance_host_t::set_clock_ns(static_cast<uint64_t>(time.now));
  // With num 1, denom is the graph's rate in Hz. The main loop is signalled only when it differs
  // from the last rate seen, not on every cycle.
  if (time.rate.num == 1 && time.rate.denom != 0 && time.rate.denom != graph_rate_hz_.load(std::memory_order_relaxed)) {
    graph_rate_hz_.store(time.rate.denom, std::memory_order_relaxed);
    pw_loop_signal_event(pw_main_loop_get_loop(loop_), rate_event_);
  }
  const kv_driver_interface_t& api = host_->api();
  // IO starts with the first cycle, and starts again after a rate change so that the shared
  // region publishes the new rate.
  const uint32_t stream_rate = stream_rate_hz_.load(std::memory_order_relaxed);
  // stream_rate_hz_ changes when connect_stream publishes at a new rate; IO started at the old
  // rate is stopped so that the next block starts it again.
  if (io_started_ && io_rate_hz_ != stream_rate) {
    api.StopIO(host_->driver(), c_device, 0);
    io_started_ = false;
  }
  if (!io_started_) {
    // A failed StartIO leaves io_started_ false: the buffer is queued back untouched and the next
    // cycle tries again.
    io_started_ = api.StartIO(host_->driver(), c_device, 0) == kv_no_error;
    io_rate_hz_ = stream_rate;
  }
  if (d.data != nullptr && d.chunk != nullptr && io_started_) {
    // Offset and size are clamped to maxsize before use. For example, 4096 bytes give 4096 / (16 ×
    // 4) = 64 frames.
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t bytes = std::min(d.chunk->size, d.maxsize - offset);
    const uint32_t frames = bytes / (c_channels * sizeof(float));
    double zero_sample = 0;
    uint64_t zero_host = 0, seed = 0;
    api.GetZeroTimeStamp(host_->driver(), c_device, 0, &zero_sample, &zero_host, &seed);
    auto* samples = reinterpret_cast<float*>(static_cast<uint8_t*>(d.data) + offset);
    // The driver reads the block in place. It gets the frame count before this block is added, and
    // a cycle number that starts at 1.
    const kv_status_t status =
        host_->io_cycle(c_device, c_stream, frames, samples, static_cast<double>(sample_time_), ++cycle_);
    // fetch_add returns the previous count, so only the first failure is logged.
    if (status != kv_no_error && io_failures_.fetch_add(1, std::memory_order_relaxed) == 0)
      lgr_err(lgr_area_audio, "sonovane-link - the driver's IO cycle failed with status %d (said once)", status);
    sample_time_ += frames;
  }
  // The buffer goes back to the stream whether or not the driver ran.
  pw_stream_queue_buffer(stream_, buffer);
}

// Runs the main loop nested until the core reports done for this sync, so info has been seen by
// then. The result is 0 when "default.clock.rate" is absent or does not parse.
uint32_t link_node_t::server_default_rate() {
  struct probe_t {
    pw_main_loop* loop;
    uint32_t rate = 0;
    int sync = 0;
  } probe{loop_};
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.info = [](void* data, const pw_core_info* info) {
    const char* rate = info && info->props ? spa_dict_lookup(info->props, "default.clock.rate") : nullptr;
    if (rate != nullptr) static_cast<probe_t*>(data)->rate = static_cast<uint32_t>(std::strtoul(rate, nullptr, 10));
  };
  events.done = [](void* data, uint32_t id, int seq) {
    auto* p = static_cast<probe_t*>(data);
    if (id == PW_ID_CORE && seq == p->sync) pw_main_loop_quit(p->loop);
  };
  spa_hook listener{};
  pw_core_add_listener(core_, &listener, &events, &probe);
  probe.sync = pw_core_sync(core_, PW_ID_CORE, 0);
  pw_main_loop_run(loop_);
  // The listener and probe live on this stack frame, so the hook is removed before returning.
  spa_hook_remove(&listener);
  return probe.rate;
}

void link_node_t::adopt_graph_rate(uint32_t graph_rate) {
  // A rate of 0 (unknown) or the driver's current rate needs no request.
  if (graph_rate == 0 || graph_rate == static_cast<uint32_t>(nominal_rate())) return;
  std::unique_lock lock(change_mutex_);
  // Taken before set_value, so a change performed between the request and the wait still ends the
  // wait.
  const uint32_t changes_before = changes_performed_;
  lock.unlock();
  // Recorded so that on_rate_event does not ask again for the same rate.
  rate_asked_hz_ = graph_rate;
  const double rate = graph_rate;
  if (const kv_status_t status = host_->set_value(c_device, kAudioDevicePropertyNominalSampleRate, rate); status) {
    lgr_err(lgr_area_audio,
            "sonovane-link - the graph runs at %u Hz, which the driver does not offer (status %d); "
            "the node stays at %.0f Hz and PipeWire resamples",
            graph_rate, status, nominal_rate());
    return;
  }
  lgr_msg(lgr_area_audio, "sonovane-link - the graph runs at %u Hz: asked the driver for that rate", graph_rate);
  lock.lock();
  // Waits at most two seconds and treats a timeout as no error. A refusal reported through the
  // callback leaves the counter as it was, so in that case the wait runs its full two seconds.
  change_done_.wait_for(lock, std::chrono::seconds(2), [&] { return changes_performed_ != changes_before; });
}

void link_node_t::on_rate_event() {
  const uint32_t graph_rate = graph_rate_hz_.load();
  // Skipped when the rate is unknown, was already asked for (refused or still pending), or is
  // already the driver's. This keeps one refusal from being requested again on each signal.
  if (graph_rate == 0 || graph_rate == rate_asked_hz_ || graph_rate == static_cast<uint32_t>(nominal_rate())) return;
  rate_asked_hz_ = graph_rate;
  const double rate = graph_rate;
  // No wait here: completion arrives through the change callback and on_change_event.
  const kv_status_t status = host_->set_value(c_device, kAudioDevicePropertyNominalSampleRate, rate);
  if (status != kv_no_error) {
    lgr_err(lgr_area_audio,
            "sonovane-link - the graph runs at %u Hz, which the driver does not offer (status %d); "
            "the node stays at %u Hz and PipeWire resamples",
            graph_rate, status, stream_rate_hz_.load());
    return;
  }
  lgr_msg(lgr_area_audio, "sonovane-link - the graph runs at %u Hz: asked the driver for that rate", graph_rate);
}

void link_node_t::on_latency_timer() {
  uint32_t frames = 0;
  // A failed read counts as no latency.
  if (host_->get_value(c_device, kAudioDevicePropertyLatency, frames, kv_scope_output) != kv_no_error) frames = 0;
  const uint32_t rate = stream_rate_hz_.load();
  // In time rather than frames: the graph may run at another rate than the link (PipeWire
  // resamples then), and a player's delay counts at the graph's rate.
  const uint64_t ns = rate == 0 ? 0 : static_cast<uint64_t>(frames) * 1'000'000'000ull / rate;
  // Nothing to do when the value is unchanged and either already on the current stream or zero,
  // which a fresh stream needs no param for.
  if (ns == latency_ns_ && (latency_published_ || ns == 0)) return;
  if (ns != latency_ns_)
    lgr_msg(lgr_area_audio, "sonovane-link - the application's latency is now %u frames at %u Hz", frames, rate);
  latency_ns_ = ns;
  publish_latency();
}

void link_node_t::publish_latency() {
  if (stream_ == nullptr) return;
  // The input port's downstream latency: what lies between this sink and what is heard, as
  // an ALSA sink reports its device's delay. PipeWire adds it to the latency of every player
  // linked to the node (pw_stream_get_time's delay, a PulseAudio client's stream latency).
  // A port param rather than ProcessLatency: PipeWire 0.3's pw_stream never announces a
  // ProcessLatency param, so the graph would not see it.
  spa_latency_info info{};
  info.direction = SPA_DIRECTION_INPUT;
  info.min_ns = latency_ns_;
  info.max_ns = latency_ns_;
  uint8_t pod_buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  const spa_pod* params[1] = {spa_latency_build(&builder, SPA_PARAM_Latency, &info)};
  // latency_published_ records whether the update succeeded, so after a failure the next timer
  // firing tries again.
  latency_published_ = pw_stream_update_params(stream_, params, 1) >= 0;
}

void link_node_t::on_change_event() {
  // Taking and clearing the rate means several signals for one change republish at most once.
  const uint32_t rate = pending_rate_hz_.exchange(0);
  // A rate equal to the stream's, such as a change adopted before the first connect, needs no new
  // stream.
  if (rate == 0 || rate == stream_rate_hz_.load()) return;
  lgr_msg(lgr_area_audio, "sonovane-link - the driver now runs at %u Hz", rate);
  connect_stream(rate);
}

}  // namespace sonovane
