// The wavefront cascade against the plain one (preamp, then each section on each ear in turn),
// carried across calls of every length, and the processor's cross-fade built from it.
#include "headphone_eq/eq_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "headphone_eq/eq_cascade.h"
#include "headphone_eq/eq_processor.h"

namespace {

using headphone_eq::eq_filter_t;
using headphone_eq::eq_filter_type_t;
using headphone_eq::eq_settings_t;

// Short names for the filter types, used in the settings tables below.
constexpr auto pk = eq_filter_type_t::peaking;
constexpr auto ls = eq_filter_type_t::low_shelf;
constexpr auto hs = eq_filter_type_t::high_shelf;

// One parameter of the chain suite: name labels the test, and the chain is designed at rate_hz
// from settings.
struct chain_case_t {
  const char* name;
  double rate_hz;
  eq_settings_t settings;
};

// A preamp of -6.2 dB and ten filters; the last field of each filter is its line number, which
// design errors quote.
eq_settings_t typical_correction() {
  return {-6.2,
          {{ls, 105, 4.8, 0.7, 1}, {pk, 180, -2.1, 1.2, 2}, {pk, 450, 1.5, 0.9, 3}, {pk, 1200, -1.8, 2, 4},
           {pk, 2600, 3.2, 1.6, 5}, {pk, 3800, -4, 3, 6}, {pk, 5200, 2.4, 4, 7}, {pk, 7000, -3.1, 2.5, 8},
           {pk, 9500, 1.2, 1, 9}, {hs, 10000, -2, 0.7, 10}}};
}

// More filters than one wavefront carries, so the cascade runs in several groups.
eq_settings_t many_filters(int count) {
  // Filter i has its corner at 20 * 1.1^i Hz, a gain of alternating sign with a size from 1 to 7
  // dB, and a Q from 0.5 to 3.5; every fifth is a low shelf. For example, filter 0 is a low shelf
  // at 20 Hz, +1 dB, Q 0.5, and filter 1 is a peak at 22 Hz, -2 dB, Q 1.5.
  eq_settings_t s{-3, {}};
  for (int i = 0; i < count; ++i) {
    s.filters.push_back({i % 5 == 0 ? ls : pk, 20.0 * std::pow(1.1, i), (i % 2 ? -1.0 : 1.0) * (1 + i % 7), 0.5 + i % 4, i + 1});
  }
  return s;
}

// The cases span one filter, none, 0 dB filters mixed in, extreme Q and gain, low corners at 192
// kHz, heavy cascaded cuts, and counts up to c_max_eq_filters.
const std::vector<chain_case_t> c_chains{
    {"typical_ten", 48000, typical_correction()},
    {"one_filter_odd_count", 44100, {0, {{pk, 1000, 6, 1, 1}}}},
    {"preamp_only", 48000, {-12, {}}},
    {"zero_db_filters_between", 48000, {-1, {{pk, 500, 0, 1, 1}, {pk, 3000, 4, 2, 2}, {hs, 8000, 0, 0.7, 3}}}},
    {"extreme_q_and_gain", 48000,
     {-30, {{pk, 60, 30, 100, 1}, {pk, 12000, -30, 100, 2}, {ls, 20, 30, 0.1, 3}, {hs, 20000, -30, 0.3, 4}}}},
    {"low_corners_at_a_high_rate", 192000, {0, {{ls, 20, 12, 0.5, 1}, {pk, 25, -9, 8, 2}, {hs, 40, -6, 0.7, 3}}}},
    // The fast cascade runs at the level of the sections after it (their b0s go on the input):
    // treble cut by hundreds of dB must not make it zero the state that carries the bass.
    {"treble_cut_by_hundreds_of_db", 48000, {0, std::vector<eq_filter_t>(20, {hs, 1000, -30, 0.7, 1})}},
    {"thirteen_filters", 96000, many_filters(13)},
    {"the_most_filters", 48000, many_filters(headphone_eq::c_max_eq_filters)},
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const chain_case_t& c, std::ostream* os) { *os << c.name; }

// Fixed seeds make the noise reproducible; each channel uses its own seed.
std::vector<float> noise(size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> v(frames);
  for (float& x : v) x = dist(rng);
  return v;
}

// A single unit sample at frame 3, zeros elsewhere.
std::vector<float> impulse(size_t frames) {
  std::vector<float> v(frames);
  v[3] = 1.0f;
  return v;
}

// The peak magnitude scales the tolerance to the signal's level.
float peak(const std::vector<float>& v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

class chain : public ::testing::TestWithParam<chain_case_t> {};

// The kernel this CPU runs, and the one CPUs without AVX-512 run.
using runner_t = void (*)(const headphone_eq::eq_chain_t&, headphone_eq::section_pair_state_t*, float*, float*, int);
// When the chain has no section pairs, the second runner also calls run_chain, so each case can
// run with both runners.
const runner_t c_runners[] = {
    [](const auto& chain, auto* states, float* left, float* right, int frames) {
      headphone_eq::run_chain(&chain, states, left, right, frames);
    },
    [](const auto& chain, auto* states, float* left, float* right, int frames) {
      if (chain.pairs.empty()) return headphone_eq::run_chain(&chain, states, left, right, frames);
      headphone_eq::run_section_pairs_without_avx512(chain.pairs.data(), states, static_cast<int>(chain.pairs.size()),
                                                     chain.input_gain, left, right, frames);
    },
};

// `run` over a stereo signal in calls of every length: shorter than the wavefront's lag (a
// block then never has every section busy), odd lengths, and the usual ones.
void expect_plain_result(const headphone_eq::eq_chain_t& chain, runner_t run, std::vector<float> left,
                         std::vector<float> right, const char* signal) {
  // Call lengths cycle through this list, and the last call is cut to the frames that remain.
  const int calls[] = {512, 1, 2, 3, 7, 11, 64, 100, 256, 5, 1024, 13};
  const size_t frames = left.size();
  std::vector<float> plain_left = left, plain_right = right;
  // The reference keeps two biquad states per section, one for each ear.
  std::vector<headphone_eq::biquad_state_t> plain_states(2 * chain.sections.size());
  headphone_eq::run_chain_reference(&chain, plain_states.data(), plain_left.data(), plain_right.data(),
                                    static_cast<int>(frames));
  // States are sized for the most section pairs any chain can have and are zeroed once, then
  // carried from call to call, as in a stream.
  std::vector<headphone_eq::section_pair_state_t> states(headphone_eq::c_max_section_pairs);
  for (size_t pos = 0, i = 0; pos < frames; ++i) {
    const int n = std::min<int>(calls[i % std::size(calls)], static_cast<int>(frames - pos));
    run(chain, states.data(), left.data() + pos, right.data() + pos, n);
    pos += static_cast<size_t>(n);
  }
  // The tolerance is relative to the reference's peak; the assertion makes sure that peak is not
  // zero, which would demand exact equality.
  const float tolerance = 1e-5f * std::max(peak(plain_left), peak(plain_right));
  ASSERT_GT(tolerance, 0.0f);
  // ASSERT stops at the first differing sample instead of reporting thousands of them.
  for (size_t n = 0; n < frames; ++n) {
    ASSERT_NEAR(left[n], plain_left[n], tolerance) << signal << ", left sample " << n;
    ASSERT_NEAR(right[n], plain_right[n], tolerance) << signal << ", right sample " << n;
  }
}

TEST_P(chain, matches_the_plain_cascade_across_calls) {
  const chain_case_t& c = GetParam();
  std::string error;
  const auto designed = headphone_eq::design_chain(c.settings, c.rate_hz, &error);
  ASSERT_TRUE(designed) << error;
  constexpr size_t c_frames = 16000;
  for (int kernel = 0; kernel < 2; ++kernel) {
    SCOPED_TRACE(kernel == 0 ? "this CPU's kernel" : "the kernel without AVX-512");
    // Different seeds per channel make a swapped or mixed-up ear show as a mismatch.
    expect_plain_result(*designed, c_runners[kernel], noise(c_frames, 1), noise(c_frames, 2), "noise");
    // An impulse on the left and silence on the right.
    expect_plain_result(*designed, c_runners[kernel], impulse(c_frames), std::vector<float>(c_frames), "impulse");
  }
}

INSTANTIATE_TEST_SUITE_P(eq_chain, chain, ::testing::ValuesIn(c_chains),
                         [](const auto& info) { return std::string(info.param.name); });

// With 0 dB filters and no preamp the chain keeps no section pairs, yet it still keeps both
// sections for the reference cascade.
TEST(eq_chain, a_chain_that_does_nothing_costs_nothing) {
  const auto flat = headphone_eq::design_chain({0, {{pk, 1000, 0, 1, 1}, {hs, 9000, 0, 0.7, 2}}}, 48000, nullptr);
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->pairs.empty());
  EXPECT_EQ(flat->sections.size(), 2u) << "the plain cascade still runs every filter";
}

// The processor fades from the old set's output to the new one's, the new one starting from
// silence at the change: the same as the plain cascades of both sets mixed by the fade's weight.
TEST(eq_processor, cross_fade_matches_the_plain_cascades_mixed) {
  // Sixteen blocks of 256 frames, with the new settings taking effect from block 4, frame 1024.
  constexpr double c_rate_hz = 48000;
  constexpr int c_block = 256, c_blocks_before = 4, c_blocks = 16;
  const eq_settings_t before = typical_correction();
  const eq_settings_t after{2, {{pk, 700, -8, 3, 1}, {hs, 6000, 5, 0.7, 2}, {ls, 50, -4, 0.7, 3}}};
  headphone_eq::eq_processor_t eq;
  // The first settings are set before prepare, which then designs them for 48 kHz and 256-frame
  // blocks.
  eq.set_settings(std::make_shared<eq_settings_t>(before), nullptr);
  ASSERT_TRUE(eq.prepare(c_rate_hz, c_block, nullptr));

  const size_t frames = static_cast<size_t>(c_block) * c_blocks, change_at = static_cast<size_t>(c_block) * c_blocks_before;
  const std::vector<float> input_left = noise(frames, 3), input_right = noise(frames, 4);
  std::vector<float> left = input_left, right = input_right;
  for (int b = 0; b < c_blocks; ++b) {
    // The new settings are installed just before block 4 is processed, so the change lands on
    // frame change_at.
    if (b == c_blocks_before) eq.set_settings(std::make_shared<eq_settings_t>(after), nullptr);
    eq.process(left.data() + b * c_block, right.data() + b * c_block, c_block);
  }

  // Runs one set's reference cascade from frame `from` on, with fresh zero states and a silent
  // other ear; for the new set this means it starts from silence at the change, and the frames
  // before it stay raw input, where the fade's weight is zero.
  const auto plain = [&](const eq_settings_t& settings, size_t from, std::vector<float> samples) {
    const auto designed = headphone_eq::design_chain(settings, c_rate_hz, nullptr);
    std::vector<headphone_eq::biquad_state_t> states(2 * settings.filters.size());
    std::vector<float> silent(samples.size());
    headphone_eq::run_chain_reference(&*designed, states.data(), samples.data() + from, silent.data() + from,
                                      static_cast<int>(samples.size() - from));
    return samples;
  };
  for (const bool is_left : {true, false}) {
    const std::vector<float>& input = is_left ? input_left : input_right;
    const std::vector<float>& got = is_left ? left : right;
    const std::vector<float> old_out = plain(before, 0, input), new_out = plain(after, change_at, input);
    // The fade length in frames, rounded from c_eq_fade_s.
    const double fade_frames = std::lround(headphone_eq::c_eq_fade_s * c_rate_hz);
    const float tolerance = 1e-5f * std::max(peak(old_out), peak(new_out));
    for (size_t n = 0; n < frames; ++n) {
      // The weight is 0 before the change and (n - change_at + 1) / fade_frames from it on, capped
      // at 1; with a fade of F frames the first changed sample already has weight 1/F, and sample
      // change_at + F - 1 is the first at full weight.
      const double weight = n < change_at ? 0.0 : std::min(1.0, static_cast<double>(n - change_at + 1) / fade_frames);
      // A linear mix from the old set's output to the new one's.
      const double expected = old_out[n] + weight * (new_out[n] - old_out[n]);
      ASSERT_NEAR(got[n], expected, tolerance) << (is_left ? "left" : "right") << " sample " << n;
    }
  }
}

}  // namespace
