// Spatial mixer speed through the render core, as a front end drives it: 12 channels (7.1.4)
// at 48 kHz, every profile, 64- and 512-frame blocks, with the head still or turning at
// 90°/s. "x_realtime" is seconds of audio rendered per second spent in the render calls (one
// thread, so one core).
//
// The turning-head cases publish a new head orientation every 10 ms from a receiver thread of
// their own, as the head tracker's receiver does. Building the filter set belongs to that
// thread; the time measured is the audio thread's, in its render calls (cross-fades
// included), so the counter is rendered audio per second spent rendering. rebuild_bench
// measures the receiver thread's cost of one rebuild.
//
// head 0: still; head 1: turning; head 2, the control for head 1: the receiver rebuilds as
// often for a second mixer while the measured one holds still. The render thread waits for
// each rebuild, and on some machines (this project's 2-core virtual machines among them) a
// render call after such a pause is slower however little the pause did; turning minus the
// control is what head tracking itself costs the audio thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "component/channel_layout.h"
#include "mixer/spatial_mixer.h"
#include "render/headless_processor.h"

namespace {

constexpr double c_rate = 48000;
constexpr int c_channels = 12;

class bench_processor_t : public headless_processor_t {
 public:
  au::unit_handle_t unit() { return mixer_; }
  void set_yaw(float yaw_deg) {
    const float angles[3] = {yaw_deg, 0, 0};
    au::unit_set_property(mixer_, mixer::c_property_head_orientation, au::scope_global, 0, angles, sizeof angles);
  }
};

// `frames` samples of independent noise for each bed channel.
std::vector<std::vector<float>> noise_bed(size_t frames) {
  std::vector<std::vector<float>> input(c_channels, std::vector<float>(frames));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.25f, 0.25f);
  for (auto& channel : input) {
    for (auto& v : channel) v = dist(rng);
  }
  return input;
}

// Stands in for the head tracker's receiver: a thread of its own that publishes a new
// orientation when asked, as the real receiver does when a packet arrives.
class receiver_t {
 public:
  explicit receiver_t(bench_processor_t& proc) : proc_(proc), thread_([this] { run(); }) {}
  ~receiver_t() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  /// Bench thread: publishes `yaw_deg` and waits until the filter set is built. It waits by
  /// spinning: a real audio thread never waits for the receiver, and a sleeping bench thread
  /// would hand its core (and its caches) to the receiver, charging the rebuild's cache misses
  /// to the next timed render call.
  void turn_to(float yaw_deg) {
    {
      std::lock_guard lock(mutex_);
      yaw_deg_ = yaw_deg;
      pending_ = true;
      built_.store(false, std::memory_order_relaxed);
    }
    cv_.notify_all();
    while (!built_.load(std::memory_order_acquire)) {
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      proc_.set_yaw(yaw_deg_);
      pending_ = false;
      built_.store(true, std::memory_order_release);
    }
  }
  bench_processor_t& proc_;
  std::mutex mutex_;
  std::condition_variable cv_;
  float yaw_deg_ = 0;
  bool pending_ = false, stop_ = false;
  std::atomic<bool> built_{true};
  std::thread thread_;
};

void render_bench(benchmark::State& state) {
  const int profile = static_cast<int>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  const int head = static_cast<int>(state.range(2));
  const bool turning = head != 0;
  spatial_mixer_register();
  bench_processor_t proc, other;
  proc.prepare(c_rate, block, c_channels, au::layout_tag_atmos_7_1_4, profile);
  if (head == 2) other.prepare(c_rate, block, c_channels, au::layout_tag_atmos_7_1_4, profile);
  receiver_t receiver(head == 2 ? other : proc);

  const size_t frames = 48000;
  const auto input = noise_bed(frames);
  std::vector<float> left(static_cast<size_t>(block)), right(left.size());
  // A front end hands over the same buffers every block, just filled from the device or the
  // host (so in cache); the bench fills them with the next block of noise outside the timing.
  std::vector<std::vector<float>> buffers(c_channels, std::vector<float>(static_cast<size_t>(block)));
  std::vector<const float*> ptrs(c_channels);
  for (int c = 0; c < c_channels; ++c) ptrs[static_cast<size_t>(c)] = buffers[static_cast<size_t>(c)].data();
  size_t pos = 0;
  uint64_t rendered = 0, since_turn = 0;
  double rendering_s = 0;
  float yaw_deg = 0;
  const uint64_t turn_every = static_cast<uint64_t>(c_rate / 100);
  for (auto _ : state) {
    if (pos + static_cast<size_t>(block) > frames) pos = 0;
    for (int c = 0; c < c_channels; ++c) {
      const float* from = input[static_cast<size_t>(c)].data() + pos;
      std::copy(from, from + block, buffers[static_cast<size_t>(c)].begin());
    }
    const auto start = std::chrono::steady_clock::now();
    proc.process(ptrs.data(), left.data(), right.data(), block);
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed_s);
    rendering_s += elapsed_s;
    benchmark::DoNotOptimize(left.data());
    pos += static_cast<size_t>(block);
    rendered += static_cast<uint64_t>(block);
    since_turn += static_cast<uint64_t>(block);
    if (turning && since_turn >= turn_every) {
      yaw_deg += 90.0f * static_cast<float>(since_turn) / static_cast<float>(c_rate);
      if (yaw_deg > 180.0f) yaw_deg -= 360.0f;
      receiver.turn_to(yaw_deg);
      since_turn = 0;
    }
  }
  state.counters["x_realtime"] = static_cast<double>(rendered) / c_rate / rendering_s;
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"profile", "block", "head"});
  for (int head : {0, 1, 2}) {
    for (int profile : {0, 1, 2}) {
      for (int block : {64, 512}) b->Args({profile, block, head});
    }
  }
}

// The mixer alone, without the render core's metering and solo/mute: its callback hands the
// input buffers over without copying.
struct direct_input_t {
  const std::vector<std::vector<float>>* input = nullptr;
  size_t pos = 0;
  static au::status_t callback(void* ref, uint32_t*, const au::timestamp_t*, uint32_t, uint32_t frames,
                               au::buffer_list_t* io) {
    auto* self = static_cast<direct_input_t*>(ref);
    for (uint32_t c = 0; c < io->number_buffers; ++c) {
      io->buffers[c].data = const_cast<float*>((*self->input)[c].data() + self->pos);
      io->buffers[c].data_byte_size = frames * 4;
    }
    return au::no_err;
  }
};

void mixer_only_bench(benchmark::State& state) {
  const int profile = static_cast<int>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  spatial_mixer_register();
  bench_processor_t proc;
  proc.prepare(c_rate, block, c_channels, au::layout_tag_atmos_7_1_4, profile);
  au::unit_handle_t unit = proc.unit();
  const size_t frames = 48000;
  const auto input = noise_bed(frames);
  direct_input_t source{&input, 0};
  const au::render_callback_t callback{&direct_input_t::callback, &source};
  au::unit_set_property(unit, au::property_set_render_callback, au::scope_input, 0, &callback, sizeof callback);
  std::vector<float> left(static_cast<size_t>(block)), right(left.size());
  au::buffer_list_t out;
  out.number_buffers = 2;
  uint64_t rendered = 0;
  au::timestamp_t ts;
  for (auto _ : state) {
    if (source.pos + static_cast<size_t>(block) > frames) source.pos = 0;
    out.buffers[0] = {1, static_cast<uint32_t>(block * 4), left.data()};
    out.buffers[1] = {1, static_cast<uint32_t>(block * 4), right.data()};
    uint32_t flags = 0;
    au::unit_render(unit, &flags, &ts, 0, static_cast<uint32_t>(block), &out);
    benchmark::DoNotOptimize(left.data());
    source.pos += static_cast<size_t>(block);
    rendered += static_cast<uint64_t>(block);
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(rendered) / c_rate, benchmark::Counter::kIsRate);
}
BENCHMARK(mixer_only_bench)
    ->ArgNames({"profile", "block"})
    ->ArgsProduct({{0, 1, 2}, {64, 512}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

void rebuild_bench(benchmark::State& state) {
  spatial_mixer_register();
  bench_processor_t proc;
  proc.prepare(c_rate, 512, c_channels, au::layout_tag_atmos_7_1_4, static_cast<int>(state.range(0)));
  float yaw_deg = 0;
  for (auto _ : state) {
    yaw_deg = yaw_deg > 170.0f ? -180.0f : yaw_deg + 1.0f;
    proc.set_yaw(yaw_deg);
  }
}
BENCHMARK(rebuild_bench)->ArgName("profile")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK(render_bench)->Apply(arguments)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
