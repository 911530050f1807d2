// Installing a personal HRTF set: what lands in the configuration folder (and what does not,
// when a file is refused), the name shown for it, and a render core that renders with the new
// set without being prepared again.
#include "mixer/personal_hrtf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mixer/mixer_test_support.h"
#include "mixer/render_helpers.h"
#include "mixer/sofa_fixture.h"
#include "mixer/spatial_mixer.h"
#include "mixer/spatial_mixer_unit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class personal_hrtf_test : public ::testing::Test {
 protected:
  void SetUp() override { mixer_test::use_config(); }
  test_support::temp_dir_t dir_;
};

TEST_F(personal_hrtf_test, the_path_follows_the_configuration) {
  EXPECT_EQ(mixer::personal_sofa_path(), mixer_test::config_dir() + "/personal.sofa");
  mixer_test::use_config({{"personal_sofa_file", dir_.file("ears.sofa")}});
  EXPECT_EQ(mixer::personal_sofa_path(), dir_.file("ears.sofa"));
  mixer_test::use_config();
}

// The folder is made when missing; only the set and its note remain (no temporary file); the
// name shown is the chosen file's until the set is replaced some other way.
TEST_F(personal_hrtf_test, a_usable_set_is_copied_whole_into_a_new_folder) {
  const std::string source = dir_.file("subject 12.sofa");
  ASSERT_TRUE(mixer_test::write_sofa_fixture(source, {44100, 64, {0, 3}}));
  const std::string target = dir_.file("config/deeper/personal.sofa");
  EXPECT_EQ(mixer::personal_sofa_display_name(target), "");
  std::string error;
  ASSERT_TRUE(mixer::install_personal_sofa(source, target, 48000, &error)) << error;
  EXPECT_EQ(read_all(target), read_all(source));
  EXPECT_EQ(names_in(dir_.file("config/deeper")),
            (std::vector<std::string>{"personal.sofa", "personal.sofa.source.json"}));
  EXPECT_EQ(mixer::personal_sofa_display_name(target), "subject 12.sofa");

  fs::copy_file(mixer::c_default_sofa_file, target, fs::copy_options::overwrite_existing);
  EXPECT_EQ(mixer::personal_sofa_display_name(target), "personal.sofa");
  std::ofstream(target + ".source.json", std::ios::trunc) << R"({"name": 5, "size": "big"})";
  EXPECT_EQ(mixer::personal_sofa_display_name(target), "personal.sofa");
}

// Refused files leave the installed set as it was; the reason names the file and the fault.
TEST_F(personal_hrtf_test, a_refused_file_leaves_the_installed_set_alone) {
  const std::string good = dir_.file("good.sofa");
  ASSERT_TRUE(mixer_test::write_sofa_fixture(good, {44100, 64, {0, 0}}));
  const std::string target = dir_.file("personal.sofa");
  std::string error;
  ASSERT_TRUE(mixer::install_personal_sofa(good, target, 48000, &error)) << error;
  std::ofstream(dir_.file("notes.txt")) << "not a set";
  ASSERT_FALSE(mixer::install_personal_sofa(dir_.file("notes.txt"), target, 48000, &error));
  EXPECT_EQ(error, "cannot use the SOFA file " + dir_.file("notes.txt") + ": not a SOFA (HDF5) file or a damaged one");
  EXPECT_EQ(read_all(target), read_all(good));
  EXPECT_EQ(mixer::personal_sofa_display_name(target), "good.sofa");
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"good.sofa", "notes.txt", "personal.sofa", "personal.sofa.source.json"}));
}

// A folder that cannot be made (a file stands in its way): the set is checked, then the
// install fails with the reason.
TEST_F(personal_hrtf_test, a_folder_that_cannot_be_made_is_reported) {
  const std::string good = dir_.file("good.sofa");
  ASSERT_TRUE(mixer_test::write_sofa_fixture(good, {44100, 64, {0, 0}}));
  std::ofstream(dir_.file("taken")) << "a file, not a folder";
  std::string error;
  EXPECT_FALSE(mixer::install_personal_sofa(good, dir_.file("taken/personal.sofa"), 48000, &error));
  EXPECT_EQ(error.rfind("cannot install the personal HRTF set: cannot create the folder " + dir_.file("taken"), 0), 0u)
      << error;
  EXPECT_EQ(read_all(dir_.file("taken")), "a file, not a folder");
}

// A render core with personalized HRTF on is told of a new set: the mixer loads it in the
// background and swaps it in, without being prepared again; a second set replaces the first.
TEST_F(personal_hrtf_test, a_render_core_takes_up_an_installed_set_without_preparing_again) {
  spatial_mixer_register({.load_sets_in_background = true});
  const std::string target = mixer::personal_sofa_path();
  fs::remove(target);
  mixer_test::test_processor_t proc;
  proc.prepare(48000, 256, 2, au::layout_tag_stereo, 0);
  auto* unit = dynamic_cast<mixer::spatial_mixer_unit_t*>(proc.mixer());
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->engine().hrtf()->path(), mixer::c_default_sofa_file);
  bool offered = false;
  proc.hooks.hrtf_available = [&](bool, bool hrtf_available, bool, bool) { offered = hrtf_available; };
  auto wait_for_set = [&](double file_rate) {
    for (int i = 0; i < 1000; ++i) {
      const auto set = unit->engine().hrtf();
      if (!unit->loading_hrtf() && set->path() == target && set->file_sample_rate() == file_rate) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  std::string error;
  const std::string first = dir_.file("first.sofa"), second = dir_.file("second.sofa");
  ASSERT_TRUE(mixer_test::write_sofa_fixture(first, {44100, 64, {0, 0}}));
  ASSERT_TRUE(mixer_test::write_sofa_fixture(second, {96000, 128, {0, 0}}));
  ASSERT_TRUE(mixer::install_personal_sofa(first, target, 48000, &error)) << error;
  proc.personal_hrtf_set_changed();
  EXPECT_TRUE(offered);
  EXPECT_EQ(proc.hrtf_mode(), au::personalized_hrtf_on);
  EXPECT_TRUE(wait_for_set(44100));

  ASSERT_TRUE(mixer::install_personal_sofa(second, target, 48000, &error)) << error;
  proc.personal_hrtf_set_changed();
  EXPECT_TRUE(wait_for_set(96000));
  mixer_test::planar_t in = mixer_test::silence(2, 1024);
  in[0][10] = 1.0f;
  EXPECT_GT(mixer_test::rms(mixer_test::render(proc, in, {256}).left), 0.0);
  fs::remove(target);
  mixer_test::use_config();
}

}  // namespace
