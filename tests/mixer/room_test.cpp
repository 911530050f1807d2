#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "mixer/room.h"

namespace {

// The chunked delay network against its per-sample reference, for every room, with call sizes
// that cross chunk and delay-line boundaries, for longer than the lines so feedback matters.
TEST(fdn_reverb, chunked_processing_matches_the_per_sample_reference) {
  for (int profile = 1; profile < mixer::c_num_profiles; ++profile) {
    const auto& room = mixer::room_for_profile(profile);
    mixer::fdn_reverb_t fast, reference;
    fast.prepare(room, 48000);
    reference.prepare(room, 48000);
    std::mt19937 rng(static_cast<uint32_t>(profile));
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::uniform_int_distribution<int> sizes(1, 1500);
    const size_t frames = 48000;
    std::vector<float> in(frames), fast_l(frames), fast_r(frames), ref_l(frames), ref_r(frames);
    for (auto& v : in) v = dist(rng);
    reference.process_reference(in.data(), static_cast<int>(frames), ref_l.data(), ref_r.data());
    for (size_t done = 0; done < frames;) {
      const size_t count = std::min(frames - done, static_cast<size_t>(sizes(rng)));
      fast.process(in.data() + done, static_cast<int>(count), fast_l.data() + done, fast_r.data() + done);
      done += count;
    }
    for (size_t n = 0; n < frames; ++n) {
      ASSERT_NEAR(fast_l[n], ref_l[n], 1e-5f) << "profile " << profile << " sample " << n;
      ASSERT_NEAR(fast_r[n], ref_r[n], 1e-5f) << "profile " << profile << " sample " << n;
    }
  }
}

}  // namespace
