// What the plug-in adds to a block over the spatial mixer alone: 7.1.4 → stereo at 48 kHz.
// BM_mixer_alone renders through the mixer with a callback that only copies the bed in;
// BM_plugin_process_block runs the plug-in's block processing (input solo check, channel
// remap, render callback with meters and solo/mute, zeroing the other channels, post meter).
// Without a registered spatial mixer both use the component layer's fake one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#include <cstring>
#include <string>
#include <vector>

#include "component/audio_unit.h"
#include "component/channel_layout.h"
#include "component/testing/fake_spatial_mixer.h"
#include "mixer/spatial_mixer.h"
#include "plugin/core/plugin_processor_core.h"
#include "render/headless_processor.h"

namespace {

constexpr int c_bed = 12;
constexpr double c_rate = 48000;

const char* ensure_mixer() {
  static const char* which = [] {
    // Log files of the render cores go to a scratch folder, not the user's home.
    setenv("XDG_STATE_HOME", "/tmp/tavlin-bench-state", 0);
    setenv("XDG_CONFIG_HOME", "/tmp/tavlin-bench-config", 0);
    spatial_mixer_register();
    if (au::component_find_next(nullptr, au::c_spatial_mixer_description) != nullptr) return "mixer";
    au::testing::install_fake_spatial_mixer();
    return "fake mixer";
  }();
  return which;
}

struct bed_t {
  explicit bed_t(int frames) : storage(c_bed, std::vector<float>(static_cast<size_t>(frames))) {
    for (int c = 0; c < c_bed; ++c) {
      for (int i = 0; i < frames; ++i) storage[c][static_cast<size_t>(i)] = 0.1f * static_cast<float>((i * (c + 3)) % 17) - 0.8f;
      pointers.push_back(storage[c].data());
    }
  }
  std::vector<std::vector<float>> storage;
  std::vector<float*> pointers;
};

class mixer_alone_t : public headless_processor_t {
 public:
  explicit mixer_alone_t(int frames) : bed_(frames), left_(static_cast<size_t>(frames)), right_(left_.size()) {
    prepare(c_rate, frames, c_bed, au::layout_tag_atmos_7_1_4, profile_headphones_music);
    install_render_callback(&copy_bed);
  }
  void render(int frames) {
    au::timestamp_t ts;
    ts.flags = au::timestamp_sample_time_valid;
    au::buffer_list_t out;
    out.number_buffers = 2;
    out.buffers[0] = au::buffer_t{1, static_cast<uint32_t>(frames) * 4u, left_.data()};
    out.buffers[1] = au::buffer_t{1, static_cast<uint32_t>(frames) * 4u, right_.data()};
    uint32_t flags = 0;
    au::unit_render(mixer_, &flags, &ts, 0, static_cast<uint32_t>(frames), &out);
    benchmark::DoNotOptimize(left_.data());
  }

 private:
  static au::status_t copy_bed(void* ref, uint32_t*, const au::timestamp_t*, uint32_t, uint32_t frames,
                               au::buffer_list_t* io) {
    auto* self = static_cast<mixer_alone_t*>(ref);
    for (uint32_t b = 0; b < io->number_buffers && b < c_bed; ++b) {
      std::memcpy(io->buffers[b].data, self->bed_.pointers[b], frames * 4u);
    }
    return au::no_err;
  }
  bed_t bed_;
  std::vector<float> left_, right_;
};

class bench_plugin_t : public plugin_processor_core_t {
 public:
  explicit bench_plugin_t(int frames) : plugin_processor_core_t(chl2::no_family, chl2::wrapper_vst3), frames_(frames) {
    layouts_changed();
    prepare(c_rate, frames);
  }
  ~bench_plugin_t() override = default;
  int get_buffer_size() override { return frames_; }
  int get_num_input_channels() override { return c_bed; }
  int get_num_output_channels() override { return 2; }

 protected:
  double gain_parameter_db() const override { return 0; }
  void store_gain_parameter_db(double) override {}
  int profile_parameter_index() const override { return profile_headphones_music; }
  void store_profile_parameter_index(int) override {}

 private:
  int frames_;
};

// Hosts run plug-ins with denormals flushed (JUCE's processBlock does it too).
void flush_denormals() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
}

void BM_mixer_alone(benchmark::State& state) {
  state.SetLabel(ensure_mixer());
  flush_denormals();
  const int frames = static_cast<int>(state.range(0));
  mixer_alone_t mixer(frames);
  for (auto _ : state) mixer.render(frames);
  state.SetItemsProcessed(state.iterations() * frames);
}

void BM_plugin_process_block(benchmark::State& state) {
  state.SetLabel(ensure_mixer());
  flush_denormals();
  const int frames = static_cast<int>(state.range(0));
  bench_plugin_t plugin(frames);
  bed_t source(frames), block(frames);
  for (auto _ : state) {
    // A host hands over fresh input every block (the plug-in writes its output over it); the
    // copy is counted against the plug-in, which only makes the comparison stricter.
    for (int c = 0; c < c_bed; ++c) std::memcpy(block.pointers[c], source.pointers[c], static_cast<size_t>(frames) * 4u);
    plugin.process_block(block.pointers.data(), c_bed, frames, false);
    benchmark::DoNotOptimize(block.pointers[0]);
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

BENCHMARK(BM_mixer_alone)->Arg(512)->Arg(64);
BENCHMARK(BM_plugin_process_block)->Arg(512)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
