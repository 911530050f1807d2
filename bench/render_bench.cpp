// Render-core kernels on a 7.1.4 bed: 12 channels × 512 frames per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "render/meter.h"
#include "render/solo_mute.h"

namespace {

constexpr int c_channels = 12;
constexpr int c_frames = 512;

// Channel ch advances 0.01·(ch+1) radians per frame at amplitude 0.5, so no two channels carry the
// same signal.
struct bed_t {
  bed_t() : samples(c_channels, std::vector<float>(c_frames)) {
    for (int ch = 0; ch < c_channels; ++ch) {
      for (int n = 0; n < c_frames; ++n) samples[ch][n] = 0.5f * std::sin(0.01f * static_cast<float>(n * (ch + 1)));
      // Pointers are taken once each inner vector is filled. samples is sized in the initializer
      // and never resized, so they stay valid.
      pointers.push_back(samples[ch].data());
    }
  }
  std::vector<std::vector<float>> samples;
  std::vector<const float*> pointers;
};

void update_meters_12x512(benchmark::State& state) {
  bed_t bed;
  mtr::meter_info_t info;
  mtr::set_sample_rate(info, 48000.0);
  mtr::set_num_channels(info, c_channels);
  mtr::set_channels_size(info, c_channels);
  mtr::reset_all(info);
  for (auto _ : state) {
    mtr::update_meters(info, bed.pointers.data(), c_channels, 0, c_frames);
    // ClobberMemory makes the meter state writes observable, so the loop body cannot be optimized
    // away.
    benchmark::ClobberMemory();
  }
  // Items are channel-samples: 12 × 512 = 6144 per iteration.
  state.SetItemsProcessed(state.iterations() * c_channels * c_frames);
}
BENCHMARK(update_meters_12x512);

void block_peak_reference_512(benchmark::State& state) {
  bed_t bed;
  // Both peak benchmarks read channel 3, so the reference and block_peak are timed on identical
  // input.
  for (auto _ : state) benchmark::DoNotOptimize(mtr::block_peak_reference(bed.pointers[3], c_frames));
  state.SetItemsProcessed(state.iterations() * c_frames);
}
BENCHMARK(block_peak_reference_512);

void block_peak_512(benchmark::State& state) {
  bed_t bed;
  for (auto _ : state) benchmark::DoNotOptimize(mtr::block_peak(bed.pointers[3], c_frames));
  state.SetItemsProcessed(state.iterations() * c_frames);
}
BENCHMARK(block_peak_512);

void solo_mute_process_12x512(benchmark::State& state) {
  bed_t bed;
  bit_array_t solos(c_channels), mutes(c_channels);
  // Channels 2 and 7 are soloed, and channel 7 is also muted.
  solos[2] = solos[7] = true;
  mutes[7] = true;
  solo_mute_t snapshot(solos, mutes, c_frames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshot.process(bed.pointers.data(), c_channels, c_frames));
  }
  state.SetItemsProcessed(state.iterations() * c_channels * c_frames);
}
BENCHMARK(solo_mute_process_12x512);

}  // namespace
