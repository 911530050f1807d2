// Audio callbacks on a device's IO thread: start, stop, de/interleaving and timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>

#include "counting_io_hal.h"
#include "devices/adm_context.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "support/alloc_counter.h"

namespace {

using namespace devices_test;

// Writes output channel c as the constant c + 1 and keeps what it saw of the inputs.
class client_t : public audio_callback_it {
 public:
  void process_block(audio_callback_cx_t* cx) override {
    for (int c = 0; c < cx->num_outputs; ++c) std::fill_n(cx->outputs[c], cx->num_frames, static_cast<float>(c + 1));
    num_inputs = cx->num_inputs;
    num_outputs = cx->num_outputs;
    num_frames = cx->num_frames;
    time = cx->input_time;
    same_times = std::memcmp(&cx->input_time, &cx->output_time, sizeof(audio_callback_time_t)) == 0;
    has_device = cx->device != nullptr;
    if (cx->num_inputs > 0) {
      for (int c = 0; c < cx->num_inputs && c < 16; ++c) {
        first_input[c] = cx->inputs[c][0];
        last_input[c] = cx->inputs[c][cx->num_frames - 1];
      }
    }
    ++calls;
  }
  std::atomic<int> calls{0};
  int num_inputs = 0, num_outputs = 0, num_frames = 0;
  audio_callback_time_t time;
  bool same_times = false;
  bool has_device = false;
  float first_input[16] = {};
  float last_input[16] = {};
};

TEST_F(sim_adm_test, two_stereo_output_streams_take_the_clients_channels_in_order) {
  ad_cx_pt out = add(output_device("o1", {2, 2}));
  client_t client;
  ASSERT_TRUE(ad_start(out, &client));
  ASSERT_TRUE(sim->step(ad_device_id(out), 2));
  ad_stop_sync(out, &client);
  EXPECT_EQ(client.num_outputs, 4);
  const auto streams = sim->last_output(ad_device_id(out));
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_EQ(streams[0].size(), 2u * 512);
  for (size_t i = 0; i < 512; ++i) {
    ASSERT_EQ(streams[0][2 * i], 1.0f);
    ASSERT_EQ(streams[0][2 * i + 1], 2.0f);
    ASSERT_EQ(streams[1][2 * i], 3.0f);
    ASSERT_EQ(streams[1][2 * i + 1], 4.0f);
  }
}

TEST_F(sim_adm_test, input_streams_arrive_deinterleaved_in_stream_order) {
  ad_cx_pt in = add(input_device("i1", {2, 3}));
  ASSERT_TRUE(ad_set_buffer_size(in, 64));
  client_t client;
  ASSERT_TRUE(ad_start(in, &client));
  ASSERT_TRUE(sim->step(ad_device_id(in), 3));
  ad_stop_sync(in, &client);
  EXPECT_EQ(client.num_inputs, 5);
  EXPECT_EQ(client.num_outputs, 0);
  EXPECT_EQ(client.num_frames, 64);
  const uint64_t start = 2 * 64;  // the third cycle
  for (uint32_t c = 0; c < 5; ++c) {
    EXPECT_EQ(client.first_input[c], hal::sim_hal_t::input_sample(c, start)) << c;
    EXPECT_EQ(client.last_input[c], hal::sim_hal_t::input_sample(c, start + 63)) << c;
  }
  EXPECT_EQ(client.time.sample_time, start);
}

TEST_F(sim_adm_test, cycle_timing_expresses_the_cached_rate) {
  struct case_t {
    double rate;
    uint32_t span_ns, samples_per_span;
  };
  const case_t cases[] = {{48000, 1000000, 48}, {96000, 1000000, 96}, {44100, 1000000000, 44100}, {88200, 1000000000, 88200}};
  for (const case_t& c : cases) {
    ad_cx_pt out = add(output_device("rate" + std::to_string(c.rate)));
    sim->change_sample_rate(ad_device_id(out), c.rate);
    settle();
    client_t client;
    ASSERT_TRUE(ad_start(out, &client));
    ASSERT_TRUE(sim->step(ad_device_id(out), 1));
    ad_stop_sync(out, &client);
    EXPECT_EQ(client.time.span_ns, c.span_ns) << c.rate;
    EXPECT_EQ(client.time.samples_per_span, c.samples_per_span) << c.rate;
    EXPECT_NE(client.time.host_time, 0u);
    EXPECT_EQ(client.time.timebase_numer, 1u);
    EXPECT_EQ(client.time.timebase_denom, 1u);
    EXPECT_TRUE(client.same_times);
    EXPECT_TRUE(client.has_device);
  }
}

TEST_F(sim_adm_test, failed_start_leaves_nothing_behind) {
  ad_cx_pt out = add(output_device("o1"));
  sim->fail_start(ad_device_id(out), hal::status_not_running);
  client_t client;
  log_capture_t log;
  EXPECT_FALSE(ad_start(out, &client));
  EXPECT_TRUE(out->callbacks.empty());
  EXPECT_EQ(sim->io_proc_count(ad_device_id(out)), 0u);
  EXPECT_EQ(client.calls, 0);
  EXPECT_TRUE(log.contains("ad_start - AudioDeviceStart, OSStatus: " + std::to_string(hal::status_not_running)));
  // The device can be started once it works again.
  sim->fail_start(ad_device_id(out), hal::status_ok);
  EXPECT_TRUE(ad_start(out, &client));
  ad_stop_sync(out, &client);
}

TEST_F(sim_adm_test, stop_sync_ends_all_calls_and_removes_the_record) {
  ad_cx_pt out = add(output_device("o1"));
  client_t first, second;
  ASSERT_TRUE(ad_start(out, &first));
  ASSERT_TRUE(ad_start(out, &second));
  ASSERT_TRUE(sim->step(ad_device_id(out), 2));
  ad_stop_sync(out, &first);
  EXPECT_EQ(out->callbacks.size(), 1u);
  ASSERT_TRUE(sim->step(ad_device_id(out), 2));
  EXPECT_EQ(first.calls, 2);
  EXPECT_EQ(second.calls, 4);
  ad_stop_sync(out, &second);
  EXPECT_EQ(sim->io_proc_count(ad_device_id(out)), 0u);
  EXPECT_FALSE(sim->step(ad_device_id(out), 1));  // no IO thread any more
  ad_stop_sync(out, &second);                      // unknown client: nothing happens
}

// Blocks inside process_block until released, to stop the device while a cycle runs.
class slow_client_t : public audio_callback_it {
 public:
  void process_block(audio_callback_cx_t*) override {
    if (calls++ == 0) {
      entered.set_value();
      release_future.wait();
    }
  }
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();
};

TEST(adm_callback, stop_sync_waits_for_a_running_cycle) {
  // Real-time clock: the cycle runs on the device's own thread without a test stepping it.
  auto sim = std::make_shared<hal::sim_hal_t>();
  const hal::object_id_t id = sim->add_device(output_device("o1"));
  adm_cx_pt adm = adm_create(sim);
  ad_cx_pt out = adm_ad_from_id(adm, id);
  slow_client_t client;
  ASSERT_TRUE(ad_start(out, &client));
  client.entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { ad_stop_sync(out, &client); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  client.release.set_value();
  stopped.get();
  const int calls = client.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(client.calls, calls);
}

TEST_F(sim_adm_test, channel_count_change_while_running_is_followed) {
  ad_cx_pt out = add(output_device("o1", {2}));
  client_t client;
  ASSERT_TRUE(ad_start(out, &client));
  ASSERT_TRUE(sim->step(ad_device_id(out), 1));
  EXPECT_EQ(client.num_outputs, 2);
  sim->set_stream_configuration(ad_device_id(out), hal::scope_output, {6});
  ASSERT_TRUE(ad_set_buffer_size(out, 128));
  ASSERT_TRUE(sim->step(ad_device_id(out), 1));
  ad_stop_sync(out, &client);
  EXPECT_EQ(client.num_outputs, 6);
  EXPECT_EQ(client.num_frames, 128);
  const auto streams = sim->last_output(ad_device_id(out));
  ASSERT_EQ(streams[0].size(), 6u * 128);
  EXPECT_EQ(streams[0][5], 6.0f);
}

TEST_F(sim_adm_test, device_vanishing_while_running_stops_calling_and_stops_cleanly) {
  ad_cx_pt out = add(output_device("o1"));
  client_t client;
  ASSERT_TRUE(ad_start(out, &client));
  ASSERT_TRUE(sim->step(ad_device_id(out), 2));
  sim->remove_device(ad_device_id(out), false);
  settle();
  EXPECT_TRUE(out->deleted);
  EXPECT_FALSE(sim->step(ad_device_id(out), 1));
  const int calls = client.calls;
  log_capture_t quiet;
  ad_stop_sync(out, &client);  // the layer no longer knows the device; the record still goes
  EXPECT_TRUE(out->callbacks.empty());
  EXPECT_EQ(client.calls, calls);
}

// Arms an allocation counter on the IO thread in one cycle and reads it in the next, so the
// whole round between two client calls (the layer's cycle, de/interleaving, dispatch) is counted.
class counting_client_t : public audio_callback_it {
 public:
  void process_block(audio_callback_cx_t* cx) override {
    for (int c = 0; c < cx->num_outputs; ++c) std::fill_n(cx->outputs[c], cx->num_frames, 0.5f);
    if (scope) {
      allocations += scope->count();
      scope.reset();
      ++counted;
    }
    // The scope must end on the thread that armed it: none is left open after the last cycle.
    if (++cycles < c_cycles) scope.emplace();
  }
  static constexpr int c_cycles = 50;
  std::optional<test_support::allocation_scope_t> scope;
  size_t allocations = 0;
  int cycles = 0;
  int counted = 0;
};

TEST_F(sim_adm_test, steady_io_cycles_allocate_nothing) {
  hal::sim_device_config_t config = output_device("duplex", {2, 2});
  config.input_streams = {12};
  ad_cx_pt dev = add(config);
  counting_client_t client;
  ASSERT_TRUE(ad_start(dev, &client));
  ASSERT_TRUE(sim->step(ad_device_id(dev), counting_client_t::c_cycles));
  ad_stop_sync(dev, &client);
  EXPECT_EQ(client.counted, counting_client_t::c_cycles - 1);
  EXPECT_EQ(client.allocations, 0u);
}

// Records the shape of every cycle.
class shape_client_t : public audio_callback_it {
 public:
  void process_block(audio_callback_cx_t* cx) override {
    if (cx->num_inputs == 0 || cx->num_outputs == 0) ++one_sided;
    last_frames = cx->num_frames;
    for (int c = 0; c < cx->num_outputs; ++c) std::fill_n(cx->outputs[c], cx->num_frames, 0.5f);
    ++calls;
  }
  std::atomic<int> calls{0};
  std::atomic<int> one_sided{0};
  std::atomic<int> last_frames{0};
};

// Like the PipeWire backend, the sim calls a device with inputs and outputs once per cycle with
// both; the manager's scratch is sized at start for the largest buffer the device allows, so a
// quantum that grows while running costs no allocation on the IO thread.
TEST_F(sim_adm_test, one_call_per_cycle_with_both_directions_and_a_growing_buffer_allocates_nothing) {
  auto counting = std::make_shared<counting_io_hal_t>(sim);
  hal::sim_device_config_t config = output_device("duplex", {2});
  config.input_streams = {4};
  config.buffer_frames = 64;
  config.buffer_frame_ranges = {{16, 2048}};
  const hal::object_id_t id = sim->add_device(config);
  sim->flush_notifications();
  adm_cx_pt counted_adm = adm_create(counting);
  ad_cx_pt dev = adm_ad_from_id(counted_adm, id);
  ASSERT_TRUE(dev);
  shape_client_t client;
  ASSERT_TRUE(ad_start(dev, &client));
  ASSERT_TRUE(sim->step(id, 3));
  ASSERT_TRUE(ad_set_buffer_size(dev, 2048));
  ASSERT_TRUE(sim->step(id, 3));
  ASSERT_TRUE(ad_set_buffer_size(dev, 128));
  ASSERT_TRUE(sim->step(id, 3));
  ad_stop_sync(dev, &client);
  EXPECT_EQ(client.calls, 9);
  EXPECT_EQ(counting->io_calls(), 9u);
  EXPECT_EQ(client.one_sided, 0);
  EXPECT_EQ(client.last_frames, 128);
  EXPECT_EQ(counting->allocations(), 0u);
}

}  // namespace
