// The bridge ring under two real threads: a producer and a consumer with different block sizes,
// stalls that overrun the ring and bursts that drain it. The signal is a frame counter, so the
// consumer can check every frame it gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_buffer2.h"

namespace {

using param_t = device_buffer2_t::buffer_param_t;

// Every channel carries the counter, odd channels negated: a frame read while the producer
// was writing it shows as channels that disagree.
constexpr int c_channels = 8;
float signed_sample(size_t channel, float counter) { return channel % 2 == 0 ? counter : -counter; }

// Counter values stay below 2^24, where floats count exactly.
constexpr uint32_t c_frames_to_send = 15'000'000;

void busy_wait(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Follows the consumer's stream: frames come in order from the counter; the only exceptions are
// the silent cushion at the start, zeros padding a short pull, and an overrun the ring announced:
// from the start of the pull that honoured it, a silent cushion and then a jump forward.
class stream_checker_t {
 public:
  /// Returns an empty string while the stream is sound, else what went wrong.
  std::string check_pull(const std::vector<std::vector<float>>& channels, int frames, int taken, bool announced_reset) {
    if (announced_reset) {
      jump_allowed_ = true;
      ++resets_;
    }
    for (int i = 0; i < frames; ++i) {
      const float v = channels[0][static_cast<size_t>(i)];
      for (size_t c = 1; c < channels.size(); ++c) {
        if (channels[c][static_cast<size_t>(i)] != signed_sample(c, v)) return describe("channels disagree", i, v);
      }
      if (i >= taken) {
        if (v != 0.0f) return describe("pad is not silence", i, v);
        continue;
      }
      ++delivered_;
      if (v == 0.0f) {
        if (started_ && !jump_allowed_) return describe("silence inside the stream", i, v);
        continue;
      }
      const auto value = static_cast<uint32_t>(v);
      if (value != expected_ && !(jump_allowed_ && value > expected_)) {
        return describe("out of order", i, v);
      }
      started_ = true;
      jump_allowed_ = false;
      expected_ = value + 1;
    }
    if (taken < frames) ++underruns_;
    return {};
  }

  uint32_t resets() const { return resets_; }
  uint32_t underruns() const { return underruns_; }
  uint32_t last() const { return expected_ - 1; }

 private:
  std::string describe(const char* what, int i, float v) const {
    std::ostringstream s;
    s << what << " at frame " << i << " of a pull (ring frame " << delivered_ << "): got " << v << ", expected "
      << expected_;
    return s.str();
  }

  uint64_t delivered_ = 0;
  uint32_t expected_ = 1;
  bool started_ = false;
  bool jump_allowed_ = false;
  uint32_t resets_ = 0;
  uint32_t underruns_ = 0;
};

TEST(device_buffer2_stress, two_threads_deliver_the_counter_in_order_through_overruns_and_underruns) {
  constexpr int source_block = 160;
  constexpr int sink_block = 256;
  device_buffer2_t b(param_t{c_channels, source_block}, param_t{c_channels, sink_block});
  std::atomic<bool> producer_done{false};

  std::thread producer([&] {
    const int sizes[] = {source_block, 97, 13, source_block, 150};
    std::vector<std::vector<float>> data(c_channels, std::vector<float>(source_block));
    std::vector<const float*> channels;
    for (const auto& c : data) channels.push_back(c.data());
    std::mt19937 random(7);
    uint32_t counter = 1;
    for (int k = 0; counter < c_frames_to_send; ++k) {
      const int frames = sizes[k % 5];
      for (int i = 0; i < frames; ++i, ++counter) {
        for (size_t c = 0; c < data.size(); ++c) data[c][static_cast<size_t>(i)] = signed_sample(c, static_cast<float>(counter));
      }
      b.push(channels.data(), frames, c_channels);
      // Now and then the producer pauses, so the consumer runs the ring dry.
      if (random() % 128 == 0) std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    producer_done = true;
  });

  stream_checker_t checker;
  std::string fault;
  {
    const int sizes[] = {sink_block, 31, 200, 17, 31};
    std::vector<std::vector<float>> data(c_channels, std::vector<float>(sink_block));
    std::vector<float*> channels;
    for (auto& c : data) channels.push_back(c.data());
    std::mt19937 random(11);
    uint32_t overruns_seen = 0;
    for (int k = 0; fault.empty(); ++k) {
      const bool last_round = producer_done.load();
      const int frames = sizes[k % 5];
      const int taken = b.pull(channels.data(), frames, c_channels, 0, 0);
      const uint32_t overruns = b.overruns();
      fault = checker.check_pull(data, frames, taken, overruns != overruns_seen);
      overruns_seen = overruns;
      if (last_round && taken == 0) break;
      // In every other stretch the consumer is the slower clock, so the ring fills while it pulls.
      if ((k / 512) % 2 == 1) busy_wait(std::chrono::microseconds(40));
      // Now and then the consumer stalls long enough for the producer to overrun the ring.
      if (random() % 128 == 0) std::this_thread::sleep_for(std::chrono::microseconds(3000));
    }
  }
  producer.join();
  std::printf("overruns honoured: %u, short pulls: %u, last counter value: %u\n", checker.resets(), checker.underruns(),
              checker.last());
  EXPECT_EQ(fault, "");
  // The run provoked both kinds of trouble, and still reached the end of the counter.
  EXPECT_GT(checker.resets(), 0u);
  EXPECT_GT(checker.underruns(), 0u);
  EXPECT_GE(checker.last(), c_frames_to_send / 2);
}

}  // namespace
