// Headphone compensation on the rendered pair: one 512-frame block through ten filters (a
// typical measured correction), to set against the render's own cost per block (mixer_bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "headphone_eq/eq_parser.h"
#include "headphone_eq/eq_processor.h"

namespace {

constexpr int c_block = 512;

std::shared_ptr<const headphone_eq::eq_settings_t> ten_filters() {
  const char* text =
      "Preamp: -6.2 dB\n"
      "Filter 1: ON LSC Fc 105 Hz Gain 4.8 dB Q 0.70\n"
      "Filter 2: ON PK Fc 180 Hz Gain -2.1 dB Q 1.2\n"
      "Filter 3: ON PK Fc 450 Hz Gain 1.5 dB Q 0.9\n"
      "Filter 4: ON PK Fc 1200 Hz Gain -1.8 dB Q 2.0\n"
      "Filter 5: ON PK Fc 2600 Hz Gain 3.2 dB Q 1.6\n"
      "Filter 6: ON PK Fc 3800 Hz Gain -4.0 dB Q 3.0\n"
      "Filter 7: ON PK Fc 5200 Hz Gain 2.4 dB Q 4.0\n"
      "Filter 8: ON PK Fc 7000 Hz Gain -3.1 dB Q 2.5\n"
      "Filter 9: ON PK Fc 9500 Hz Gain 1.2 dB Q 1.0\n"
      "Filter 10: ON HSC Fc 10000 Hz Gain -2.0 dB Q 0.70\n";
  auto parsed = headphone_eq::parse_eq_text(text);
  return std::make_shared<const headphone_eq::eq_settings_t>(std::move(*parsed.settings));
}

// The same block (in cache, as the render leaves it) filled with fresh noise each time: filtered
// in place again and again, the -6 dB preamp would take it down to subnormal and then zero
// samples, which measures silence.
void run_blocks(benchmark::State& state, std::shared_ptr<const headphone_eq::eq_settings_t> settings) {
  headphone_eq::eq_processor_t eq;
  std::string error;
  eq.set_settings(std::move(settings), &error);
  eq.prepare(48000, c_block, &error);
  std::vector<float> noise(48000);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (float& v : noise) v = dist(rng);
  std::vector<float> left(c_block), right(c_block);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + 2 * c_block > noise.size()) pos = 0;
    std::copy_n(noise.begin() + static_cast<long>(pos), c_block, left.begin());
    std::copy_n(noise.begin() + static_cast<long>(pos + c_block), c_block, right.begin());
    pos += c_block;
    eq.process(left.data(), right.data(), c_block);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * c_block, benchmark::Counter::kIsRate);
}

void eq_ten_filters_512(benchmark::State& state) { run_blocks(state, ten_filters()); }
BENCHMARK(eq_ten_filters_512);

// The same without filters: what the loop and the copies cost on their own.
void eq_no_filters_512(benchmark::State& state) { run_blocks(state, std::make_shared<headphone_eq::eq_settings_t>()); }
BENCHMARK(eq_no_filters_512);

}  // namespace

BENCHMARK_MAIN();
