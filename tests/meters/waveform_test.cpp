// The waveform's pixel folding, hand-over, history and silence, with a clock the tests move.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meters/waveform_feed.h"
#include "meters/waveform_model.h"
#include "support/alloc_counter.h"

namespace {

// Every time the feed and model read comes from here; SetUp puts it back to 1 s so each test
// starts at the same time, and tests move it by assigning to it.
uint64_t g_now_us = 1'000'000;
uint64_t fake_clock() { return g_now_us; }

struct waveform_fixture : ::testing::Test {
  // Resets the feed before pre-heating it for the block size, then gives the model the channel
  // count. The closing process_batches lets the model take up the reset before any audio is
  // pushed.
  void prepare(int channels, double rate, int block) {
    feed->reset(channels, rate);
    feed->pre_heat(block);
    auto d = cs_waveform_descriptor;
    d.channels = channels;
    model.set_waveform_descriptor(d);
    model.process_batches();
  }

  // One block of `frames` where channel c's sample at global index g is value(c, g).
  template <typename F>
  void push(int frames, F value) {
    // Builds one buffer for each of channels_in_use, which tests set to match the channel count
    // given to prepare. Values are asked for by global index (sample + i), so a pattern runs on
    // across blocks.
    std::vector<std::vector<float>> data(channels_in_use, std::vector<float>(static_cast<size_t>(frames)));
    std::vector<const float*> pointers;
    for (size_t c = 0; c < data.size(); ++c) {
      for (int i = 0; i < frames; ++i) data[c][static_cast<size_t>(i)] = value(static_cast<int>(c), sample + i);
      pointers.push_back(data[c].data());
    }
    feed->process_waveform(pointers.data(), static_cast<int>(pointers.size()), frames);
    sample += frames;
  }

  // Drains the feed until take_batch yields nothing; batches go back to the pool only when a test
  // calls return_batch or the model processes them.
  std::vector<waveform_batch_ptr> take_all() {
    std::vector<waveform_batch_ptr> out;
    while (auto b = feed->take_batch()) out.push_back(b);
    return out;
  }

  void SetUp() override { g_now_us = 1'000'000; }

  // The model shares this feed and the same fake clock, so the tests drive both sides on one
  // thread.
  std::shared_ptr<meter_waveform_feed_t> feed = std::make_shared<meter_waveform_feed_t>(fake_clock);
  meter_waveform_model_t model{feed, fake_clock};
  size_t channels_in_use = 2;
  long sample = 0;
};

// 48000 / 1500 gives 32 pixels a second. A 512-frame block never fills a pixel, so each batch
// holds one; after n blocks the count is 512 * n / 1500 rounded down, e.g. 1 after block 3 (1536
// samples).
TEST_F(waveform_fixture, blocks_of_512_at_48k_give_a_pixel_about_every_third_block) {
  prepare(12, 48000, 512);
  EXPECT_DOUBLE_EQ(feed->samples_in_pixel(), 1500.0);
  EXPECT_EQ(feed->ring_slots(), 32);
  EXPECT_EQ(model.history().ring_size(), 64);
  int batches = 0;
  for (int n = 1; n <= 300; ++n) {
    push(512, [](int, long) { return 0.25f; });
    for (const auto& b : take_all()) {
      ++batches;
      EXPECT_EQ(b->pixels, 1);
      // Handing each batch back keeps the pool stocked across the 300 blocks.
      feed->return_batch(b);
    }
    ASSERT_EQ(batches, 512 * n / 1500) << "after block " << n;
  }
}

// 44100 / 32 = 1378.125 samples per pixel. The expected total is 512000 samples / 1378.125 rounded
// down, i.e. 371.
TEST_F(waveform_fixture, fractional_pixel_period_carries_over_at_44100) {
  prepare(2, 44100, 512);
  EXPECT_DOUBLE_EQ(feed->samples_in_pixel(), 1378.125);
  int pixels = 0;
  for (int n = 0; n < 1000; ++n) {
    push(512, [](int, long) { return 0.0f; });
    for (const auto& b : take_all()) pixels += b->pixels;
  }
  EXPECT_EQ(pixels, static_cast<int>(512000 / 1378.125));
}

TEST_F(waveform_fixture, large_blocks_fold_consecutive_stretches) {
  prepare(2, 48000, 4096);
  // Channel 0 rises by 0.1 every 1500 samples; channel 1 is its mirror image.
  auto stair = [](int c, long g) { return (c == 0 ? 0.1f : -0.1f) * static_cast<float>(g / 1500 + 1); };
  push(4096, stair);
  push(4096, stair);
  const auto batches = take_all();
  ASSERT_EQ(batches.size(), 2u);
  const std::vector<float> expected_max[2] = {{0.1f, 0.2f}, {0.3f, 0.4f, 0.5f}};
  for (size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(batches[b]->pixels, static_cast<int>(expected_max[b].size()));
    ASSERT_EQ(batches[b]->channels, 2);
    for (size_t p = 0; p < expected_max[b].size(); ++p) {
      EXPECT_NEAR(batches[b]->max_values[p * 2], expected_max[b][p], 1e-6) << b << "/" << p;
      // Channel 0 never goes below 0.1, yet its minimum is expected to be 0.
      EXPECT_EQ(batches[b]->min_values[p * 2], 0.0f) << "every pixel spans the zero line";
      EXPECT_NEAR(batches[b]->min_values[p * 2 + 1], -expected_max[b][p], 1e-6);
      EXPECT_EQ(batches[b]->max_values[p * 2 + 1], 0.0f);
    }
  }
}

// One block is exactly one pixel, so the second pixel's max of 0 shows the first block's 0.5 was
// not carried into it.
TEST_F(waveform_fixture, block_ending_on_a_pixel_boundary_starts_the_next_pixel_clean) {
  prepare(1, 48000, 1500);
  channels_in_use = 1;
  push(1500, [](int, long) { return 0.5f; });
  push(1500, [](int, long) { return 0.0f; });
  const auto batches = take_all();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]->max_values[0], 0.5f);
  EXPECT_EQ(batches[1]->max_values[0], 0.0f);
}

TEST_F(waveform_fixture, samples_beyond_full_scale_are_clamped) {
  prepare(2, 48000, 1500);
  // Channel 0's 3.0 is expected as a max of 1.0 and channel 1's -1.5 as a min of -1.0 (index 1 is
  // channel 1 in the interleaved layout).
  push(1500, [](int c, long) { return c == 0 ? 3.0f : -1.5f; });
  const auto b = take_all();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->max_values[0], 1.0f);
  EXPECT_EQ(b[0]->min_values[1], -1.0f);
}

// Nine blocks of 512 make 4608 samples, three pixels per round. The model takes and returns them
// outside the counted scope, so the pool refills before the next round.
TEST_F(waveform_fixture, audio_side_allocates_nothing_in_steady_state_even_on_overflow) {
  channels_in_use = 12;
  prepare(12, 48000, 512);
  std::vector<std::vector<float>> data(12, std::vector<float>(512, 0.3f));
  std::vector<const float*> pointers;
  for (auto& d : data) pointers.push_back(d.data());
  size_t allocations = 0, frees = 0;
  for (int round = 0; round < 50; ++round) {
    {
      test_support::allocation_scope_t scope;
      for (int n = 0; n < 9; ++n) feed->process_waveform(pointers.data(), 12, 512);
      allocations += scope.count();
      frees += scope.frees();
    }
    model.process_batches();  // the drawing side gives the batches back
  }
  {
    test_support::allocation_scope_t scope;  // nobody draws: the ring overflows
    for (int n = 0; n < 1000; ++n) feed->process_waveform(pointers.data(), 12, 512);
    allocations += scope.count();
    frees += scope.frees();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  // With the 32-slot ring from 12 channels at 512, 31 batches are expected to wait after overflow,
  // leaving one in the pool.
  EXPECT_EQ(feed->waiting(), 31u) << "at most D - 1 batches wait";
  EXPECT_EQ(feed->pool_size(), 1u);
}

TEST_F(waveform_fixture, overflow_keeps_only_the_newest_batches) {
  channels_in_use = 1;
  prepare(1, 48000, 1500);  // D = ceil(32 / 3) = 11 -> 16 slots
  ASSERT_EQ(feed->ring_slots(), 16);
  // Each push is one pixel whose value is n / 100, so a pixel's age can be read off its value.
  for (int n = 1; n <= 40; ++n) push(1500, [n](int, long) { return static_cast<float>(n) / 100.0f; });
  model.process_batches();
  const auto& h = model.history();
  EXPECT_NEAR(h.max_at(0, 0), 0.40f, 1e-6);   // newest
  // From 0.40 back to 0.26 is 14 steps, so 15 pixels survive: one fewer than the 16 slots.
  EXPECT_NEAR(h.max_at(0, 14), 0.26f, 1e-6);  // the 15th newest: the oldest kept
  EXPECT_EQ(h.max_at(0, 15), 0.0f);           // dropped
  EXPECT_EQ(feed->pool_size(), 16u);
}

TEST_F(waveform_fixture, silence_scrolls_on_when_no_audio_arrives) {
  channels_in_use = 1;
  prepare(1, 48000, 512);
  g_now_us = 5'000'000;
  model.process_batches();
  // The history writes downward, so the pixel count is after_batch minus the current write
  // position, with unsigned wrap.
  EXPECT_EQ(model.history().write_position(), 0u) << "no silence before the first batch";

  push(1500, [](int, long) { return 0.7f; });  // one pixel stamped now
  model.process_batches();
  const uint64_t stamp = g_now_us;
  ASSERT_EQ(model.last_timestamp_us(), stamp);
  const uint32_t after_batch = model.history().write_position();

  // One pixel of 1500 samples at 48 kHz lasts 31250 us.
  g_now_us = stamp + 2 * 31250 - 1;  // within two block times of 1500 samples: nothing yet
  model.process_batches();
  EXPECT_EQ(model.history().write_position(), after_batch);

  g_now_us = stamp + 100000;  // 3 whole periods; 6,250 us carry over
  model.process_batches();
  EXPECT_EQ(after_batch - model.history().write_position(), 3u);
  // 100000 - 6250 = 93750, three periods; the carry is kept by moving the stamp only by whole
  // periods.
  EXPECT_EQ(model.last_timestamp_us(), stamp + 93750);
  EXPECT_EQ(model.history().max_at(0, 0), 0.0f);
  // Index 0 is the newest pixel (silence), so the 0.7 pixel now sits three places back.
  EXPECT_NEAR(model.history().max_at(0, 3), 0.7f, 1e-6);

  g_now_us = stamp + 160000;  // 66,250 us after the carried-over stamp: two more periods
  model.process_batches();
  EXPECT_EQ(after_batch - model.history().write_position(), 5u);
  // 160000 - 93750 = 66250 us holds two periods (62500), moving the stamp to 156250.
  EXPECT_EQ(model.last_timestamp_us(), stamp + 156250);

  g_now_us += 60'000'000;  // a minute: at most one ring of silence
  model.process_batches();
  // The minute of silence adds only 64 pixels, the history's ring size.
  EXPECT_EQ(after_batch - model.history().write_position(), 5u + 64u);
}

TEST_F(waveform_fixture, steady_audio_in_short_blocks_gets_no_silent_pixels) {
  channels_in_use = 1;
  prepare(1, 48000, 512);  // a batch every third block: 32 ms apart, more than two blocks
  for (int n = 1; n <= 60; ++n) {
    g_now_us += 10667;
    push(512, [](int, long) { return 0.5f; });
    if (n % 2 == 0) model.process_batches();  // a frame every 21 ms
  }
  g_now_us += 31900;  // the next batch is due; a frame comes first
  model.process_batches();
  const auto& h = model.history();
  // Pixels written since the start, counted down from 0. 60 blocks of 512 make 30720 samples, 20
  // whole pixels, all of them audio.
  const uint32_t pixels = 0u - h.write_position();
  EXPECT_EQ(pixels, 20u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(h.max_at(0, k), 0.5f) << "pixel " << k;
}

TEST_F(waveform_fixture, history_restarts_on_new_rate_scale_or_points_but_not_on_same_reset) {
  channels_in_use = 1;
  prepare(1, 48000, 1500);
  push(1500, [](int, long) { return 0.5f; });
  model.process_batches();
  // Resetting with the same channel count and rate is expected to keep the history.
  feed->reset(1, 48000);  // unchanged: the history stays
  feed->pre_heat(1500);
  model.process_batches();
  EXPECT_EQ(model.history().max_at(0, 0), 0.5f);

  // Scale factor 2 doubles the history ring from 64 to 128 and clears it.
  model.scale_factor_changed(2.0f);
  EXPECT_EQ(model.history().ring_size(), 128);
  EXPECT_EQ(model.history().max_at(0, 0), 0.0f);

  push(1500, [](int, long) { return 0.5f; });
  model.process_batches();
  feed->reset(2, 48000);  // another channel count
  model.process_batches();
  EXPECT_EQ(model.history().channels(), 2);
  EXPECT_EQ(model.history().max_at(0, 0), 0.0f);
}

TEST_F(waveform_fixture, lane_data_and_uniforms_follow_the_descriptor) {
  channels_in_use = 2;
  prepare(2, 48000, 1500);
  push(1500, [](int c, long) { return c == 0 ? 0.5f : -0.25f; });
  std::vector<float> mins, maxs, lanes;
  auto d = cs_waveform_descriptor;
  d.channels = 2;
  d.lane_width = 0;
  model.set_waveform_descriptor(d);
  model.process_batches();
  // Lane width 0 makes lane_data report nothing to draw.
  EXPECT_FALSE(model.lane_data(mins, maxs, lanes)) << "lane width 0 draws nothing";
  EXPECT_EQ(feed->waiting(), 0u) << "but batches are still taken";

  d.lane_width = 37;
  model.set_waveform_descriptor(d);
  ASSERT_TRUE(model.lane_data(mins, maxs, lanes));
  // 56 points per channel with lane width 37.
  ASSERT_EQ(mins.size(), 2u * 56);
  EXPECT_EQ(maxs[0], 0.5f);
  // mins[56] is channel 1's first point, so lane data is laid out channel by channel, unlike the
  // interleaved batches.
  EXPECT_EQ(mins[56], -0.25f);
  EXPECT_EQ(lanes, (std::vector<float>{19, 0, 57, 0}));
  // 55 segments join the 56 points of each channel, six vertices per segment.
  EXPECT_EQ(model.vertex_count(), 2 * 55 * 6);
  const auto& u = model.uniforms();
  EXPECT_EQ(u.colour2, meter_colour(0xc2eb6200u));
  EXPECT_EQ(u.lane_width, 37.0f);
  EXPECT_EQ(u.points_i, 56);
  EXPECT_EQ(u.shader_scalar, 0.5f);
}

TEST(waveform_batch, bytes_round_trip_and_malformed_input_is_refused) {
  waveform_batch_t batch;
  batch.timestamp_us = 123456789;
  batch.channels = 2;
  batch.pixels = 3;
  batch.min_values = {-1, -0.5f, -0.25f, 0, -0.1f, -0.2f};
  batch.max_values = {1, 0.5f, 0.25f, 0, 0.1f, 0.2f};
  std::vector<uint8_t> bytes;
  waveform_serialize_batch(batch, bytes);
  waveform_batch_t back;
  ASSERT_TRUE(waveform_deserialize_batch(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.timestamp_us, batch.timestamp_us);
  EXPECT_EQ(back.min_values, batch.min_values);
  EXPECT_EQ(back.max_values, batch.max_values);
  // Input one byte short is refused.
  EXPECT_FALSE(waveform_deserialize_batch(bytes.data(), bytes.size() - 1, back));
  bytes[8] = 0xff;  // channel count out of range
  EXPECT_FALSE(waveform_deserialize_batch(bytes.data(), bytes.size(), back));

  waveform_timing_t timing{48000, 512, 12, 7}, timing_back;
  bytes.clear();
  waveform_serialize_timing(timing, bytes);
  ASSERT_TRUE(waveform_deserialize_timing(bytes.data(), bytes.size(), timing_back));
  EXPECT_EQ(timing_back.sample_rate, 48000);
  EXPECT_EQ(timing_back.block_size, 512);
  EXPECT_EQ(timing_back.generation, 7u);
}

}  // namespace

namespace {

TEST(waveform_fold, fast_fold_matches_the_reference) {
  uint32_t seed = 7;
  // The lengths cover empty input and lengths on and around multiples of 8, up to one pixel's 1500
  // samples.
  for (const int count : {0, 1, 7, 8, 9, 511, 512, 1500}) {
    std::vector<float> x(static_cast<size_t>(count));
    for (float& v : x) {
      // A fixed-seed linear congruential generator makes every run fold the same data.
      seed = seed * 1664525u + 1013904223u;
      // seed >> 8 leaves 24 bits; / 2^24 maps to [0, 1), then to [-1, 1), then to [-1.5, 1.5).
      v = (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * 1.5f;  // beyond +-1 too
    }
    // Non-zero starting bounds check that folding widens the given lo and hi rather than replacing
    // them; with count 0 both must come back unchanged.
    for (const float start : {0.0f, -0.9f, 0.9f}) {
      float lo_ref = start, hi_ref = start, lo = start, hi = start;
      waveform_fold_reference(x.data(), count, lo_ref, hi_ref);
      waveform_fold(x.data(), count, lo, hi);
      // Exact equality is required, not closeness, since both are plain min and max.
      EXPECT_EQ(lo, lo_ref) << count;
      EXPECT_EQ(hi, hi_ref) << count;
    }
  }
}

}  // namespace
