// Meter costs: the waveform's audio side per 512-frame block of 12 channels (goal <= 2 us), and
// one meter frame (12 + 2 channels, peak texts, waveform) drawn with Mesa's OpenGL in an
// off-screen EGL context: the drawing thread's CPU per frame (goal < 1 ms), and with glFinish
// the whole process's CPU including the software rasteriser's threads.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "meters/meter_view.h"
#include "meters/offscreen_gl.h"
#include "meters/waveform_feed.h"

namespace {

constexpr int c_channels = 12;
constexpr int c_block = 512;

std::vector<std::vector<float>> noise_block(int channels, int frames) {
  std::vector<std::vector<float>> data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
  uint32_t seed = 1;
  for (auto& channel : data) {
    for (float& x : channel) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    }
  }
  return data;
}

// Audio side of the waveform, with the drawing side taking the batches back every third block.
void BM_waveform_fold_512x12(benchmark::State& state) {
  meter_waveform_feed_t feed;
  feed.reset(c_channels, 48000);
  feed.pre_heat(c_block);
  const auto data = noise_block(c_channels, c_block);
  std::vector<const float*> pointers;
  for (const auto& channel : data) pointers.push_back(channel.data());
  int n = 0;
  for (auto _ : state) {
    feed.process_waveform(pointers.data(), c_channels, c_block);
    if (++n % 3 == 0) {
      while (auto batch = feed.take_batch()) feed.return_batch(std::move(batch));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_waveform_fold_512x12);

struct moving_provider_t final : metal_meter_data_provider_it {
  float phase = 0;
  void metal_load_meters(std::vector<float>& out, int which, bool peaks) override {
    out.resize(which == 0 ? c_channels : 2);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = -36.0f + 30.0f * std::sin(phase + static_cast<float>(i)) + (peaks ? 6.0f : 0.0f);
    }
  }
};

using meters_test::offscreen_gl_t;

void draw_frames(benchmark::State& state, bool finish) {
  const int width = 480, height = c_channels * 12 + 356;
  offscreen_gl_t gl(width, height);
  if (!gl.ready()) {
    state.SkipWithError("no off-screen OpenGL 3.2 context");
    return;
  }
  moving_provider_t provider;
  meter_view_t view(width, height, metal_meter_stream_descriptors(c_channels, 0, 204), &provider,
                    {metal_rendering_slot_stripes, metal_rendering_slot_text, metal_rendering_slot_waveform});
  auto descriptor = cs_waveform_descriptor;
  view.set_waveform_descriptor(descriptor);
  auto feed = view.waveform_feed();
  feed->reset(c_channels, 48000);
  feed->pre_heat(c_block);
  const auto data = noise_block(c_channels, c_block);
  std::vector<const float*> pointers;
  for (const auto& channel : data) pointers.push_back(channel.data());
  if (!view.gl_realize()) {
    state.SkipWithError("meter programs did not build");
    return;
  }
  // The GL side's own time per frame (GL_TIME_ELAPSED; on llvmpipe the rasteriser threads).
  GLuint query = 0;
  if (finish) glGenQueries(1, &query);
  double gpu_ns = 0;
  int64_t gpu_frames = 0;
  for (auto _ : state) {
    // What one 60 Hz frame sees: about 1.5 blocks of audio, new levels.
    state.PauseTiming();
    feed->process_waveform(pointers.data(), c_channels, c_block);
    feed->process_waveform(pointers.data(), c_channels, c_block / 2);
    provider.phase += 0.05f;
    state.ResumeTiming();
    if (finish) glBeginQuery(GL_TIME_ELAPSED, query);
    view.gl_render(width, height, 1.0f);
    if (finish) {
      glEndQuery(GL_TIME_ELAPSED);
      glFinish();
      GLuint64 elapsed = 0;
      glGetQueryObjectui64v(query, GL_QUERY_RESULT, &elapsed);
      // llvmpipe answers the first queries of a context with a clock reading, not a span.
      if (elapsed < 1000000000ull) {
        gpu_ns += static_cast<double>(elapsed);
        ++gpu_frames;
      }
    }
  }
  if (finish) {
    state.counters["gpu_ms_per_frame"] = gpu_ns * 1e-6 / static_cast<double>(std::max<int64_t>(1, gpu_frames));
    glDeleteQueries(1, &query);
  }
  view.gl_unrealize();
}

void BM_meter_frame_cpu(benchmark::State& state) { draw_frames(state, false); }
void BM_meter_frame_finished(benchmark::State& state) { draw_frames(state, true); }
BENCHMARK(BM_meter_frame_cpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_meter_frame_finished)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
