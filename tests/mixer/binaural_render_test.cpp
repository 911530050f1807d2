// What the mixer renders, through the render core exactly as a front end drives it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "mixer/binaural_engine.h"
#include "mixer/denormals.h"
#include "mixer/hrtf_source.h"
#include "mixer/speaker_layout.h"
#include "mixer/spatial_mixer_unit.h"
#include "mixer/render_helpers.h"
#include "support/alloc_counter.h"

namespace {

using namespace mixer_test;

// Most cases run at the default set's own rate (44.1 kHz), which spares the resampling when the
// set is opened; the HRIR case runs at 48 kHz so that resampling is covered too.
constexpr double c_rate = 44100;
constexpr double c_resampled_rate = 48000;
constexpr int c_channels = 12;  // 7.1.4, mixer order L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr

class binaural_render_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_config(); }

  std::unique_ptr<test_processor_t> make(int profile, int max_frames = 512, int channels = c_channels,
                                         uint32_t tag = au::layout_tag_atmos_7_1_4, double rate = c_rate) {
    auto proc = std::make_unique<test_processor_t>();
    proc->prepare(rate, max_frames, channels, tag, profile);
    return proc;
  }
};

TEST_F(binaural_render_test, impulse_on_centre_reproduces_the_front_hrir_pair) {
  auto proc = make(0, 512, c_channels, au::layout_tag_atmos_7_1_4, c_resampled_rate);
  planar_t in = silence(c_channels, 2048);
  in[2][0] = 1.0f;
  const stereo_t out = render(*proc, in, {512});
  std::string error;
  auto hrtf = mixer::hrtf_source_t::load_shared(mixer::c_default_sofa_file, c_resampled_rate, &error);
  ASSERT_TRUE(hrtf) << error;
  const mixer::hrir_pair_t front = hrtf->hrir(0, 0);
  for (size_t n = 0; n < out.left.size(); ++n) {
    const float l = n < front.left.size() ? front.left[n] : 0.0f;
    const float r = n < front.right.size() ? front.right[n] : 0.0f;
    ASSERT_NEAR(out.left[n], l, 1e-5) << n;
    ASSERT_NEAR(out.right[n], r, 1e-5) << n;
  }
  EXPECT_GT(rms(out.left), 1e-3);
}

// Onset = first sample above 10 % of the channel's peak; level = energy over the response.
TEST_F(binaural_render_test, a_side_leads_and_is_louder_at_its_own_ear) {
  auto proc = make(0);
  for (int channel : {0, 1, 4, 5}) {  // L, R, Lss, Rss
    planar_t in = silence(c_channels, 4096);
    in[static_cast<size_t>(channel)][1024] = 1.0f;
    const stereo_t out = render(*proc, in, {512});
    auto peak = [](const std::vector<float>& x) {
      float m = 0;
      for (float v : x) m = std::max(m, std::fabs(v));
      return m;
    };
    const size_t onset_l = first_above(out.left, 0.1f * peak(out.left));
    const size_t onset_r = first_above(out.right, 0.1f * peak(out.right));
    const double level_db = 20 * std::log10(rms(out.left) / rms(out.right));
    const bool left_side = channel == 0 || channel == 4;
    if (left_side) {
      EXPECT_LT(onset_l, onset_r) << "channel " << channel;
      EXPECT_GT(level_db, 3.0) << "channel " << channel;
    } else {
      EXPECT_GT(onset_l, onset_r) << "channel " << channel;
      EXPECT_LT(level_db, -3.0) << "channel " << channel;
    }
  }
}

// Same input, any block pattern: the same output within 1e-5, in every profile.
TEST_F(binaural_render_test, output_does_not_depend_on_block_sizes) {
  const size_t frames = 4000;  // several tail partitions and the longest reflections
  planar_t in;
  for (int c = 0; c < c_channels; ++c) in.push_back(noise(frames, 10 + static_cast<uint32_t>(c), 0.3f));
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> dist(1, 512);
  std::vector<int> random_blocks(100);
  for (auto& b : random_blocks) b = dist(rng);
  for (int profile = 0; profile < 3; ++profile) {
    auto reference_proc = make(profile);
    const stereo_t reference = render(*reference_proc, in, {512});
    // Single frames are slow to render; the studio room is covered by the other patterns.
    std::vector<std::vector<int>> patterns{{64}, random_blocks};
    if (profile != 1) patterns.push_back({1});
    for (const auto& blocks : patterns) {
      auto proc = make(profile);
      const stereo_t out = render(*proc, in, blocks);
      for (size_t n = 0; n < frames; ++n) {
        ASSERT_NEAR(out.left[n], reference.left[n], 1e-5) << "profile " << profile << " sample " << n;
        ASSERT_NEAR(out.right[n], reference.right[n], 1e-5) << "profile " << profile << " sample " << n;
      }
    }
  }
}

// Uncorrelated pink noise on every spatial channel: each profile within 1.5 dB of the dry one.
TEST_F(binaural_render_test, profiles_are_loudness_matched_on_pink_noise) {
  const size_t frames = static_cast<size_t>(3 * c_rate);
  planar_t in = silence(c_channels, frames);
  for (int c = 0; c < c_channels; ++c) {
    if (c != 3) in[static_cast<size_t>(c)] = pink_noise(frames, 30 + static_cast<uint32_t>(c));
  }
  double level_db[3];
  for (int profile = 0; profile < 3; ++profile) {
    auto proc = make(profile);
    const stereo_t out = render(*proc, in, {512});
    const size_t from = static_cast<size_t>(c_rate);  // after the rooms have filled
    const double power = rms(out.left, from) * rms(out.left, from) + rms(out.right, from) * rms(out.right, from);
    level_db[profile] = 10 * std::log10(power);
  }
  EXPECT_NEAR(level_db[1], level_db[0], 1.5);
  EXPECT_NEAR(level_db[2], level_db[0], 1.5);
  // Audibly different: energy arriving 25 ms or more after an impulse, relative to all of it:
  // none in the dry profile, more in the cinema than in the studio.
  double late_db[3];
  for (int profile = 0; profile < 3; ++profile) {
    auto proc = make(profile);
    planar_t impulse = silence(c_channels, 48000);
    impulse[0][0] = 1.0f;
    const stereo_t out = render(*proc, impulse, {512});
    late_db[profile] = 20 * std::log10(rms(out.left, 1200) / rms(out.left) + 1e-9);
  }
  EXPECT_LT(late_db[0], -100.0);
  EXPECT_GT(late_db[1], -30.0);
  EXPECT_GT(late_db[2], late_db[1] + 2.0);
  std::printf("late energy (dB re. total): dry %.1f, studio %.1f, cinema %.1f\n", late_db[0], late_db[1], late_db[2]);
}

// Switching while a tone plays: the largest sample-to-sample step around each switch stays
// within 1.25 × the largest step of steady rendering (a hard switch would jump far above).
TEST_F(binaural_render_test, profile_and_orientation_changes_do_not_click) {
  const size_t frames = static_cast<size_t>(1.2 * c_rate);
  planar_t in = silence(c_channels, frames);
  for (int c = 0; c < c_channels; ++c) {
    if (c == 3) continue;
    for (size_t n = 0; n < frames; ++n) {
      in[static_cast<size_t>(c)][n] = 0.2f * std::sin(2 * 3.14159265f * 330.0f * n / c_rate + c);
    }
  }
  auto proc = make(0, 256);
  const size_t switch1 = 24000, switch2 = 33600, switch3 = 43200;
  const stereo_t out = render(*proc, in, {256}, [&](size_t, size_t frame) {
    if (frame == switch1) proc->set_rendering_profile(2, 1);
    if (frame == switch2) {
      EXPECT_EQ(proc->set_yaw(60.0f), au::no_err);
    }
    if (frame == switch3) proc->set_rendering_profile(1, 1);
  });
  for (const auto* ear : {&out.left, &out.right}) {
    const float steady = std::max(max_step(*ear, 4800, switch1), max_step(*ear, switch3 + 9600, frames));
    for (size_t at : {switch1, switch2, switch3}) {
      EXPECT_LE(max_step(*ear, at, at + 4800), 1.25f * steady + 1e-4f) << "switch at " << at;
    }
  }
}

// A head turning at 90°/s with a new orientation every 10 ms, as from a tracker, in the room
// with the longest filters: each step fades within its block (tails shared between small
// steps, rebuilt every few degrees), and no step of the output stands out from the music.
TEST_F(binaural_render_test, a_steadily_turning_head_does_not_click) {
  for (int block : {64, 512}) {
    const size_t frames = static_cast<size_t>(1.5 * c_resampled_rate);
    planar_t in = silence(c_channels, frames);
    for (int c = 0; c < c_channels; ++c) {
      if (c == 3) continue;
      for (size_t n = 0; n < frames; ++n) {
        // Faded in, or the room would echo the onset's click for the whole tail.
        const float fade_in = 0.5f - 0.5f * std::cos(3.14159265f * std::min(1.0f, n / 4800.0f));
        in[static_cast<size_t>(c)][n] = fade_in * 0.2f * std::sin(2 * 3.14159265f * 330.0f * n / c_resampled_rate + c);
      }
    }
    auto proc = make(2, block, c_channels, au::layout_tag_atmos_7_1_4, c_resampled_rate);
    const size_t start = 24000, step_frames = 480;
    float yaw_deg = 0;
    size_t next_turn = start;
    // As the tracker's receiver does it: reflections shared across small turns.
    auto& engine = dynamic_cast<mixer::spatial_mixer_unit_t&>(*proc->mixer()).engine();
    const stereo_t out = render(*proc, in, {block}, [&](size_t, size_t frame) {
      if (frame < next_turn) return;
      yaw_deg += 0.9f;
      engine.set_orientation(mixer::orientation_t::from_ypr_deg(yaw_deg, 0, 0), true);
      next_turn += step_frames;
    });
    EXPECT_GT(yaw_deg, 40.0f);
    // The turning head changes the level at each ear, so a plain step bound would not do: a
    // sine's fourth difference is tiny (ω⁴ ≈ 3.5e-6 of its amplitude), while a step of the
    // output shows there six times over. Bound: 0.5 % of the peak, a step below −60 dB
    // (switching sets without a fade gives several times that).
    for (const auto* ear : {&out.left, &out.right}) {
      float peak = 0, turning = 0;
      for (size_t n = 4; n < frames; ++n) {
        const auto& x = *ear;
        const float d4 = std::fabs(x[n] - 4 * x[n - 1] + 6 * x[n - 2] - 4 * x[n - 3] + x[n - 4]);
        peak = std::max(peak, std::fabs(x[n]));
        if (n >= start) turning = std::max(turning, d4);
      }
      EXPECT_LE(turning, 5e-3f * peak) << "block " << block;
    }
  }
}

// A head tracker keeps sending while nothing renders (a stopped device): the filter sets
// built for it must not pile up, and rendering afterwards takes up the newest orientation.
TEST_F(binaural_render_test, orientations_sent_while_nothing_renders_do_not_pile_up) {
  std::string error;
  auto hrtf = mixer::hrtf_source_t::load_shared(mixer::c_default_sofa_file, c_rate, &error);
  ASSERT_TRUE(hrtf) << error;
  const auto layout = mixer::speakers_for_layout(au::layout_tag_atmos_7_1_4, c_channels);
  mixer::binaural_engine_t engine;
  engine.prepare(c_rate, 512, layout.speakers, hrtf, 1, {});
  for (int i = 1; i <= 40; ++i) engine.set_orientation(mixer::orientation_t::from_ypr_deg(2.0f * i, 0, 0));
  EXPECT_LE(engine.retained_sets(), 2u);

  // Turned 80° to the left, the centre speaker sounds from the right: louder at the right ear.
  planar_t in = silence(c_channels, 512);
  in[2][0] = 1.0f;
  std::vector<const float*> ptrs;
  for (const auto& channel : in) ptrs.push_back(channel.data());
  std::vector<float> left(512), right(512);
  for (int block = 0; block < 3; ++block) {
    engine.process(ptrs.data(), 512, left.data(), right.data());
    for (auto& channel : in) std::fill(channel.begin(), channel.end(), 0.0f);
    if (block == 0) {
      EXPECT_GT(rms(right), 2 * rms(left));
    }
    engine.set_orientation(mixer::orientation_t::from_ypr_deg(80.0f + static_cast<float>(block), 0, 0));
  }
  EXPECT_LE(engine.retained_sets(), 3u);
}

// Small turns share the reflections built for an earlier orientation; once the head rests,
// settling rebuilds them, and the output is then what a mixer set up at that orientation
// renders (to 1e-5), where before it was not.
TEST_F(binaural_render_test, reflections_catch_up_when_the_head_comes_to_rest) {
  std::string error;
  auto hrtf = mixer::hrtf_source_t::load_shared(mixer::c_default_sofa_file, c_rate, &error);
  ASSERT_TRUE(hrtf) << error;
  const auto layout = mixer::speakers_for_layout(au::layout_tag_atmos_7_1_4, c_channels);
  const auto rest = mixer::orientation_t::from_ypr_deg(6.0f, 0, 0);
  mixer::binaural_engine_t turning, reference;
  turning.prepare(c_rate, 512, layout.speakers, hrtf, 2, {});
  reference.prepare(c_rate, 512, layout.speakers, hrtf, 2, rest);
  std::vector<std::vector<float>> in;
  for (int c = 0; c < c_channels; ++c) in.push_back(noise(512, 40 + static_cast<uint32_t>(c), 0.3f));
  std::vector<const float*> ptrs;
  for (const auto& channel : in) ptrs.push_back(channel.data());
  std::vector<float> left(512), right(512), ref_left(512), ref_right(512);
  auto differs = [&] {
    float d = 0;
    for (size_t n = 0; n < 512; ++n) d = std::max({d, std::fabs(left[n] - ref_left[n]), std::fabs(right[n] - ref_right[n])});
    return d;
  };
  for (int block = 0; block < 12; ++block) {
    if (block == 2) turning.set_orientation(mixer::orientation_t::from_ypr_deg(3.0f, 0, 0), true);
    if (block == 4) turning.set_orientation(rest, true);
    if (block == 7) {
      EXPECT_TRUE(turning.settle_orientation());
      EXPECT_FALSE(turning.settle_orientation()) << "already settled";
    }
    turning.process(ptrs.data(), 512, left.data(), right.data());
    reference.process(ptrs.data(), 512, ref_left.data(), ref_right.data());
    if (block == 6) {
      EXPECT_GT(differs(), 1e-4f) << "the reflections still come from the start";
    }
    if (block >= 8) {
      ASSERT_LE(differs(), 1e-5f) << "block " << block;
    }
  }
}

TEST_F(binaural_render_test, gain_is_smoothed_and_reaches_its_target) {
  auto proc = make(0, 256);
  const size_t frames = 24000;
  planar_t in = silence(c_channels, frames);
  for (size_t n = 0; n < frames; ++n) in[2][n] = 0.5f * std::sin(2 * 3.14159265f * 200.0f * n / c_rate);
  const stereo_t out = render(*proc, in, {256}, [&](size_t, size_t frame) {
    if (frame == 9984) proc->set_input_gain_db(-40.0, 1);
  });
  const float steady = max_step(out.left, 2400, 9984);
  EXPECT_LE(max_step(out.left, 9984, frames), steady * 1.01f);
  EXPECT_NEAR(20 * std::log10(rms(out.left, 19200) / rms(out.left, 2400, 9600)), -40.0, 0.1);
}

// After a live change the gain is exactly its target: once the ramp is over the output equals,
// sample for sample, that of a renderer that had the target gain from the start. (A glide
// that approaches the target exponentially stalls a float rounding step short of it.)
TEST_F(binaural_render_test, a_gain_change_lands_exactly_on_its_target) {
  struct change_t {
    double from_db, to_db;
  };
  for (const change_t change : {change_t{-6.0, 0.0}, change_t{0.0, -6.0}, change_t{-40.0, 0.0}, change_t{3.0, -0.5}}) {
    SCOPED_TRACE(std::to_string(change.from_db) + " dB to " + std::to_string(change.to_db) + " dB");
    auto changed = std::make_unique<test_processor_t>();
    changed->prepare(c_rate, 256, c_channels, au::layout_tag_atmos_7_1_4, 0, change.from_db);
    auto constant = std::make_unique<test_processor_t>();
    constant->prepare(c_rate, 256, c_channels, au::layout_tag_atmos_7_1_4, 0, change.to_db);
    const size_t frames = 12800;
    planar_t in = silence(c_channels, frames);
    for (size_t n = 0; n < frames; ++n) in[2][n] = 0.5f * std::sin(2 * 3.14159265f * 200.0f * n / c_rate);
    const stereo_t out = render(*changed, in, {256}, [&](size_t, size_t frame) {
      if (frame == 2560) changed->set_input_gain_db(change.to_db, 1);
    });
    const stereo_t expected = render(*constant, in, {256});
    // The ramp takes 20 ms (882 frames); from 2560 + 882 on the two must be identical.
    size_t first_equal = frames;
    for (size_t n = frames; n-- > 0;) {
      if (out.left[n] != expected.left[n] || out.right[n] != expected.right[n]) break;
      first_equal = n;
    }
    EXPECT_LE(first_equal, 2560u + 882u);
    EXPECT_GT(first_equal, 2560u);
  }
}

// A preset is the room only: the gain in force stays, from the first block after the preset
// on. (Were it reset to 0 dB until the render core sets it again, the blocks rendered while the
// new filter set is built would be louder.) The render core still carries its gain across a
// profile change and the mixer clamps what it is given.
TEST_F(binaural_render_test, loading_a_preset_keeps_the_gain_in_force) {
  auto proc = make(0, 256);
  proc->set_input_gain_db(-6.0, 1);
  const size_t frames = 24000, preset_frame = 9984;
  planar_t in = silence(c_channels, frames);
  for (size_t n = 0; n < frames; ++n) in[2][n] = 0.5f * std::sin(2 * 3.14159265f * 200.0f * n / c_rate);
  const stereo_t out = render(*proc, in, {256}, [&](size_t, size_t frame) {
    if (frame != preset_frame) return;
    const au::preset_t same_room{0, nullptr};  // the same filters: only the gain could change the level
    ASSERT_EQ(au::unit_set_property(proc->mixer(), au::property_present_preset, au::scope_global, 0, &same_room,
                                    sizeof same_room),
              au::no_err);
  });
  EXPECT_EQ(proc->read_input_gain_db(), -6.0);
  EXPECT_NEAR(20 * std::log10(rms(out.left, preset_frame, preset_frame + 2400) / rms(out.left, 2400, preset_frame)), 0.0,
              0.05);
  EXPECT_NEAR(20 * std::log10(rms(out.left, 19200) / rms(out.left, 2400, preset_frame)), 0.0, 0.05);

  proc->set_rendering_profile(2, 1);
  EXPECT_EQ(proc->read_input_gain_db(), -6.0);
  proc->set_input_gain_db(99.0, 1);
  EXPECT_EQ(proc->read_input_gain_db(), 20.0);
  proc->set_input_gain_db(-500.0, 1);
  EXPECT_EQ(proc->read_input_gain_db(), -120.0);
}

TEST_F(binaural_render_test, render_path_allocates_nothing) {
  auto proc = make(1, 256);
  const size_t frames = 12000;
  planar_t in;
  for (int c = 0; c < c_channels; ++c) in.push_back(noise(frames, 70 + static_cast<uint32_t>(c), 0.3f));
  render(*proc, in, {256});  // warm up
  proc->set_rendering_profile(2, 1);  // a filter set published on this (control) thread
  proc->set_yaw(20);
  std::vector<float> left(256), right(256);
  std::vector<const float*> ptrs(c_channels);
  test_support::allocation_scope_t scope;
  for (size_t pos = 0; pos + 256 <= frames; pos += 256) {
    for (int c = 0; c < c_channels; ++c) ptrs[static_cast<size_t>(c)] = in[static_cast<size_t>(c)].data() + pos;
    proc->process(ptrs.data(), left.data(), right.data(), 256);
  }
  EXPECT_EQ(scope.count(), 0u);
}

TEST_F(binaural_render_test, too_many_frames_renders_nothing) {
  auto proc = make(0, 256);
  std::vector<float> left(512, 7.0f), right(512, 7.0f), input(512, 0.5f);
  au::buffer_list_t list;
  list.number_buffers = 2;
  list.buffers[0] = {1, 512 * 4, left.data()};
  list.buffers[1] = {1, 512 * 4, right.data()};
  au::timestamp_t ts;
  uint32_t flags = 0;
  EXPECT_EQ(au::unit_render(proc->mixer(), &flags, &ts, 0, 257, &list), au::err_too_many_frames_to_process);
  EXPECT_EQ(left[0], 7.0f);
  EXPECT_EQ(right[256], 7.0f);
}

TEST_F(binaural_render_test, unknown_layouts_still_render_every_channel) {
  for (auto [channels, tag] : std::vector<std::pair<int, uint32_t>>{{7, au::layout_tag_unknown}, {12, au::layout_tag_unknown},
                                                                    {3, au::layout_tag_discrete_in_order | 3}}) {
    auto proc = make(0, 512, channels, tag);
    for (int c = 0; c < channels; ++c) {
      planar_t in = silence(channels, 2048);
      in[static_cast<size_t>(c)][0] = 1.0f;
      const stereo_t out = render(*proc, in, {512});
      EXPECT_GT(rms(out.left) + rms(out.right), 1e-4) << channels << " channels, channel " << c;
    }
  }
}

}  // namespace

namespace {

using namespace mixer_test;

// A front end sets its stored gain right after preparing (the plug-in at every prepareToPlay,
// the offline renderer once): it holds from the first sample, not after a glide from 0 dB.
// Prepared twice, as a host that stops and starts does.
TEST(renderer_start, the_gain_set_after_preparing_holds_from_the_first_sample) {
  use_config();
  planar_t in = silence(6, 4096);
  for (size_t n = 0; n < in[2].size(); ++n) in[2][n] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265 * 1000 * n / 48000.0));
  const auto run = [&](test_processor_t& proc, double gain_db) {
    proc.prepare(48000, 256, 6, au::layout_tag_mpeg_5_1_a, 0, gain_db);
    return render(proc, in, {256});
  };
  test_processor_t loud, quiet;
  const stereo_t reference = run(loud, 0);
  run(quiet, 0);
  for (int round = 0; round < 2; ++round) {
    const stereo_t out = run(quiet, -20);
    for (size_t n = 0; n < out.left.size(); ++n) {
      ASSERT_NEAR(out.left[n], 0.1f * reference.left[n], 1e-5) << "round " << round << " sample " << n;
      ASSERT_NEAR(out.right[n], 0.1f * reference.right[n], 1e-5) << "round " << round << " sample " << n;
    }
  }
}

// Outside a plug-in host nobody else sets flush-to-zero: the mixer's render does, for its own
// duration (the input callback included), and gives the caller its mode back. After a loud
// burst the room tails, the LFE filter and the gain decay through 10 s of silence without a
// single denormal reaching the output.
class mode_probe_t : public test_processor_t {
 public:
  static inline int calls = 0, calls_flushed = 0;
  void use_probe() { install_render_callback(&probe); }

 private:
  static au::status_t probe(void*, uint32_t*, const au::timestamp_t*, uint32_t, uint32_t, au::buffer_list_t*) {
    ++calls;
    if (mixer::denormals_flushed()) ++calls_flushed;
    return au::no_err;
  }
};

TEST(renderer_start, the_render_flushes_denormals_and_restores_the_callers_mode) {
  use_config();
  ASSERT_FALSE(mixer::denormals_flushed());
  mode_probe_t probe;
  probe.prepare(48000, 256, 6, au::layout_tag_mpeg_5_1_a, 2);
  probe.use_probe();
  std::vector<float> left(256), right(256);
  planar_t in = silence(6, 256);
  const float* ptrs[6] = {};
  for (int c = 0; c < 6; ++c) ptrs[c] = in[static_cast<size_t>(c)].data();
  ASSERT_EQ(probe.process(ptrs, left.data(), right.data(), 256), au::no_err);
  EXPECT_EQ(mode_probe_t::calls, 1);
  EXPECT_EQ(mode_probe_t::calls_flushed, 1);
  EXPECT_FALSE(mixer::denormals_flushed());

  for (int profile : {1, 2}) {
    test_processor_t proc;
    proc.prepare(48000, 512, 6, au::layout_tag_mpeg_5_1_a, profile, -6);
    planar_t burst = silence(6, 48000 / 2 + 48000 * 10);
    for (auto& ch : burst) {
      const auto loud = noise(48000 / 2, 7, 0.9f);
      std::copy(loud.begin(), loud.end(), ch.begin());
    }
    const stereo_t out = render(proc, burst, {512});
    size_t denormals = 0;
    for (const auto* ear : {&out.left, &out.right}) {
      for (float v : *ear) denormals += std::fpclassify(v) == FP_SUBNORMAL ? 1 : 0;
    }
    EXPECT_EQ(denormals, 0u) << "profile " << profile;
    EXPECT_FALSE(mixer::denormals_flushed());
  }
}

}  // namespace
