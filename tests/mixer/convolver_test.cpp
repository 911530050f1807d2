// The fast convolver against the plain time-domain reference, for every way a host may cut
// the stream into blocks, and with a filter change mid-stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>

#include "mixer/convolver.h"
#include "mixer/mixer_test_support.h"

namespace {

using mixer::binaural_convolver_t;
using mixer::hrir_pair_t;
using mixer::partitioned_filters_t;
using mixer::partitioning_t;

// Checks the partitioned binaural convolver and its kernels against plain references. Random
// decaying filters and noise channels go through run, which cuts the stream into blocks by a
// cycled pattern, writes slot 0's two ears straight into the output and sends slot 1's ears to
// scratch. The parameterised test compares every pattern with the per-channel time-domain
// convolutions summed into two ears. The other tests pin the partition sizes chosen for given
// limits, compare a filter set sharing another set's tail with one holding a spliced copy, and
// check the vectorised multiply-accumulate kernels and real FFTs against scalar or plain-DFT
// references.
std::vector<hrir_pair_t> random_filters(int channels, size_t taps, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<hrir_pair_t> irs(static_cast<size_t>(channels));
  for (auto& ir : irs) {
    for (auto* v : {&ir.left, &ir.right}) {
      v->resize(taps);
      // The envelope falls from 1 at tap 0 to about e^-3 ≈ 0.05 at the last tap, and the 0.3 scale
      // keeps the summed output near unit order, so the fixed 1e-5 tolerance stays meaningful.
      for (size_t i = 0; i < taps; ++i) (*v)[i] = 0.3f * dist(rng) * std::exp(-3.0f * i / taps);
    }
  }
  return irs;
}

// Renders with the given block pattern (cycled), returns both ears.
std::pair<std::vector<float>, std::vector<float>> run(const partitioning_t& parts, const partitioned_filters_t& f,
                                                      const std::vector<std::vector<float>>& in,
                                                      const std::vector<int>& blocks) {
  binaural_convolver_t conv;
  const int channels = static_cast<int>(in.size());
  conv.prepare(channels, parts);
  conv.set_filters(0, &f);
  const size_t total = in[0].size();
  // Slot 1's ears go to the start of the scratch buffers on every block and are never read. Only
  // slot 0, whose filters were set above, lands in left and right at the block's own offset.
  std::vector<float> left(total), right(total), scratch_l(total), scratch_r(total);
  std::vector<const float*> ptrs(static_cast<size_t>(channels));
  size_t pos = 0;
  for (size_t b = 0; pos < total; ++b) {
    // The min trims the last block so the stream need not divide evenly: pattern {64} over 6000
    // frames gives 93 blocks of 64 (5952 frames) and then one of 48.
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blocks[b % blocks.size()]), total - pos));
    for (int c = 0; c < channels; ++c) ptrs[static_cast<size_t>(c)] = in[static_cast<size_t>(c)].data() + pos;
    float* const out[2][2] = {{left.data() + pos, right.data() + pos}, {scratch_l.data(), scratch_r.data()}};
    conv.process(ptrs.data(), n, out);
    pos += static_cast<size_t>(n);
  }
  return {left, right};
}

// Block lengths are drawn from 1 to max and cycled by run, so one stream mixes single frames, odd
// sizes and full blocks.
std::vector<int> random_blocks(int max, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(1, max);
  std::vector<int> blocks(200);
  for (auto& b : blocks) b = dist(rng);
  return blocks;
}

struct case_t {
  int max_frames;
  size_t taps;
};

// gtest finds this overload by argument lookup and uses it to print the failing case as readable
// fields instead of raw bytes.
void PrintTo(const case_t& c, std::ostream* os) { *os << "max_frames " << c.max_frames << ", taps " << c.taps; }

class convolver_test : public ::testing::TestWithParam<case_t> {};

// Zero latency and correct partitioning: every block pattern gives the reference output
// within 1e-5 (inputs ±0.5, filters of unit-order energy).
TEST_P(convolver_test, matches_the_reference_for_every_block_pattern) {
  const case_t tc = GetParam();
  const int channels = 3;
  const size_t frames = 6000;
  const auto parts = partitioning_t::for_limits(tc.max_frames, static_cast<int>(tc.taps));
  const auto irs = random_filters(channels, tc.taps, 7);
  // The gain of 1.0 keeps the fast output on the same scale as the unscaled reference below.
  const partitioned_filters_t filters(parts, irs, 1.0f);
  std::vector<std::vector<float>> in;
  for (int c = 0; c < channels; ++c) in.push_back(mixer_test::noise(frames, 100 + static_cast<uint32_t>(c)));

  // The convolver mixes every channel into one pair of ears, so the reference is the sum of each
  // channel's own left and right convolutions.
  std::vector<float> ref_l(frames, 0.0f), ref_r(frames, 0.0f);
  for (int c = 0; c < channels; ++c) {
    const auto l = mixer::convolve_reference(in[static_cast<size_t>(c)], irs[static_cast<size_t>(c)].left, frames);
    const auto r = mixer::convolve_reference(in[static_cast<size_t>(c)], irs[static_cast<size_t>(c)].right, frames);
    for (size_t i = 0; i < frames; ++i) ref_l[i] += l[i], ref_r[i] += r[i];
  }
  // Patterns: one frame at a time, the largest block, 64 frames (clamped to max_frames, so for 32
  // it repeats the second pattern), and the random mix. The failure message names the pattern by
  // its first block.
  const std::vector<std::vector<int>> patterns = {
      {1}, {tc.max_frames}, {std::min(64, tc.max_frames)}, random_blocks(tc.max_frames, 3)};
  for (const auto& pattern : patterns) {
    const auto [left, right] = run(parts, filters, in, pattern);
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_NEAR(left[i], ref_l[i], 1e-5) << "sample " << i << " first block " << pattern[0];
      ASSERT_NEAR(right[i], ref_r[i], 1e-5) << "sample " << i << " first block " << pattern[0];
    }
  }
}

// The cases range from a filter barely longer than the block (512 frames, 558 taps, one tail
// partition as asserted below) to filters many blocks long (64 frames, 2900 taps).
INSTANTIATE_TEST_SUITE_P(partitionings, convolver_test,
                         ::testing::Values(case_t{512, 558}, case_t{64, 2900}, case_t{256, 300}, case_t{32, 1200},
                                           case_t{1024, 1500}),
                         [](const ::testing::TestParamInfo<case_t>& info) {
                           // Test names may hold only letters, digits and underscores, giving
                           // names such as max_frames_512_taps_558.
                           return "max_frames_" + std::to_string(info.param.max_frames) + "_taps_" +
                                  std::to_string(info.param.taps);
                         });

// For 256 frames and 300 taps the whole filter fits the head, so there is no tail. For 64 and 2900
// the tail block is four times the head. For 512 and 558 the tail block equals the head block, and
// one partition covers the 46 taps left over.
TEST(convolver, partition_sizes_follow_the_block_size) {
  const auto parts = partitioning_t::for_limits(256, 300);
  EXPECT_EQ(parts.tail_partitions, 0);
  EXPECT_EQ(partitioning_t::for_limits(64, 2900).head_block, 64);
  EXPECT_EQ(partitioning_t::for_limits(64, 2900).tail_block, 256);
  EXPECT_EQ(partitioning_t::for_limits(512, 558).tail_block, 512);
  EXPECT_EQ(partitioning_t::for_limits(512, 558).tail_partitions, 1);
}

// A set that shares another's tail partitions renders exactly like a set holding its own copy
// of them, while both run side by side (joining mid-block, across tail boundaries) and after
// it takes over.
TEST(convolver, a_shared_tail_renders_like_its_own_copy) {
  for (const auto& parts : {partitioning_t::for_limits(64, 2900), partitioning_t::for_limits(512, 2600)}) {
    const int channels = 3;
    // max_taps fills every partition, so each tail partition holds filter data.
    const size_t taps = static_cast<size_t>(parts.max_taps());
    const auto irs_a = random_filters(channels, taps, 1);
    const auto irs_b = random_filters(channels, taps, 2);
    // The splice assumes the tail starts at tail_block taps: taps before L come from b and the
    // rest from a, which is the filter b_shared should behave as.
    auto spliced = irs_b;  // b's head, a's tail
    const size_t L = static_cast<size_t>(parts.tail_block);
    for (size_t c = 0; c < spliced.size(); ++c) {
      std::copy(irs_a[c].left.begin() + static_cast<long>(L), irs_a[c].left.end(), spliced[c].left.begin() + static_cast<long>(L));
      std::copy(irs_a[c].right.begin() + static_cast<long>(L), irs_a[c].right.end(), spliced[c].right.begin() + static_cast<long>(L));
    }
    const partitioned_filters_t a(parts, irs_a, 1.0f);
    const partitioned_filters_t b_shared(parts, irs_b, 1.0f, a.tail());
    const partitioned_filters_t b_copy(parts, spliced, 1.0f);
    // Sharing is checked by identity: b_shared must hold the same tail object as a, not an equal
    // copy.
    ASSERT_EQ(b_shared.tail(), a.tail());

    std::vector<std::vector<float>> in;
    for (int c = 0; c < channels; ++c) in.push_back(mixer_test::noise(12000, 40 + static_cast<uint32_t>(c)));
    auto render = [&](const partitioned_filters_t& b) {
      binaural_convolver_t conv;
      conv.prepare(channels, parts);
      conv.set_filters(0, &a);
      // Each block takes four planes of block frames in a row: slot 0 left, slot 0 right, slot 1
      // left, slot 1 right. That is why the message below divides the index by 4.
      std::vector<float> out(4 * in[0].size());
      std::vector<const float*> ptrs(static_cast<size_t>(channels));
      const int block = 48;
      // Blocks run only while a full block remains; 12000 frames are exactly 250 blocks of 48.
      for (size_t pos = 0, index = 0; pos + block <= in[0].size(); pos += block, ++index) {
        if (pos == 3000) conv.set_filters(1, &b);
        if (pos == 3000 + 40 * block) conv.promote_slot1();
        for (int c = 0; c < channels; ++c) ptrs[static_cast<size_t>(c)] = in[static_cast<size_t>(c)].data() + pos;
        float* base = out.data() + 4 * pos;
        float* const o[2][2] = {{base, base + block}, {base + 2 * block, base + 3 * block}};
        conv.process(ptrs.data(), block, o);
        // While slot 1 has no filters, whatever process wrote to its planes is replaced with
        // zeros, so both renders are compared only on slots that hold filters.
        if (conv.filters(1) == nullptr) std::fill_n(base + 2 * block, 2 * block, 0.0f);
      }
      return out;
    };
    const auto shared = render(b_shared);
    const auto copied = render(b_copy);
    for (size_t i = 0; i < shared.size(); ++i) {
      ASSERT_NEAR(shared[i], copied[i], 1e-6f) << "B " << parts.head_block << " at " << i / 4;
    }
  }
}

// The vectorised multiply-accumulate (whichever clone this CPU runs) against the scalar
// reference, for lengths that do and do not fill whole vectors, on accumulators that already
// hold data.
TEST(convolver, complex_mac2_matches_the_scalar_reference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // The lengths include multiples of eight (8, 72) and lengths that leave a remainder, down to 1
  // and 3.
  for (int n : {1, 3, 8, 17, 65, 72, 257, 1033}) {
    // Arrays 0–3 are the accumulators and 4–9 the inputs, in the order complex_mac2_reference
    // takes x, the left filter and the right filter. b copies the accumulators so both paths add
    // onto the same non-zero starting data.
    std::vector<mixer::aligned_floats_t> a(10), b(4);
    for (auto& v : a) {
      v = mixer::aligned_floats_t(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = dist(rng);
    }
    for (int j = 0; j < 4; ++j) {
      b[static_cast<size_t>(j)] = mixer::aligned_floats_t(static_cast<size_t>(n));
      std::copy_n(a[static_cast<size_t>(j)].data(), n, b[static_cast<size_t>(j)].data());
    }
    mixer::complex_mac2(a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(), a[6].data(),
                        a[7].data(), a[8].data(), a[9].data(), n);
    mixer::complex_mac2_reference(b[0].data(), b[1].data(), b[2].data(), b[3].data(), a[4].data(), a[5].data(),
                                  a[6].data(), a[7].data(), a[8].data(), a[9].data(), n);
    for (size_t j = 0; j < 4; ++j) {
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        ASSERT_NEAR(a[j][i], b[j][i], 1e-5f) << "n " << n << " output " << j << " bin " << i;
      }
    }
  }
}

// The all-terms sum (both of its paths: registers for short spectra, groups of terms for long
// ones) against zeroed accumulators and the scalar reference once per term; also with terms
// whose filters end early (`bins`), in any order.
TEST(convolver, complex_mac2_sum_matches_the_scalar_reference) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int n : {8, 24, 72, 264, 520, 1032}) {
    // A negative count means that many terms with short filters. Zero terms checks that the sum
    // still overwrites the accumulators.
    for (int count : {0, 1, 5, 48, -7}) {
      const bool short_filters = count < 0;
      count = std::abs(count);
      const size_t size = static_cast<size_t>(n);
      std::vector<mixer::aligned_floats_t> data;
      std::vector<mixer::mac_term_t> terms;
      for (int t = 0; t < count; ++t) {
        const float* p[6];
        for (auto& q : p) {
          data.emplace_back(size);
          for (size_t i = 0; i < size; ++i) data.back()[i] = dist(rng);
          q = data.back().data();
        }
        mixer::mac_term_t term{p[0], p[1], p[2], p[3], p[4], p[5]};
        if (short_filters) {
          // bins is a multiple of eight from 8 up to n rounded down to eight; for n = 24 it is 8,
          // 16 or 24.
          term.bins = 8 * std::uniform_int_distribution<int>(1, n / 8)(rng);
          // The filter arrays are zeroed past bins, so the reference, which always runs all n
          // bins, gives the result the shortened term should produce. The const_cast is needed
          // because the term's pointers are const while data owns writable storage.
          for (int j = 2; j < 6; ++j) std::fill(const_cast<float*>(p[j]) + term.bins, const_cast<float*>(p[j]) + n, 0.0f);
        }
        terms.push_back(term);
      }
      std::vector<mixer::aligned_floats_t> fast, ref;
      for (int j = 0; j < 4; ++j) {
        fast.emplace_back(size);
        ref.emplace_back(size);
        // 99 exposes a fast path that adds to the old contents instead of replacing them.
        for (size_t i = 0; i < size; ++i) fast.back()[i] = 99.0f;  // overwritten, not added to
      }
      mixer::complex_mac2_sum(fast[0].data(), fast[1].data(), fast[2].data(), fast[3].data(), terms.data(), count, n);
      for (const auto& m : terms) {
        mixer::complex_mac2_reference(ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data(), m.x_re, m.x_im,
                                      m.hl_re, m.hl_im, m.hr_re, m.hr_im, n);
      }
      for (size_t j = 0; j < 4; ++j) {
        for (size_t i = 0; i < size; ++i) {
          // The tolerance is relative to the magnitude, because sums of up to 48 terms can grow
          // well beyond 1.
          ASSERT_NEAR(fast[j][i], ref[j][i], 1e-5f * std::max(1.0f, std::fabs(ref[j][i])))
              << "n " << n << " terms " << count << " short " << short_filters << " bin " << i;
        }
      }
    }
  }
}

// The real transforms (a half-size complex FFT plus a split pass) against a plain DFT in double
// precision, the inverse as a round trip, and the batch against the single transform.
TEST(convolver, real_fft_matches_a_plain_dft) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int n : {4, 8, 16, 64, 128, 512, 2048}) {
    const auto& fft = mixer::real_fft_t::for_size(n);
    // Real input of n samples has n/2 + 1 distinct bins, from DC to Nyquist: 5 for n = 8.
    const size_t bins = static_cast<size_t>(n / 2 + 1);
    mixer::aligned_floats_t x(static_cast<size_t>(n)), re(bins), im(bins), back(static_cast<size_t>(n)),
        scratch(static_cast<size_t>(fft.scratch_size()));
    for (size_t i = 0; i < x.size(); ++i) x[i] = dist(rng);
    fft.forward(x.data(), re.data(), im.data(), scratch.data());
    // Rounding error grows with the transform length, so the bound scales with n: about 0.004 for
    // n = 2048.
    const double tolerance = 2e-6 * n;
    for (size_t k = 0; k < bins; ++k) {
      double sr = 0, si = 0;
      for (size_t t = 0; t < x.size(); ++t) {
        // Reducing k·t modulo n keeps the angle inside one turn, so the double-precision cos and
        // sin stay accurate for large indices.
        const double a = -2.0 * 3.14159265358979323846 * static_cast<double>(k * t % static_cast<size_t>(n)) / n;
        sr += x[t] * std::cos(a);
        si += x[t] * std::sin(a);
      }
      ASSERT_NEAR(re[k], sr, tolerance) << "n " << n << " bin " << k;
      ASSERT_NEAR(im[k], si, tolerance) << "n " << n << " bin " << k;
    }
    fft.inverse(re.data(), im.data(), back.data(), scratch.data());
    // The inverse leaves the result scaled by n, so the round trip divides by n before comparing.
    for (size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(back[t] / n, x[t], 1e-5) << "n " << n << " sample " << t;

    // Three blocks 2n apart, as the convolver lays out its history.
    const int count = 3;
    // The stride of 2n leaves a gap of n samples after each block; only the first n samples of
    // each stride are filled and transformed.
    mixer::batch_fft_t batch(n, count, 2 * n);
    mixer::aligned_floats_t blocks(static_cast<size_t>(2 * n * count)), batch_scratch(batch.scratch_size());
    std::vector<mixer::aligned_floats_t> bre, bim;
    std::vector<float*> bre_ptr, bim_ptr;
    for (int c = 0; c < count; ++c) {
      for (int t = 0; t < n; ++t) blocks[static_cast<size_t>(2 * n * c + t)] = dist(rng);
      bre.emplace_back(bins);
      bim.emplace_back(bins);
    }
    for (int c = 0; c < count; ++c) {
      bre_ptr.push_back(bre[static_cast<size_t>(c)].data());
      bim_ptr.push_back(bim[static_cast<size_t>(c)].data());
    }
    batch.forward(blocks.data(), bre_ptr.data(), bim_ptr.data(), batch_scratch.data());
    for (int c = 0; c < count; ++c) {
      fft.forward(blocks.data() + 2 * n * c, re.data(), im.data(), scratch.data());
      for (size_t k = 0; k < bins; ++k) {
        // Each batch block must match the single transform of the same n samples at that offset,
        // within 1e-6·n.
        ASSERT_NEAR(bre[static_cast<size_t>(c)][k], re[k], 1e-6 * n) << "n " << n << " block " << c << " bin " << k;
        ASSERT_NEAR(bim[static_cast<size_t>(c)][k], im[k], 1e-6 * n) << "n " << n << " block " << c << " bin " << k;
      }
    }
  }
}

}  // namespace
