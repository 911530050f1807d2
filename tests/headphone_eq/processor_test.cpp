// The processor as an engine drives it: prepared once, blocks on the "audio" side, changes from
// the control side between (or during) them.
#include "headphone_eq/eq_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "headphone_eq/biquad.h"
#include "support/alloc_counter.h"

namespace {

using headphone_eq::eq_filter_type_t;
using headphone_eq::eq_settings_t;

// Shared by every test. At 48 kHz the default 4800 frames of recent_amplitude are 100 ms, which is
// exactly 100 periods of the 1 kHz tone.
constexpr double c_rate_hz = 48000;
constexpr int c_block = 256;
constexpr double c_tone_hz = 1000;
constexpr double c_tone_amplitude = 0.25;

std::shared_ptr<const eq_settings_t> boost_at_tone() {
  return std::make_shared<eq_settings_t>(eq_settings_t{-6, {{eq_filter_type_t::peaking, c_tone_hz, 12, 1, 1}}});
}

std::shared_ptr<const eq_settings_t> cut_at_tone() {
  return std::make_shared<eq_settings_t>(
      eq_settings_t{0, {{eq_filter_type_t::high_shelf, 500, -9, 0.7, 1}, {eq_filter_type_t::low_shelf, 80, 4, 0.7, 2}}});
}

// The gain the tone gets from `settings`, from the designed sections.
double tone_gain(const eq_settings_t& settings) {
  // Turns the preamp into a linear factor, 10^(dB/20), so -6 dB gives about 0.501. It then
  // multiplies in the magnitude of each designed section's response at the tone. design_biquad's
  // result is dereferenced without a check, so these filters must be designable at 48 kHz.
  double gain = std::pow(10.0, settings.preamp_db / 20);
  for (const auto& f : settings.filters) {
    gain *= std::abs(headphone_eq::biquad_response(*headphone_eq::design_biquad(f, c_rate_hz, nullptr), c_tone_hz, c_rate_hz));
  }
  return gain;
}

// A continuous tone on both ears, block after block.
struct tone_t {
  // Carried across calls, so consecutive blocks continue the sine without a phase jump, which the
  // click test relies on.
  long position = 0;
  void fill(std::vector<float>& left, std::vector<float>& right) {
    for (size_t n = 0; n < left.size(); ++n, ++position) {
      // Both ears get the same samples, so right_matches_left staying true shows that both
      // channels are filtered alike.
      left[n] = right[n] = static_cast<float>(c_tone_amplitude * std::sin(2 * std::numbers::pi * c_tone_hz * position / c_rate_hz));
    }
  }
};

struct fixture_t {
  headphone_eq::eq_processor_t eq;
  tone_t tone;
  std::vector<float> left = std::vector<float>(c_block), right = std::vector<float>(c_block);
  // Grows across run_blocks calls, so its indices are frame numbers counted from the first
  // processed block.
  std::vector<float> out_left;  // every left sample processed so far
  bool right_matches_left = true;

  void run_blocks(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      tone.fill(left, right);
      eq.process(left.data(), right.data(), c_block);
      out_left.insert(out_left.end(), left.begin(), left.end());
      // Once false it stays false for the rest of the fixture's life.
      right_matches_left = right_matches_left && left == right;
    }
  }
  // Amplitude over the last `frames` (whole tone periods).
  double recent_amplitude(size_t frames = 4800) const {
    double energy = 0;
    // RMS times sqrt(2) gives a sine's peak amplitude, because a sine of amplitude A has a mean
    // square of A²/2. out_left must hold at least frames samples, or the unsigned start index
    // wraps around.
    for (size_t n = out_left.size() - frames; n < out_left.size(); ++n) energy += static_cast<double>(out_left[n]) * out_left[n];
    return std::sqrt(2 * energy / static_cast<double>(frames));
  }
  // The largest sample-to-sample change between frames `from` and `to`.
  double largest_step(size_t from, size_t to) const {
    double step = 0;
    // Starts at from + 1, so the first difference taken is out_left[from + 1] - out_left[from].
    for (size_t n = from + 1; n < to; ++n) step = std::max(step, std::fabs(double(out_left[n]) - out_left[n - 1]));
    return step;
  }
};

TEST(eq_processor, applies_the_filters_from_the_first_block_on_both_ears) {
  fixture_t f;
  // Settings are given before prepare, which designs them at the rate and reports any failure
  // through error.
  ASSERT_TRUE(f.eq.set_settings(boost_at_tone(), nullptr));
  std::string error;
  ASSERT_TRUE(f.eq.prepare(c_rate_hz, c_block, &error)) << error;
  f.run_blocks(40);
  // After 40 blocks (10240 frames) the last 4800 frames are measured against the designed gain,
  // within 1e-4.
  EXPECT_NEAR(f.recent_amplitude(), c_tone_amplitude * tone_gain(*boost_at_tone()), 1e-4);
  EXPECT_TRUE(f.right_matches_left);
}

TEST(eq_processor, blocks_longer_than_prepared_are_filtered_alike) {
  headphone_eq::eq_processor_t whole, parts;
  for (auto* eq : {&whole, &parts}) eq->set_settings(cut_at_tone(), nullptr);
  // Prepared for 4096 and for 100 frames, yet both get one 4096-frame block; the outputs must
  // match bit for bit.
  whole.prepare(c_rate_hz, 4096, nullptr);
  parts.prepare(c_rate_hz, 100, nullptr);
  std::vector<float> left(4096), right(4096);
  tone_t().fill(left, right);
  auto left2 = left, right2 = right;
  whole.process(left.data(), right.data(), 4096);
  parts.process(left2.data(), right2.data(), 4096);
  EXPECT_EQ(left, left2);
  EXPECT_EQ(right, right2);
}

// With no settings, the output must equal the input exactly, whether or not prepare ran.
TEST(eq_processor, unprepared_or_without_settings_passes_the_sound_unchanged) {
  for (bool prepared : {false, true}) {
    headphone_eq::eq_processor_t eq;
    if (prepared) {
      ASSERT_TRUE(eq.prepare(c_rate_hz, c_block, nullptr));
    }
    std::vector<float> left(c_block), right(c_block);
    tone_t().fill(left, right);
    const auto original = left;
    eq.process(left.data(), right.data(), c_block);
    EXPECT_EQ(left, original) << (prepared ? "prepared" : "unprepared");
  }
}

TEST(eq_processor, filters_that_cannot_be_built_at_the_rate_are_refused) {
  headphone_eq::eq_processor_t eq;
  auto high = std::make_shared<eq_settings_t>(eq_settings_t{0, {{eq_filter_type_t::high_shelf, 23000, 3, 0.7, 3}}});
  // Accepted before prepare, since no rate is known yet to check the frequency against.
  ASSERT_TRUE(eq.set_settings(high, nullptr)) << "no rate yet to hold it to";
  std::string error;
  EXPECT_FALSE(eq.prepare(44100, c_block, &error));
  EXPECT_EQ(error.rfind("line 3: Fc 23000 Hz is not between 0 and 22050 Hz", 0), 0u) << error;
  std::vector<float> left(c_block, 0.5f), right(c_block, 0.5f);
  eq.process(left.data(), right.data(), c_block);
  EXPECT_EQ(left[c_block - 1], 0.5f) << "refused filters leave the sound alone";

  EXPECT_TRUE(eq.prepare(48000, c_block, &error)) << "the same filters fit at 48 kHz";
  EXPECT_FALSE(eq.set_settings(
      std::make_shared<eq_settings_t>(eq_settings_t{0, {{eq_filter_type_t::peaking, 30000, 3, 1, 9}}}), &error));
  EXPECT_EQ(error.rfind("line 9: Fc 30000 Hz", 0), 0u) << error;
}

struct change_case_t {
  const char* name;
  bool start_enabled;
  std::shared_ptr<const eq_settings_t> start_settings;
  std::function<void(headphone_eq::eq_processor_t&)> change;
  // For switched_off this is 1.0: disabled, the tone passes with neither filters nor preamp.
  double end_gain;  // the tone's gain once the change is complete
};

void PrintTo(const change_case_t& c, std::ostream* os) { *os << c.name; }

class change : public ::testing::TestWithParam<change_case_t> {};

// A hard switch would jump by up to the difference of the two outputs; faded, the output never
// changes faster between samples than the tone itself does before or after.
TEST_P(change, is_faded_without_a_click) {
  const change_case_t& c = GetParam();
  fixture_t f;
  f.eq.set_settings(c.start_settings, nullptr);
  f.eq.set_enabled(c.start_enabled);
  ASSERT_TRUE(f.eq.prepare(c_rate_hz, c_block, nullptr));
  f.run_blocks(20);
  const size_t change_at = f.out_left.size();
  c.change(f.eq);
  f.run_blocks(20);
  // The fade length in frames (c_eq_fade_s times the rate) plus one block of margin.
  const size_t settled_at = change_at + static_cast<size_t>(headphone_eq::c_eq_fade_s * c_rate_hz) + c_block;
  f.run_blocks(20);
  // The tone's own largest step, taken over the 2400 frames (50 ms) before the change and over the
  // settled frames after it.
  const double own_step = std::max(f.largest_step(change_at - 2400, change_at), f.largest_step(settled_at, f.out_left.size()));
  // Starts at change_at - 1 so that the step across the change boundary is included; 2% of slack
  // is allowed above the tone's own step.
  EXPECT_LE(f.largest_step(change_at - 1, settled_at), own_step * 1.02);
  EXPECT_NEAR(f.recent_amplitude(), c_tone_amplitude * c.end_gain, 1e-4);
  EXPECT_TRUE(f.right_matches_left);
}

INSTANTIATE_TEST_SUITE_P(
    eq_processor, change,
    ::testing::Values(
        change_case_t{"switched_off", true, boost_at_tone(), [](auto& eq) { eq.set_enabled(false); }, 1.0},
        change_case_t{"switched_on", false, boost_at_tone(), [](auto& eq) { eq.set_enabled(true); },
                      tone_gain(*boost_at_tone())},
        change_case_t{"new_filters", true, boost_at_tone(), [](auto& eq) { eq.set_settings(cut_at_tone(), nullptr); },
                      tone_gain(*cut_at_tone())},
        change_case_t{"changes_in_quick_succession_end_on_the_last", true, boost_at_tone(),
                      [](auto& eq) {
                        eq.set_enabled(false);
                        eq.set_settings(cut_at_tone(), nullptr);
                        eq.set_enabled(true);
                      },
                      tone_gain(*cut_at_tone())}),
    [](const auto& info) { return std::string(info.param.name); });

// Rounds 0, 3, 6 and 9 toggle enabled (on for even rounds). Rounds 1, 4, 7 and 10 swap the filter
// set (cut on odd rounds). Each round processes only 3 blocks, so the counted process calls run
// while fades are under way.
TEST(eq_processor, process_allocates_and_frees_nothing_across_changes) {
  fixture_t f;
  f.eq.set_settings(boost_at_tone(), nullptr);
  ASSERT_TRUE(f.eq.prepare(c_rate_hz, c_block, nullptr));
  size_t allocations = 0, frees = 0;
  for (int round = 0; round < 12; ++round) {
    // Control side, outside the counted scope: every kind of change, some during a fade.
    if (round % 3 == 0) f.eq.set_enabled(round % 2 == 0);
    if (round % 3 == 1) f.eq.set_settings(round % 2 ? cut_at_tone() : boost_at_tone(), nullptr);
    f.tone.fill(f.left, f.right);
    // Counts only allocations and frees made inside the three process calls below. A zero free
    // count means a filter set replaced by set_settings is never released inside process.
    test_support::allocation_scope_t scope;
    for (int b = 0; b < 3; ++b) f.eq.process(f.left.data(), f.right.data(), c_block);
    allocations += scope.count();
    frees += scope.frees();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u) << "replaced filter sets must be freed on the control side";
}

// An audio thread and a control thread at once (meaningful under ThreadSanitizer too).
TEST(eq_processor, changes_from_a_control_thread_while_blocks_run) {
  fixture_t f;
  f.eq.set_settings(boost_at_tone(), nullptr);
  ASSERT_TRUE(f.eq.prepare(c_rate_hz, c_block, nullptr));
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; i < 300; ++i) {
      // Odd i toggles enabled (i % 4 == 1 turns it on). Even i swaps settings (boost when i % 4 ==
      // 0, cut otherwise). The loop ends with enabled on and cut_at_tone set, so the final gain is
      // cut_at_tone's.
      if (i % 2) f.eq.set_enabled(i % 4 == 1);
      else f.eq.set_settings(i % 4 ? cut_at_tone() : boost_at_tone(), nullptr);
    }
    f.eq.set_enabled(true);
    f.eq.set_settings(cut_at_tone(), nullptr);
    done = true;
  });
  bool finite = true;
  while (!done) {
    f.run_blocks(1);
    // Every sample of every block processed during the changes must stay finite.
    for (float v : f.left) finite = finite && std::isfinite(v);
  }
  control.join();
  f.run_blocks(60);  // past a fade still running and the one that may follow it
  EXPECT_TRUE(finite);
  EXPECT_NEAR(f.recent_amplitude(), c_tone_amplitude * tone_gain(*cut_at_tone()), 1e-4);
}

}  // namespace
