/*
 * Tests solo_mute_t, which maps a block's input pointers to an output pointer array. A passing
 * channel keeps its own pointer, and a silenced one points at a zero buffer sized when the
 * snapshot is built. A channel passes when it is not muted and either no solo is set or it is
 * soloed. Solo and mute arrays of different lengths throw. A block whose channel count differs
 * from the matrix passes through unchanged, and a block longer than the zero buffer gets null for
 * silenced channels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "render/solo_mute.h"
#include "support/alloc_counter.h"

namespace {

constexpr int c_channels = 6;
constexpr int c_frames = 64;

// Builds a c_channels-wide bit array with the listed channels set.
bit_array_t bits(std::initializer_list<int> set) {
  bit_array_t b(c_channels);
  for (int i : set) b[static_cast<size_t>(i)] = true;
  return b;
}

TEST(solo_mute, which_channels_pass) {
  struct case_t {
    const char* name;
    bit_array_t solos, mutes;
    std::vector<int> passing;
  };
  // A mute wins over a solo on the same channel, and that solo still silences every other channel,
  // so "solo and mute on 3" passes none.
  const case_t cases[] = {
      {"nothing set", bits({}), bits({}), {0, 1, 2, 3, 4, 5}},
      {"solo 2", bits({2}), bits({}), {2}},
      {"solo 2 and 5, mute 5", bits({2, 5}), bits({5}), {2}},
      {"solo and mute on 3", bits({3}), bits({3}), {}},
      {"mute 0", bits({}), bits({0}), {1, 2, 3, 4, 5}},
  };
  std::vector<std::vector<float>> inputs(c_channels, std::vector<float>(c_frames, 1.0f));
  std::vector<const float*> pointers;
  for (auto& in : inputs) pointers.push_back(in.data());

  for (const auto& c : cases) {
    solo_mute_t snapshot(c.solos, c.mutes, c_frames);
    const float* const* out = snapshot.process(pointers.data(), c_channels, c_frames);
    for (int ch = 0; ch < c_channels; ++ch) {
      const bool should_pass = std::find(c.passing.begin(), c.passing.end(), ch) != c.passing.end();
      // Passing is checked by pointer identity: a passing channel gets the caller's own buffer
      // back, not a copy.
      EXPECT_EQ(out[ch] == pointers[static_cast<size_t>(ch)], should_pass) << c.name << " channel " << ch;
      if (!should_pass) {
        for (int n = 0; n < c_frames; ++n) ASSERT_EQ(out[ch][n], 0.0f) << c.name;
      }
    }
  }
}

TEST(solo_mute, different_lengths_are_refused) {
  EXPECT_THROW(solo_mute_t(bit_array_t(4), bit_array_t(5), 64), std::runtime_error);
}

TEST(solo_mute, other_channel_count_passes_the_input_unchanged) {
  solo_mute_t snapshot(bit_array_t(12), bit_array_t(12, true), 64);
  std::vector<float> in(c_frames, 1.0f);
  std::vector<const float*> pointers(10, in.data());
  // Ten pointers against a 12-channel matrix: the caller's own array comes back, even with every
  // channel muted.
  EXPECT_EQ(snapshot.process(pointers.data(), 10, c_frames), pointers.data());
  EXPECT_EQ(snapshot.process(pointers.data(), 10, c_frames), pointers.data());
}

// The zero buffer is sized for the longest block when the snapshot is built, never while
// processing; a longer block (a host breaking its maximum) gets null, the render path's silence.
TEST(solo_mute, zero_buffer_is_sized_when_built_and_never_grows) {
  solo_mute_t snapshot(bits({}), bits({1}), 256);
  EXPECT_EQ(snapshot.zero_frames(), 256);
  std::vector<float> in(512, 1.0f);
  std::vector<const float*> pointers(c_channels, in.data());
  test_support::allocation_scope_t scope;
  for (int frames : {16, 256, 8, 200}) {
    const float* const* out = snapshot.process(pointers.data(), c_channels, frames);
    ASSERT_NE(out[1], nullptr);
    for (int n = 0; n < frames; ++n) ASSERT_EQ(out[1][n], 0.0f) << frames;
  }
  // 512 frames exceed the 256-frame zero buffer, so the muted channel gets null while the unmuted
  // one still passes.
  const float* const* out = snapshot.process(pointers.data(), c_channels, 512);
  EXPECT_EQ(out[1], nullptr);
  EXPECT_EQ(out[0], in.data());
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(snapshot.zero_frames(), 256);
}

}  // namespace
