// Spatial mixer speed through the render core, as a front end drives it: 12 channels (7.1.4)
// at 48 kHz, every profile, 64- and 512-frame blocks, with the head still or turning at
// 90°/s. "x_realtime" is seconds of audio rendered per second spent in the render calls (one
// thread, so one core).
//
// The turning-head cases look at the head every 10 ms and publish its orientation from a
// receiver thread of their own once it has turned by the tracker's dead band (1°: every 20 ms
// at 90°/s), as the head tracker's receiver does. Building the filter set belongs to that
// thread; the time measured is the audio thread's, in its render calls (cross-fades
// included), so the counter is rendered audio per second spent rendering. rebuild_bench
// measures the receiver thread's cost of one rebuild.
//
// head 0: still; head 1: turning; head 2, the control for head 1: the receiver rebuilds as
// often for a second mixer while the measured one holds still. The render thread waits for
// each rebuild, and a render call after a rebuild on the other core is slower whoever the
// rebuild was for (on this project's 2-core virtual machines, the rebuild's memory traffic
// costs the render thread its caches); turning minus the control is what head tracking itself
// costs the audio thread.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "component/channel_layout.h"
#include "mixer/fft.h"
#include "mixer/room.h"
#include "mixer/spatial_mixer.h"
#include "mixer/spatial_mixer_unit.h"
#include "render/headless_processor.h"

namespace {

constexpr double c_rate = 48000;
constexpr int c_channels = 12;

class bench_processor_t : public headless_processor_t {
 public:
  au::unit_handle_t unit() { return mixer_; }
  /// What the head tracker's receiver does with a new orientation (reflections shared across
  /// small turns).
  void set_yaw(float yaw_deg) {
    static_cast<mixer::spatial_mixer_unit_t*>(mixer_)->engine().set_orientation(
        mixer::orientation_t::from_ypr_deg(yaw_deg, 0, 0), true);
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
// orientation when asked, as the real receiver does when a packet arrives. Both sides poll
// atomics: the real audio thread never wakes the receiver (packets do), and waking a sleeping
// thread from the render thread (a system call, an interrupt to the other core) would charge
// the next render call with costs the real one never has. They poll with a pause between
// reads, as an idle receiver (asleep in poll()) takes nothing from the core it shares with the
// audio thread; on machines whose cores share execution units (SMT, and virtual CPUs placed on
// such pairs) a tight loop would take execution resources from the render thread.
class receiver_t {
 public:
  explicit receiver_t(bench_processor_t& proc) : proc_(proc), thread_([this] { run(); }) {}
  ~receiver_t() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  /// Bench thread: publishes `yaw_deg` and waits until the filter set is built.
  void turn_to(float yaw_deg) {
    yaw_deg_.store(yaw_deg, std::memory_order_relaxed);
    const uint64_t request = requested_.fetch_add(1, std::memory_order_release) + 1;
    while (built_.load(std::memory_order_acquire) != request) _mm_pause();
  }

 private:
  void run() {
    uint64_t done = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const uint64_t request = requested_.load(std::memory_order_acquire);
      if (request == done) {
        _mm_pause();
        continue;
      }
      proc_.set_yaw(yaw_deg_.load(std::memory_order_relaxed));
      done = request;
      built_.store(done, std::memory_order_release);
    }
  }
  bench_processor_t& proc_;
  std::atomic<float> yaw_deg_{0};
  std::atomic<uint64_t> requested_{0}, built_{0};
  std::atomic<bool> stop_{false};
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
  float yaw_deg = 0, taken_deg = 0;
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
      // The receiver's policy: a new orientation once the head has turned far enough.
      if (std::fabs(std::remainder(yaw_deg - taken_deg, 360.0f)) >= mixer::spatial_mixer_unit_t::c_tracker_deadband_deg) {
        receiver.turn_to(yaw_deg);
        taken_deg = yaw_deg;
      }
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

// The per-block cost of silence after a loud burst against that of loud input (the cinema
// room, 512-frame blocks): the room tail, the LFE filter and the gain decay towards zero, and
// without flush-to-zero their states would pass through slow denormal arithmetic for many
// seconds. silence 0: noise; 1: silence, from 3 s after a 0.5 s burst on.
void decay_bench(benchmark::State& state) {
  const bool silent = state.range(0) != 0;
  constexpr int c_block = 512;
  spatial_mixer_register();
  bench_processor_t proc;
  proc.prepare(c_rate, c_block, c_channels, au::layout_tag_atmos_7_1_4, 2, -6);
  const auto noise = noise_bed(48000);
  const std::vector<float> zeros(c_block, 0.0f);
  std::vector<const float*> loud(c_channels), quiet(c_channels, zeros.data());
  std::vector<float> left(c_block), right(c_block);
  size_t pos = 0;
  const auto next_loud = [&] {
    if (pos + c_block > noise[0].size()) pos = 0;
    for (int c = 0; c < c_channels; ++c) loud[static_cast<size_t>(c)] = noise[static_cast<size_t>(c)].data() + pos;
    pos += c_block;
    return loud.data();
  };
  if (silent) {
    for (int b = 0; b < 24000 / c_block; ++b) proc.process(next_loud(), left.data(), right.data(), c_block);
    for (int b = 0; b < 3 * 48000 / c_block; ++b) proc.process(quiet.data(), left.data(), right.data(), c_block);
  }
  uint64_t rendered = 0;
  for (auto _ : state) {
    proc.process(silent ? quiet.data() : next_loud(), left.data(), right.data(), c_block);
    benchmark::DoNotOptimize(left.data());
    rendered += c_block;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(rendered) / c_rate, benchmark::Counter::kIsRate);
}
BENCHMARK(decay_bench)->ArgName("silence")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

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

// The convolver's multiply-accumulate over a 7.1.4 bed's spectra as a 512-frame block meets
// them: 520 bins, `terms` channel-partition pairs (24: the head alone; 48: head and tail of a
// room). complex_mac2_sum against zeroing and calling complex_mac2 once per term.
struct mac_data_t {
  explicit mac_data_t(int terms, int bins) : n(bins) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int t = 0; t < terms; ++t) {
      const float* p[6];
      for (auto& q : p) {
        arrays.emplace_back(static_cast<size_t>(bins));
        for (size_t i = 0; i < static_cast<size_t>(bins); ++i) arrays.back()[i] = dist(rng);
        q = arrays.back().data();
      }
      list.push_back({p[0], p[1], p[2], p[3], p[4], p[5]});
    }
    for (auto& a : acc) a = mixer::aligned_floats_t(static_cast<size_t>(bins));
  }
  int n;
  std::vector<mixer::aligned_floats_t> arrays;
  std::vector<mixer::mac_term_t> list;
  mixer::aligned_floats_t acc[4];
};

void mac_sum_bench(benchmark::State& state) {
  mac_data_t d(static_cast<int>(state.range(0)), 520);
  for (auto _ : state) {
    mixer::complex_mac2_sum(d.acc[0].data(), d.acc[1].data(), d.acc[2].data(), d.acc[3].data(), d.list.data(),
                            static_cast<int>(d.list.size()), d.n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(mac_sum_bench)->ArgName("terms")->Arg(24)->Arg(48);

void mac_per_term_bench(benchmark::State& state) {
  mac_data_t d(static_cast<int>(state.range(0)), 520);
  for (auto _ : state) {
    for (auto& a : d.acc) std::fill_n(a.data(), d.n, 0.0f);
    for (const auto& m : d.list) {
      mixer::complex_mac2(d.acc[0].data(), d.acc[1].data(), d.acc[2].data(), d.acc[3].data(), m.x_re, m.x_im, m.hl_re,
                          m.hl_im, m.hr_re, m.hr_im, d.n);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(mac_per_term_bench)->ArgName("terms")->Arg(24)->Arg(48);

// The late tail of the largest room, 512 frames a call; the plain per-sample reference beside it.
void fdn_bench(benchmark::State& state) {
  mixer::fdn_reverb_t fdn;
  fdn.prepare(mixer::room_for_profile(2), c_rate);
  const auto input = noise_bed(512);
  std::vector<float> left(512), right(512);
  const bool reference = state.range(0) != 0;
  for (auto _ : state) {
    if (reference) {
      fdn.process_reference(input[0].data(), 512, left.data(), right.data());
    } else {
      fdn.process(input[0].data(), 512, left.data(), right.data());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(fdn_bench)->ArgName("reference")->Arg(0)->Arg(1);

BENCHMARK(render_bench)->Apply(arguments)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
