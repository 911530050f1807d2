// The device layer's audio-thread costs: the bridge buffer's push and pull at 12 channels x
// 512 frames, and the manager's IO dispatch (de-interleave, client call, interleave) per cycle.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devices/adm.h"
#include "devices/backends/sim/sim_hal.h"
#include "devices/device_buffer2.h"

namespace {

// Every benchmark here uses blocks of 12 channels by 512 frames, so each bridge iteration moves
// 6144 samples.
constexpr int c_channels = 12;
constexpr int c_frames = 512;

// Planar test audio: one vector of c_frames samples per channel, all set to 0.25, plus an array of
// pointers to the channels. The data is never resized after the pointers are taken, so the
// pointers stay valid for the object's life.
struct planar_t {
  explicit planar_t(int channels) : data(static_cast<size_t>(channels), std::vector<float>(c_frames, 0.25f)) {
    for (auto& c : data) pointers.push_back(c.data());
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

void bm_bridge_push_pull(benchmark::State& state) {
  device_buffer2_t bridge({c_channels, c_frames}, {c_channels, c_frames});
  planar_t source(c_channels), sink(c_channels);
  for (auto _ : state) {
    bridge.push(source.pointers.data(), c_frames, c_channels);
    // DoNotOptimize keeps the pull's result, so the compiler cannot drop the call.
    benchmark::DoNotOptimize(bridge.pull(sink.pointers.data(), c_frames, c_channels, 0, 0));
  }
  // Counts samples rather than frames: for example, 1000 iterations count as 1000 × 512 × 12 =
  // 6,144,000 items.
  state.SetItemsProcessed(state.iterations() * c_frames * c_channels);
}
BENCHMARK(bm_bridge_push_pull);

void bm_bridge_push(benchmark::State& state) {
  device_buffer2_t bridge({c_channels, c_frames}, {c_channels, c_frames});
  planar_t source(c_channels);
  // Nobody pulls: after the first blocks fill the ring, each push meets the pending overrun and
  // drops its block, so this measures the source's cost while the sink is stalled.
  for (auto _ : state) bridge.push(source.pointers.data(), c_frames, c_channels);
  state.SetItemsProcessed(state.iterations() * c_frames * c_channels);
}
BENCHMARK(bm_bridge_push);

// Forwards everything to a sim layer but keeps the IO procedure, so the benchmark can run the
// manager's cycle directly without the device thread's hand-over.
class captured_io_hal_t final : public hal::hal_it {
 public:
  explicit captured_io_hal_t(std::shared_ptr<hal::hal_it> inner) : inner_(std::move(inner)) {}
  // These stay null until the manager calls create_io_proc. bm_io_dispatch_cycle then calls proc
  // with client itself, in place of a device thread.
  hal::io_proc_t proc = nullptr;
  void* client = nullptr;

  hal::status_t device_ids(std::vector<hal::object_id_t>& ids) override { return inner_->device_ids(ids); }
  hal::status_t default_device(bool input, hal::object_id_t& id) override { return inner_->default_device(input, id); }
  hal::status_t property_data_size(hal::object_id_t o, const hal::property_address_t& a, uint32_t& b) override {
    return inner_->property_data_size(o, a, b);
  }
  hal::status_t is_alive(hal::object_id_t d, bool& v) override { return inner_->is_alive(d, v); }
  hal::status_t name(hal::object_id_t d, std::string& v) override { return inner_->name(d, v); }
  hal::status_t uid(hal::object_id_t d, std::string& v) override { return inner_->uid(d, v); }
  hal::status_t nominal_sample_rate(hal::object_id_t d, double& v) override { return inner_->nominal_sample_rate(d, v); }
  hal::status_t set_nominal_sample_rate(hal::object_id_t d, double v) override { return inner_->set_nominal_sample_rate(d, v); }
  hal::status_t available_sample_rates(hal::object_id_t d, std::vector<hal::value_range_t>& v) override {
    return inner_->available_sample_rates(d, v);
  }
  hal::status_t buffer_frame_size(hal::object_id_t d, uint32_t& v) override { return inner_->buffer_frame_size(d, v); }
  hal::status_t set_buffer_frame_size(hal::object_id_t d, uint32_t v) override { return inner_->set_buffer_frame_size(d, v); }
  hal::status_t buffer_frame_size_range(hal::object_id_t d, std::vector<hal::value_range_t>& v) override {
    return inner_->buffer_frame_size_range(d, v);
  }
  hal::status_t stream_configuration(hal::object_id_t d, hal::scope_e s, std::vector<uint32_t>& v) override {
    return inner_->stream_configuration(d, s, v);
  }
  hal::status_t add_listener(hal::object_id_t o, const hal::property_address_t& a, hal::listener_proc_t p, void* c) override {
    return inner_->add_listener(o, a, p, c);
  }
  hal::status_t remove_listener(hal::object_id_t o, const hal::property_address_t& a, hal::listener_proc_t p, void* c) override {
    return inner_->remove_listener(o, a, p, c);
  }
  // Stores the procedure and its client instead of forwarding the call, and reports id 1, since
  // only one procedure is ever registered.
  hal::status_t create_io_proc(hal::object_id_t, hal::io_proc_t p, void* c, hal::io_proc_id_t& id) override {
    proc = p;
    client = c;
    id = 1;
    return hal::status_ok;
  }
  // Destroy, start and stop do nothing, so no device thread runs. A cycle happens only when the
  // benchmark calls proc.
  hal::status_t destroy_io_proc(hal::object_id_t, hal::io_proc_id_t) override { return hal::status_ok; }
  hal::status_t start(hal::object_id_t, hal::io_proc_id_t) override { return hal::status_ok; }
  hal::status_t stop(hal::object_id_t, hal::io_proc_id_t) override { return hal::status_ok; }

 private:
  std::shared_ptr<hal::hal_it> inner_;
};

// Copies each input channel to the output channel with the same index, up to the smaller count.
// With 12 inputs and 2 outputs, only channels 0 and 1 are copied.
class passthrough_client_t : public audio_callback_it {
 public:
  void process_block(audio_callback_cx_t* cx) override {
    for (int c = 0; c < cx->num_outputs && c < cx->num_inputs; ++c) {
      std::copy_n(cx->inputs[c], cx->num_frames, cx->outputs[c]);
    }
  }
};

// One cycle of a device with one 12-channel input stream and one stereo output stream.
void bm_io_dispatch_cycle(benchmark::State& state) {
  auto sim = std::make_shared<hal::sim_hal_t>(hal::sim_options_t{true});
  hal::sim_device_config_t config;
  config.input_streams = {c_channels};
  config.output_streams = {2};
  const hal::object_id_t id = sim->add_device(config);
  sim->flush_notifications();
  auto hal = std::make_shared<captured_io_hal_t>(sim);
  // The manager is built on the capturing wrapper, so its IO procedure lands in hal->proc, not in
  // the sim layer.
  adm_cx_pt adm = adm_create(hal);
  ad_cx_pt device = adm_ad_from_id(adm, id);
  passthrough_client_t client;
  // Starting the device makes the manager register its IO procedure. The loop below depends on
  // that, because it calls hal->proc directly.
  ad_start(device, &client);

  // The buffers are interleaved. The input holds 12 × 512 = 6144 floats (24576 bytes) and the
  // output 2 × 512 = 1024 floats (4096 bytes).
  std::vector<float> in(c_channels * c_frames, 0.25f), out(2 * c_frames);
  hal::audio_buffer_t in_buffer{c_channels, static_cast<uint32_t>(in.size() * sizeof(float)), in.data()};
  hal::audio_buffer_t out_buffer{2, static_cast<uint32_t>(out.size() * sizeof(float)), out.data()};
  hal::audio_buffer_list_t input{1, &in_buffer}, output{1, &out_buffer};
  // Sample time starts at 0, and the flags mark both the sample time and the host time as valid.
  hal::time_stamp_t now{0, 1, hal::time_stamp_sample_time_valid | hal::time_stamp_host_time_valid};
  for (auto _ : state) {
    // One timestamp stands for the current time and for the input and output times alike.
    hal->proc(id, &now, &input, &now, &output, &now, hal->client);
    // Advancing by 512 frames makes each call look like the next contiguous device cycle.
    now.sample_time += c_frames;
    benchmark::DoNotOptimize(out.data());
  }
  // The device is stopped while the client and the manager are still in scope.
  ad_stop_sync(device, &client);
  // Counts frames only (512 per cycle), unlike the bridge benchmarks, which count frames times
  // channels.
  state.SetItemsProcessed(state.iterations() * c_frames);
}
BENCHMARK(bm_io_dispatch_cycle);

}  // namespace

// Supplies the main function that runs all three registered benchmarks.
BENCHMARK_MAIN();
