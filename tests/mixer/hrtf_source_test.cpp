// Loading SOFA files: clear reasons for files that cannot be used, and the configured
// file falling back to the default set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "mixer/hrtf_cache.h"
#include "mixer/hrtf_source.h"
#include "mixer/sofa_fixture.h"
#include "mixer/spatial_mixer.h"
#include "mixer/spatial_mixer_unit.h"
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

namespace {

using mixer_test::sofa_fixture_t;

size_t onset(const std::vector<float>& x) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  return mixer_test::first_above(x, 0.1f * peak);
}

class sofa_delay_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mixer_test::use_config(); }
  std::string fixture(const std::string& name, const sofa_fixture_t& f) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(mixer_test::write_sofa_fixture(path, f));
    return path;
  }
  test_support::temp_dir_t dir_;
};

// Data.Delay holds samples at the file's rate: 15 samples at 44.1 kHz are 16 at 48 kHz
// (16.3, rounded), for the pairs and for what the mixer renders, and the filters grow by
// just that much.
TEST_F(sofa_delay_test, stored_delays_are_samples_at_the_files_rate) {
  const std::string plain = fixture("plain.sofa", {44100, 64, {0, 0}});
  const std::string delayed = fixture("delayed.sofa", {44100, 64, {0, 15}});
  std::string error;
  auto a = hrtf_source_t::load(plain, 48000, &error);
  auto b = hrtf_source_t::load(delayed, 48000, &error);
  ASSERT_TRUE(a && b) << error;
  EXPECT_EQ(b->max_hrir_length(), a->max_hrir_length() + 16);
  for (const auto& [az, el] : std::vector<std::pair<float, float>>{{0, 0}, {90, 0}, {-135, 45}, {20, -10}}) {
    const auto p = a->hrir(az, el), q = b->hrir(az, el);
    EXPECT_EQ(onset(q.left), onset(p.left)) << az;
    EXPECT_EQ(onset(q.right), onset(p.right) + 16) << az;
  }

  // Rendered: the interaural onset of a click on the left channel moves by 16 samples.
  const auto interaural_onset = [&](const std::string& sofa) {
    mixer_test::test_processor_t proc;
    EXPECT_EQ(au::unit_set_property(proc.mixer(), mixer::c_property_sofa_file, au::scope_global, 0, sofa.data(),
                                    static_cast<uint32_t>(sofa.size())),
              au::no_err);
    proc.prepare(48000, 256, 2, au::layout_tag_stereo, 0);
    mixer_test::planar_t in = mixer_test::silence(2, 2048);
    in[0][300] = 1.0f;
    const auto out = mixer_test::render(proc, in, {256});
    return static_cast<long>(onset(out.right)) - static_cast<long>(onset(out.left));
  };
  EXPECT_EQ(interaural_onset(delayed) - interaural_onset(plain), 16);
}

// Delays that are not finite, negative or longer than the filter or a few milliseconds are
// refused, naming the field; the file is then not used at all.
TEST_F(sofa_delay_test, implausible_delays_are_refused_naming_the_field) {
  struct case_t {
    const char* name;
    sofa_fixture_t fixture;
  } cases[] = {
      {"nan", {44100, 64, {0, std::nan("")}}},
      {"negative", {44100, 64, {-1, 0}}},
      {"longer than the filter", {44100, 64, {0, 65}}},
      {"over 5 ms", {44100, 512, {0, 300}}},
      {"seconds by mistake", {44100, 512, {0.0003, 1e9}}},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(hrtf_source_t::load(fixture("bad.sofa", c.fixture), 48000, &error), nullptr) << c.name;
    EXPECT_NE(error.find("Data.Delay"), std::string::npos) << c.name << ": " << error;
  }
  std::string error;
  EXPECT_TRUE(hrtf_source_t::load(fixture("fine.sofa", {44100, 512, {3, 220}}), 48000, &error)) << error;
}

// A set read once is read again from the cache folder: the same pairs, even once the SOFA
// file's content is gone (same size and time), and a damaged entry is not used.
TEST_F(sofa_delay_test, a_set_read_again_comes_from_the_cache) {
  const std::string path = fixture("cached.sofa", {44100, 64, {2, 9}});
  std::string error;
  auto first = hrtf_source_t::load(path, 48000, &error);
  ASSERT_TRUE(first) << error;
  const auto size = std::filesystem::file_size(path);
  const auto time = std::filesystem::last_write_time(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(static_cast<size_t>(size), 'x');
  }
  std::filesystem::last_write_time(path, time);
  auto again = hrtf_source_t::load(path, 48000, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->measurement_count(), first->measurement_count());
  EXPECT_EQ(again->max_hrir_length(), first->max_hrir_length());
  for (const auto& [az, el] : std::vector<std::pair<float, float>>{{0, 0}, {33, 12}, {-100, -40}}) {
    const auto p = first->hrir(az, el), q = again->hrir(az, el);
    EXPECT_EQ(p.left, q.left) << az;
    EXPECT_EQ(p.right, q.right) << az;
  }
  for (const auto& entry : std::filesystem::directory_iterator(mixer::mixer_cache_folder())) {
    if (entry.path().filename().string().rfind("hrtf-", 0) != 0) continue;
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x7f');
  }
  EXPECT_EQ(hrtf_source_t::load(path, 48000, &error), nullptr) << "a damaged entry was used";
}

}  // namespace

namespace {

// Real-time front ends load the sets users name on a worker: preparing does not wait for
// the configured set, the default renders meanwhile, and the mixer switches once it is ready.
TEST(background_loading, a_configured_set_loads_while_the_default_renders) {
  test_support::temp_dir_t dir;
  const std::string mine = dir.file("mine.sofa");
  ASSERT_TRUE(mixer_test::write_sofa_fixture(mine, {44100, 64, {0, 4}}));
  mixer_test::use_config({{"sofa_file", mine}});
  spatial_mixer_register({.load_sets_in_background = true});
  mixer_test::test_processor_t proc;
  proc.prepare(48000, 256, 2, au::layout_tag_stereo, 0);
  auto* unit = dynamic_cast<mixer::spatial_mixer_unit_t*>(proc.mixer());
  ASSERT_NE(unit, nullptr);
  // Until the worker is done (it may be already) whichever set is current renders.
  mixer_test::planar_t in = mixer_test::silence(2, 512);
  in[0][10] = 1.0f;
  EXPECT_GT(mixer_test::rms(mixer_test::render(proc, in, {256}).left), 0.0);
  for (int i = 0; i < 400 && (unit->loading_hrtf() || unit->engine().hrtf()->path() != mine); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(unit->engine().hrtf()->path(), mine);
  EXPECT_GT(mixer_test::rms(mixer_test::render(proc, in, {256}).left), 0.0);
  mixer_test::use_config();
}

}  // namespace
