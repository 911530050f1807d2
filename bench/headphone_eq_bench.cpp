// Headphone compensation on the rendered pair: one 512-frame block through ten filters (a
// typical measured correction), to set against the render's own cost per block (mixer_bench).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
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

void eq_ten_filters_512(benchmark::State& state) {
  headphone_eq::eq_processor_t eq;
  std::string error;
  eq.set_settings(ten_filters(), &error);
  eq.prepare(48000, c_block, &error);
  std::vector<float> left(c_block), right(c_block);
  for (int i = 0; i < c_block; ++i) left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] = static_cast<float>(std::sin(0.05 * i));
  for (auto _ : state) {
    eq.process(left.data(), right.data(), c_block);
    benchmark::DoNotOptimize(left.data());
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * c_block, benchmark::Counter::kIsRate);
}
BENCHMARK(eq_ten_filters_512);

}  // namespace

BENCHMARK_MAIN();
