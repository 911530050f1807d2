#include "devices/device_buffer2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support/alloc_counter.h"

namespace {

using param_t = device_buffer2_t::buffer_param_t;

// Planar channels with stable pointers for push and pull.
struct planar_t {
  planar_t(int channels, int frames) : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames))) {
    for (auto& c : data) pointers.push_back(c.data());
  }
  void fill(float value) {
    for (auto& c : data) std::fill(c.begin(), c.end(), value);
  }
  // Channel c, frame i holds 1000 * (c + 1) + first + i.
  void ramp(int first) {
    for (size_t c = 0; c < data.size(); ++c) {
      for (size_t i = 0; i < data[c].size(); ++i) data[c][i] = 1000.0f * static_cast<float>(c + 1) + static_cast<float>(first) + static_cast<float>(i);
    }
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

bool all_equal(const std::vector<float>& v, size_t from, size_t to, float value) {
  for (size_t i = from; i < to; ++i) {
    if (v[i] != value) return false;
  }
  return true;
}

// Pulls away the silent cushion so the next push is what the next pull sees.
void drain(device_buffer2_t& b, int channels) {
  planar_t sink(channels, b.fill_level());
  b.pull(sink.pointers.data(), b.fill_level(), channels, 0, 0);
  ASSERT_EQ(b.fill_level(), 0);
}

TEST(device_buffer2, fresh_layout_starts_at_the_cushion_of_silence) {
  device_buffer2_t b(param_t{2, 512}, param_t{2, 512});
  EXPECT_TRUE(b.can_start_pulling());
  EXPECT_EQ(b.start_level(), 1024u);
  EXPECT_EQ(b.capacity(), 2048u);
  planar_t sink(2, 512);
  sink.fill(7.0f);
  EXPECT_EQ(b.pull(sink.pointers.data(), 512, 2, 0, 0), 512);
  EXPECT_TRUE(all_equal(sink.data[0], 0, 512, 0.0f));
  EXPECT_TRUE(all_equal(sink.data[1], 0, 512, 0.0f));
}

TEST(device_buffer2, layout_sizes) {
  struct case_t {
    int source, sink;
    uint32_t override_frames, start_level, capacity;
  };
  const case_t cases[] = {
      {512, 256, 0, 1024, 2048},
      {441, 441, 0, 882, 2048},
      {512, 512, 8192, 1024, 8192},
      {512, 512, 3000, 1024, 4096},  // an override is rounded up to a power of two
      {512, 512, 1024, 1024, 2048},  // and never below cushion plus block
      {4096, 64, 0, 8192, 16384},
  };
  for (const case_t& c : cases) {
    device_buffer2_t b;
    b.override_buffer_size(c.override_frames);
    b.update_source({2, c.source});
    b.update_sink({2, c.sink});
    EXPECT_EQ(b.start_level(), c.start_level) << c.source << "/" << c.sink;
    EXPECT_EQ(b.capacity(), c.capacity) << c.source << "/" << c.sink;
    EXPECT_EQ(b.fill_level(), static_cast<int>(c.start_level));
  }
}

TEST(device_buffer2, underrun_returns_what_there_is_and_pads_with_zeros) {
  device_buffer2_t b(param_t{2, 256}, param_t{2, 256});
  drain(b, 2);
  planar_t source(2, 100);
  source.ramp(0);
  b.push(source.pointers.data(), 100, 2);
  planar_t sink(2, 256);
  sink.fill(7.0f);
  EXPECT_EQ(b.pull(sink.pointers.data(), 256, 2, 0, 0), 100);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(std::vector<float>(sink.data[c].begin(), sink.data[c].begin() + 100), source.data[c]);
    EXPECT_TRUE(all_equal(sink.data[c], 100, 256, 0.0f));
  }
  EXPECT_FALSE(b.can_start_pulling());
}

TEST(device_buffer2, pull_channel_ranges) {
  struct case_t {
    int num_channels, first_source, first_dest;
    std::vector<int> expected_ring_channel;  // per destination channel; -1 means zeros
  };
  const case_t cases[] = {
      {4, 0, 0, {0, 1, -1, -1}},
      {3, 0, 1, {-1, 0, 1}},
      {1, 1, 0, {1}},
      {2, 1, 0, {1, -1}},
      {2, 5, 0, {-1, -1}},
  };
  for (const case_t& c : cases) {
    device_buffer2_t b(param_t{2, 64}, param_t{c.num_channels, 64});
    drain(b, 2);
    planar_t source(2, 64);
    source.ramp(0);
    b.push(source.pointers.data(), 64, 2);
    planar_t sink(c.num_channels, 64);
    sink.fill(7.0f);
    EXPECT_EQ(b.pull(sink.pointers.data(), 64, c.num_channels, c.first_source, c.first_dest), 64);
    for (int d = 0; d < c.num_channels; ++d) {
      const int ring = c.expected_ring_channel[static_cast<size_t>(d)];
      if (ring < 0) {
        EXPECT_TRUE(all_equal(sink.data[d], 0, 64, 0.0f)) << "dest " << d;
      } else {
        EXPECT_EQ(sink.data[d], source.data[ring]) << "dest " << d;
      }
    }
  }
}

TEST(device_buffer2, narrower_push_zeros_the_other_ring_channels) {
  device_buffer2_t b(param_t{12, 128}, param_t{12, 128});
  drain(b, 12);
  planar_t full(12, 128);
  full.fill(5.0f);
  // Fill the whole ring with non-zero samples, so stale data would show.
  for (uint32_t written = 0; written < b.capacity(); written += 128) {
    b.push(full.pointers.data(), 128, 12);
    planar_t sink(12, 128);
    b.pull(sink.pointers.data(), 128, 12, 0, 0);
  }
  planar_t two(2, 128);
  two.ramp(0);
  b.push(two.pointers.data(), 128, 2);
  planar_t sink(12, 128);
  sink.fill(7.0f);
  ASSERT_EQ(b.pull(sink.pointers.data(), 128, 12, 0, 0), 128);
  EXPECT_EQ(sink.data[0], two.data[0]);
  EXPECT_EQ(sink.data[1], two.data[1]);
  for (int c = 2; c < 12; ++c) EXPECT_TRUE(all_equal(sink.data[c], 0, 128, 0.0f)) << c;
}

TEST(device_buffer2, oversize_push_keeps_the_newest_block_and_logs) {
  devices_test::log_capture_t log;
  device_buffer2_t b(param_t{1, 512}, param_t{1, 512});
  drain(b, 1);
  planar_t source(1, 1500);
  source.ramp(0);
  b.push(source.pointers.data(), 1500, 1);
  EXPECT_EQ(b.fill_level(), 512);
  planar_t sink(1, 512);
  ASSERT_EQ(b.pull(sink.pointers.data(), 512, 1, 0, 0), 512);
  EXPECT_EQ(sink.data[0], std::vector<float>(source.data[0].begin() + 988, source.data[0].end()));
  EXPECT_TRUE(log.contains(
      "device_buffer2_t::push: to many samples received - buffer size: 512, num received frames: 1500"));
}

// A ring shorter than the two sides need is lengthened (a block must fit behind the cushion),
// so even an oversized push stays inside it and arrives after the cushion.
TEST(device_buffer2, oversize_push_never_writes_past_a_small_fixed_ring) {
  device_buffer2_t b;
  b.override_buffer_size(256);
  b.update_source({1, 512});
  b.update_sink({1, 512});
  EXPECT_EQ(b.capacity(), 2048u);
  drain(b, 1);
  planar_t source(1, 1500);
  source.ramp(0);
  b.push(source.pointers.data(), 1500, 1);
  planar_t sink(1, 512);
  ASSERT_EQ(b.pull(sink.pointers.data(), 512, 1, 0, 0), 512);
  EXPECT_EQ(sink.data[0].back(), source.data[0].back());
}

// The producer never writes over frames the sink has not read: the block that finds the ring
// full is dropped, and the sink's next pull restores a cushion of silence behind the writer,
// followed by the producer's next block.
TEST(device_buffer2, overrun_restores_the_cushion_behind_the_writer) {
  device_buffer2_t b(param_t{1, 512}, param_t{1, 512});  // cushion 1024, ring 2048
  drain(b, 1);
  planar_t block(1, 512);
  for (int k = 1; k <= 5; ++k) {  // blocks 1-4 fill the ring, block 5 overruns it
    block.fill(static_cast<float>(k));
    b.push(block.pointers.data(), 512, 1);
  }
  EXPECT_EQ(b.fill_level(), 2048);
  EXPECT_EQ(b.overruns(), 0u);  // announced by the sink when it honours the reset
  planar_t sink(1, 512);
  sink.fill(7.0f);
  ASSERT_EQ(b.pull(sink.pointers.data(), 512, 1, 0, 0), 512);
  EXPECT_EQ(b.overruns(), 1u);
  EXPECT_TRUE(all_equal(sink.data[0], 0, 512, 0.0f));
  block.fill(6.0f);
  b.push(block.pointers.data(), 512, 1);
  ASSERT_EQ(b.pull(sink.pointers.data(), 512, 1, 0, 0), 512);
  EXPECT_TRUE(all_equal(sink.data[0], 0, 512, 0.0f));
  ASSERT_EQ(b.pull(sink.pointers.data(), 512, 1, 0, 0), 512);
  EXPECT_TRUE(all_equal(sink.data[0], 0, 512, 6.0f));
  EXPECT_EQ(b.fill_level(), 0);
}

TEST(device_buffer2, invalid_layout_ignores_pushes_and_pulls_silence) {
  devices_test::log_capture_t log;
  device_buffer2_t b(param_t{2, 512}, param_t{2, 0});
  EXPECT_FALSE(b.valid());
  EXPECT_FALSE(b.can_start_pulling());
  planar_t source(2, 512);
  source.fill(1.0f);
  b.push(source.pointers.data(), 512, 2);
  planar_t sink(2, 512);
  sink.fill(7.0f);
  EXPECT_EQ(b.pull(sink.pointers.data(), 512, 2, 0, 0), 0);
  EXPECT_TRUE(all_equal(sink.data[0], 0, 512, 0.0f));
  EXPECT_TRUE(all_equal(sink.data[1], 0, 512, 0.0f));
  EXPECT_TRUE(log.contains(
      "device_buffer2_t::update_sn, invalid buffer size: m_source_param.buffer_size: 512, m_sink_param.buffer_size: 0"));
  device_buffer2_t fresh;
  EXPECT_EQ(fresh.pull(sink.pointers.data(), 512, 2, 0, 0), 0);
}

TEST(device_buffer2, layout_waits_for_both_sides_and_relayout_restarts_from_the_cushion) {
  device_buffer2_t b;
  b.update_source({2, 256});
  EXPECT_FALSE(b.valid());
  b.update_sink({2, 256});
  EXPECT_TRUE(b.valid());
  drain(b, 2);
  b.update_sink({2, 128});
  EXPECT_EQ(b.fill_level(), 512);
}

// Different block sizes on both sides, across many wraps of the ring: nothing lost or repeated.
TEST(device_buffer2, stream_crosses_clocks_and_ring_wraps_intact) {
  device_buffer2_t b(param_t{2, 441}, param_t{2, 512});
  planar_t source(2, 441);
  planar_t sink(2, 512);
  int pushed = 0;
  int pulled = -static_cast<int>(b.start_level());  // the cushion comes first
  for (int round = 0; round < 200; ++round) {
    while (pushed - pulled < 1400) {
      source.ramp(pushed);
      b.push(source.pointers.data(), 441, 2);
      pushed += 441;
    }
    ASSERT_EQ(b.pull(sink.pointers.data(), 512, 2, 0, 0), 512);
    for (int i = 0; i < 512; ++i, ++pulled) {
      if (pulled < 0) continue;
      ASSERT_EQ(sink.data[1][static_cast<size_t>(i)], 2000.0f + static_cast<float>(pulled));
    }
  }
}

// A producer and a consumer on their own threads while the control thread lays the buffer out
// again: every sample the consumer sees is one the producer wrote or silence.
TEST(device_buffer2, concurrent_push_pull_and_relayout_stay_in_bounds) {
  device_buffer2_t b(param_t{4, 256}, param_t{4, 256});
  std::atomic<bool> done{false};
  std::atomic<bool> foreign{false};
  std::thread producer([&] {
    planar_t source(4, 256);
    source.fill(1.0f);
    while (!done) b.push(source.pointers.data(), 256, 4);
  });
  std::thread consumer([&] {
    planar_t sink(4, 256);
    while (!done) {
      b.pull(sink.pointers.data(), 256, 4, 0, 0);
      for (auto& c : sink.data) {
        for (float v : c) foreign = foreign || (v != 0.0f && v != 1.0f);
      }
    }
  });
  for (int i = 0; i < 200; ++i) b.update_sink({4, 64 << (i % 4)});
  done = true;
  producer.join();
  consumer.join();
  EXPECT_FALSE(foreign);
}

TEST(device_buffer2, push_and_pull_allocate_nothing) {
  device_buffer2_t b(param_t{12, 512}, param_t{12, 512});
  planar_t source(12, 512);
  planar_t sink(12, 512);
  test_support::allocation_scope_t scope;
  for (int i = 0; i < 100; ++i) {
    b.push(source.pointers.data(), 512, 12);
    b.pull(sink.pointers.data(), 512, 12, 0, 0);
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace

namespace give_back {

// One cycle of two sides on one clock: the source pushes a block of a sine, then the sink pulls
// one; returns the fill the sink met before its pull.
struct clocked_pair_t {
  // A long ring, as the engine's render bridge has, so a stall fills it without overrunning it.
  explicit clocked_pair_t(int block) : block(block), in(1, block), out(1, block) {
    ring.override_buffer_size(8192);
    ring.update_source(param_t{1, block});
    ring.update_sink(param_t{1, block});
  }
  int cycle(bool push = true, bool pull = true) {
    if (push) {
      for (int i = 0; i < block; ++i) in.data[0][static_cast<size_t>(i)] = static_cast<float>(std::sin(0.01 * static_cast<double>(pushed++)));
      ring.push(in.pointers.data(), block, 1);
    }
    const int fill = ring.fill_level();
    if (pull) {
      ring.pull(out.pointers.data(), block, 1, 0, 0);
      heard.insert(heard.end(), out.data[0].begin(), out.data[0].end());
    }
    return fill;
  }
  device_buffer2_t ring;
  int block;
  planar_t in, out;
  int64_t pushed = 0;
  std::vector<float> heard;
};

// The largest sample-to-sample step in `v` from `from` on.
float largest_step(const std::vector<float>& v, size_t from) {
  float step = 0;
  for (size_t i = from + 1; i < v.size(); ++i) step = std::max(step, std::abs(v[i] - v[i - 1]));
  return step;
}

TEST(device_buffer2_give_back, steady_sides_keep_their_latency) {
  clocked_pair_t pair(256);  // cushion 512
  for (int k = 0; k < 400; ++k) EXPECT_EQ(pair.cycle(), 512 + 256);
  EXPECT_EQ(pair.ring.frames_given_back(), 0u);
  // Sample-exact: the sine comes out one cushion late, unbroken.
  for (size_t i = 512; i < pair.heard.size(); ++i) ASSERT_EQ(pair.heard[i], static_cast<float>(std::sin(0.01 * static_cast<double>(i - 512)))) << i;
}

struct stall_case_t {
  const char* name;
  int stalled_cycles;  // cycles the sink skips while the source goes on
};

class stall_test : public ::testing::TestWithParam<stall_case_t> {};

TEST_P(stall_test, a_stalled_sink_gives_the_surplus_back_without_a_click) {
  clocked_pair_t pair(256);
  for (int k = 0; k < 40; ++k) pair.cycle();
  for (int k = 0; k < GetParam().stalled_cycles; ++k) pair.cycle(true, false);
  const size_t stall_end = pair.heard.size();
  EXPECT_EQ(pair.cycle(), 512 + 256 + 256 * GetParam().stalled_cycles) << "the stall left its surplus";
  int fill = 0;
  for (int k = 0; k < 100; ++k) fill = pair.cycle();
  EXPECT_EQ(fill, 512 + 256) << "back to the latency of the two sides";
  EXPECT_EQ(pair.ring.frames_given_back(), 256u * static_cast<uint32_t>(GetParam().stalled_cycles));
  // The sine's own largest step is 0.01; the jump is crossfaded over 64 frames.
  EXPECT_LT(largest_step(pair.heard, stall_end), 0.05f);
}

INSTANTIATE_TEST_SUITE_P(cases, stall_test,
                         ::testing::Values(stall_case_t{"one_block", 1}, stall_case_t{"four_blocks", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace give_back

namespace drift {

using give_back::clocked_pair_t;
using give_back::largest_step;

struct clock_case_t {
  const char* name;
  int source_every;  // the source skips one cycle in this many (slower clock), 0: never
  int sink_every;    // the sink skips one cycle in this many (the source's clock is faster), 0: never
};

class clock_test : public ::testing::TestWithParam<clock_case_t> {};

// Ten minutes of two clocks 100 ppm apart at 256-frame blocks (an extra or a missing block about
// every 10 000 cycles, here compressed to one in 300 so the drift is seen many times): the fill
// stays within the cushion and a block, the sound never stops, and no correction clicks.
TEST_P(clock_test, drifting_clocks_stay_within_the_cushion_without_gaps_or_clicks) {
  const clock_case_t& c = GetParam();
  clocked_pair_t pair(256);  // cushion 512
  int lowest = INT32_MAX, highest = 0;
  for (int k = 1; k <= 6000; ++k) {
    const bool push = c.source_every == 0 || k % c.source_every != 0;
    const bool pull = c.sink_every == 0 || k % c.sink_every != 0;
    const int fill = pair.cycle(push, pull);
    if (k > 100 && pull) {
      lowest = std::min(lowest, fill);
      highest = std::max(highest, fill);
    }
  }
  std::printf("[ figures ] %s: fill before a pull %d to %d frames (cushion 512); %u frames given back, %u taken back\n",
              c.name, lowest, highest, pair.ring.frames_given_back(), pair.ring.frames_taken_back());
  EXPECT_GE(lowest, 256) << "the sink never ran dry";
  EXPECT_LE(highest, 512 + 256 + 256 + 256) << "surplus is given back";
  EXPECT_LT(largest_step(pair.heard, 512), 0.05f) << "the sine's own step is 0.01";
}

INSTANTIATE_TEST_SUITE_P(cases, clock_test,
                         ::testing::Values(clock_case_t{"slower_source", 300, 0}, clock_case_t{"faster_source", 0, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace drift
