// Loading SOFA files: clear reasons for files that cannot be used, and the configured
// file falling back to the default set.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "mixer/hrtf_source.h"
#include "mixer/render_helpers.h"
#include "support/temp_dir.h"

namespace {

using mixer::hrtf_source_t;

TEST(hrtf_source, unusable_files_give_a_reason) {
  test_support::temp_dir_t dir;
  std::ofstream(dir.file("garbage.sofa")) << "\x89HDF\r\n\x1a\n but then nothing sensible";
  std::ofstream(dir.file("empty.sofa"));
  struct case_t {
    std::string path;
    const char* reason_part;
  } cases[] = {
      {dir.file("missing.sofa"), "No such file"},
      {dir.path(), "not a regular file"},
      {dir.file("garbage.sofa"), ""},
      {dir.file("empty.sofa"), ""},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(hrtf_source_t::load(c.path, 48000, &error), nullptr) << c.path;
    EXPECT_FALSE(error.empty()) << c.path;
    EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
  }
}

TEST(hrtf_source, default_set_loads_with_delays_and_interpolates) {
  std::string error;
  auto set = hrtf_source_t::load_shared(mixer::c_default_sofa_file, 44100, &error);
  ASSERT_TRUE(set) << error;
  EXPECT_EQ(set->filter_length(), 512);
  // Between two measured azimuths the blend differs from both neighbours.
  const auto a = set->hrir(0, 0), b = set->hrir(5, 0), mid = set->hrir(2.5f, 0);
  double diff_a = 0, diff_b = 0;
  for (size_t i = 0; i < a.left.size(); ++i) {
    diff_a += std::fabs(mid.left[i] - a.left[i]);
    diff_b += std::fabs(mid.left[i] - b.left[i]);
  }
  EXPECT_GT(diff_a, 1e-4);
  EXPECT_GT(diff_b, 1e-4);
}

// Measurements are resampled once at load and blended at the render rate: the same pairs as
// blending at the file's rate and resampling the blend, measured directions and between them.
TEST(hrtf_source, pairs_at_another_rate_are_the_resampled_pairs) {
  std::string error;
  auto native = hrtf_source_t::load_shared(mixer::c_default_sofa_file, 44100, &error);
  auto render = hrtf_source_t::load_shared(mixer::c_default_sofa_file, 48000, &error);
  ASSERT_TRUE(native && render) << error;
  const mixer::resampler_t resampler(44100, 48000);
  for (const auto& [az, el] : std::vector<std::pair<float, float>>{{0, 0}, {2.5f, 0}, {-47, 20}, {130, -30}}) {
    const auto from = native->hrir(az, el), to = render->hrir(az, el);
    const std::vector<float> expected[2] = {resampler.run(from.left), resampler.run(from.right)};
    const std::vector<float>* got[2] = {&to.left, &to.right};
    for (int ear = 0; ear < 2; ++ear) {
      ASSERT_EQ(got[ear]->size(), expected[ear].size()) << az << "/" << el;
      for (size_t i = 0; i < expected[ear].size(); ++i) {
        ASSERT_NEAR((*got[ear])[i], expected[ear][i], 1e-6f) << az << "/" << el << " ear " << ear << " tap " << i;
      }
    }
    const auto head = render->hrir(az, el, 100);
    ASSERT_EQ(head.left.size(), 100u);
    EXPECT_TRUE(std::equal(head.left.begin(), head.left.end(), to.left.begin()));
  }
}

TEST(hrtf_source, a_malformed_configured_file_falls_back_and_still_renders) {
  test_support::temp_dir_t dir;
  std::ofstream(dir.file("broken.sofa")) << "not sofa";
  mixer_test::use_config({{"sofa_file", dir.file("broken.sofa")}});
  mixer_test::test_processor_t proc;
  proc.prepare(44100, 128, 2, au::layout_tag_stereo, 0);
  mixer_test::planar_t in = mixer_test::silence(2, 512);
  in[1][0] = 1.0f;
  const auto out = mixer_test::render(proc, in, {128});
  EXPECT_GT(mixer_test::rms(out.right), mixer_test::rms(out.left));
  mixer_test::use_config();
}

}  // namespace

namespace {
// The polyphase resampler against its table-interpolating reference, up and down, and a
// leading part equal to the same samples of the whole. The input has a silent stretch, as
// between reflections, which the fast one skips.
TEST(resampler, polyphase_matches_the_reference) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 0.3f);
  std::vector<float> ir(700);
  for (auto& v : ir) v = dist(rng);
  std::fill(ir.begin() + 250, ir.begin() + 520, 0.0f);
  for (const auto& [from, to] : std::vector<std::pair<double, double>>{{44100, 48000}, {48000, 44100}, {44100, 96000}, {96000, 48000}}) {
    const mixer::resampler_t resampler(from, to);
    const auto fast = resampler.run(ir);
    const auto reference = resampler.run_reference(ir);
    ASSERT_EQ(fast.size(), reference.size());
    for (size_t i = 0; i < fast.size(); ++i) ASSERT_NEAR(fast[i], reference[i], 2e-6f) << from << " → " << to << " at " << i;
    const auto head = resampler.run(ir, 100);
    ASSERT_EQ(head.size(), 100u);
    for (size_t i = 0; i < head.size(); ++i) ASSERT_EQ(head[i], fast[i]);
  }
}
}  // namespace
