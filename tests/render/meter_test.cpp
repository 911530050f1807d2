/*
 * Tests the mtr meter record. It covers per-block levels in dB, taken from the largest absolute
 * sample and clamped between a -72 floor and a 12 ceiling. It covers fall and stepped peak-hold
 * ballistics driven by microsecond timestamps, null, trimmed and empty input, and the JSON view in
 * linear amplitude. It also checks that an update skips its block while a reader holds the record,
 * and that the fast block-peak kernel matches its reference. prepare must run before feeding, and
 * feed advances now_us by 10 ms per block.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "render/meter.h"

namespace {

constexpr double c_rate = 48000.0;
constexpr int c_frames = 480;  // 10 ms at 48 kHz

class meter_test : public ::testing::Test {
 protected:
  void SetUp() override { prepare(1); }

  // Sets rate, channel count and channel storage, then reset_all; tests call it again to start a
  // case from a fresh record.
  void prepare(int channels) {
    mtr::set_sample_rate(info, c_rate);
    mtr::set_num_channels(info, channels);
    mtr::set_channels_size(info, channels);
    mtr::reset_all(info);
  }

  // One block per channel of constant `value`, 10 ms after the previous one.
  void feed(float value, int channels = 1) {
    std::vector<float> block(c_frames, value);
    std::vector<const float*> pointers(static_cast<size_t>(channels), block.data());
    // 480 frames at 48 kHz last 10 ms, so the timestamp advances by 10000 µs to match; the fall is
    // measured from these timestamps.
    now_us += 10000;
    mtr::update_meters_at(info, pointers.data(), channels, 0, c_frames, now_us);
  }

  float level(int ch = 0) const { return info.channels[static_cast<size_t>(ch)].level; }
  float peak(int ch = 0) const { return info.channels[static_cast<size_t>(ch)].peak_hold; }

  mtr::meter_info_t info;
  uint64_t now_us = 1'700'000'000'000'000;
};

TEST_F(meter_test, block_levels) {
  struct level_case {
    std::vector<float> samples;
    float expected_db;
  };
  // Expected dB is 20·log10 of the largest absolute sample, clamped: 8.0 would give 18.06 but hits
  // the 12 dB ceiling, 0.25 gives -12.0412, and 0.00025 gives about -72.04, clamped to the -72
  // floor.
  const level_case cases[] = {
      {{0.0f, 0.0f}, -72.0f},
      {{8.0f, -1.0f}, 12.0f},             // the ceiling, not 18.06 dB
      {{-0.25f, -0.1f}, -12.0412f},       // the negative extreme counts
      {{0.5f, -0.5f, 0.25f}, -6.0206f},
      {{0.00025f}, -72.0f},               // at the floor amplitude
  };
  for (const auto& c : cases) {
    // A fresh record per case, so the first block sets level and peak outright, with no fall from
    // an earlier block.
    prepare(1);
    const float* pointers[] = {c.samples.data()};
    mtr::update_meters_at(info, pointers, 1, 0, static_cast<int>(c.samples.size()), now_us);
    EXPECT_NEAR(level(), c.expected_db, 1e-3) << c.samples[0];
    EXPECT_NEAR(peak(), c.expected_db, 1e-3) << c.samples[0];
  }
}

TEST_F(meter_test, fall_and_stepped_peak_hold_ballistics) {
  feed(1.0f);
  EXPECT_FLOAT_EQ(level(), 0.0f);
  EXPECT_FLOAT_EQ(peak(), 0.0f);
  // Silence lets the level fall 11.8 dB per second, so 10 ms later it reads -0.118 dB, and the
  // peak reads the same.
  feed(0.0f);
  EXPECT_NEAR(level(), -0.118f, 1e-4);
  EXPECT_NEAR(peak(), -0.118f, 1e-4);
  // The peak now holds: silent blocks 2 through 81 leave it at -0.118 dB while the level keeps
  // falling.
  for (int block = 2; block <= 81; ++block) feed(0.0f);
  EXPECT_NEAR(peak(), -0.118f, 1e-4) << "held through the 81st silent block";
  // At the 82nd silent block the hold ends and the peak steps down to the level, -0.118 × 82 =
  // -9.676 dB.
  feed(0.0f);  // 82nd
  EXPECT_NEAR(peak(), -9.676f, 1e-3);
  for (int block = 83; block <= 100; ++block) feed(0.0f);
  // 100 silent blocks make one second, so the level reads -11.8 dB.
  EXPECT_NEAR(level(), -11.8f, 1e-3);
  for (int block = 101; block <= 163; ++block) feed(0.0f);
  // The hold restarts from block 82, so at block 163 the peak steps again, to -0.118 × 163 =
  // -19.234 dB.
  EXPECT_NEAR(peak(), -19.234f, 1e-3);
  for (int block = 0; block < 1000; ++block) feed(0.0f);
  EXPECT_FLOAT_EQ(level(), -72.0f);
  EXPECT_GE(peak(), level());
}

TEST_F(meter_test, steady_tone_and_silence) {
  for (int i = 0; i < 50; ++i) feed(0.5f);
  EXPECT_NEAR(level(), -6.0206f, 1e-3);
  EXPECT_NEAR(peak(), -6.0206f, 1e-3);
  prepare(1);
  for (int i = 0; i < 5; ++i) feed(0.0f);
  EXPECT_FLOAT_EQ(level(), -72.0f);
  EXPECT_FLOAT_EQ(peak(), -72.0f);
}

TEST_F(meter_test, null_pointers_are_silent_and_ranges_are_trimmed) {
  prepare(3);
  feed(1.0f, 3);
  const std::vector<float> loud(c_frames, 1.0f);
  const float* some_null[] = {loud.data(), nullptr, loud.data()};
  // Channel 1's null pointer meters as silence, so it falls by one block's 0.118 dB while channels
  // 0 and 2 stay at 0 dB.
  mtr::update_meters_at(info, some_null, 3, 0, c_frames, now_us += 10000);
  EXPECT_FLOAT_EQ(level(0), 0.0f);
  EXPECT_NEAR(level(1), -0.118f, 1e-4);
  // A null pointer array makes every channel silent.
  mtr::update_meters_at(info, nullptr, 3, 0, c_frames, now_us += 10000);
  EXPECT_NEAR(level(0), -0.118f, 1e-4);

  const float* many[8] = {loud.data(), loud.data(), loud.data(), loud.data(),
                          loud.data(), loud.data(), loud.data(), loud.data()};
  // Eight pointers against a three-channel record: only the three existing channels are metered.
  mtr::update_meters_at(info, many, 8, 0, c_frames, now_us += 10000);  // only 3 exist
  EXPECT_FLOAT_EQ(level(2), 0.0f);
}

TEST_F(meter_test, empty_blocks_change_nothing) {
  feed(1.0f);
  const mtr::channel before = info.channels[0];
  const std::vector<float> loud(c_frames, 1.0f);
  const float* pointers[] = {loud.data()};
  // A zero-frame block and a zero-channel block, even 5 s later, leave last_update and level
  // untouched.
  mtr::update_meters_at(info, pointers, 1, 0, 0, now_us + 5'000'000);
  mtr::update_meters_at(info, pointers, 0, 0, c_frames, now_us + 5'000'000);
  EXPECT_EQ(info.channels[0].last_update, before.last_update);
  EXPECT_EQ(info.channels[0].level, before.level);
}

TEST_F(meter_test, to_json_reports_linear_amplitudes) {
  prepare(2);
  // to_json leaves the record as it was, so two dumps in a row match.
  EXPECT_EQ(mtr::to_json(info).dump(), mtr::to_json(info).dump());
  const auto fresh = mtr::to_json(info);
  ASSERT_EQ(fresh["meter_info"]["peaks"].size(), 2u);
  // A fresh record sits at the -72 dB floor, reported linearly as 10^(-72/20) ≈ 0.000251189.
  EXPECT_NEAR(fresh["meter_info"]["values"][0].get<double>(), 0.000251189, 1e-8);
  EXPECT_NEAR(fresh["meter_info"]["peaks"][1].get<double>(), 0.000251189, 1e-8);

  for (int i = 0; i < 10; ++i) feed(0.5f, 2);
  const auto tone = mtr::to_json(info);
  EXPECT_NEAR(tone["meter_info"]["values"][1].get<double>(), 0.5, 1e-5);

  // A default record has no channels, so both arrays are empty.
  mtr::meter_info_t empty;
  const auto none = mtr::to_json(empty);
  EXPECT_TRUE(none["meter_info"]["peaks"].empty());
  EXPECT_TRUE(none["meter_info"]["values"].empty());
}

// A reader holding the record (a view copying it) costs the audio thread that block's update,
// never a wait; the next update accounts for the time since the last one that took place.
TEST_F(meter_test, update_skips_a_block_while_a_reader_holds_the_record) {
  feed(1.0f);
  std::promise<void> locked;
  std::promise<void> release;
  std::thread reader([&] {
    // The reader holds info.lock until released, so the update below meets a held lock.
    std::lock_guard lock(info.lock);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // Run on its own thread, so an update that blocked would show as a timeout instead of hanging
  // the test.
  auto update = std::async(std::launch::async, [&] { feed(0.0f); });
  const bool finished = update.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released before asserting, so a failed check still lets the reader and the update finish.
  release.set_value();
  reader.join();
  update.wait();
  ASSERT_TRUE(finished) << "the update waited for the reader";
  EXPECT_FLOAT_EQ(info.channels[0].level, 0.0f) << "the skipped block left the record alone";
  feed(0.0f);  // 20 ms after the last update that took place
  // The skipped block left last_update alone, so this one spans 20 ms: -11.8 × 0.02 = -0.236 dB.
  EXPECT_NEAR(info.channels[0].level, -11.8f * 0.02f, 1e-4f);
}

TEST(meter_kernel, fast_block_peak_matches_the_reference) {
  std::vector<float> samples(1031);
  uint32_t state = 12345;
  for (auto& s : samples) {
    // A linear congruential generator with a fixed seed gives the same samples on every run; a
    // signed value over 2^31 lies in [-1, 1).
    state = state * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  }
  // Counts include zero and lengths on both sides of 8 up to an odd 1031, so blocks with leftover
  // samples are compared as well.
  for (int frames : {0, 1, 7, 8, 9, 64, 511, 1031}) {
    EXPECT_EQ(mtr::block_peak(samples.data(), frames), mtr::block_peak_reference(samples.data(), frames)) << frames;
  }
}

}  // namespace
