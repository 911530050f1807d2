// The offline renderer: channel orders, the file round trip and what a failure leaves behind.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <cmath>

#include "channel_order.h"
#include "foundation/lgr.h"
#include "mixer/render_helpers.h"
#include "mixer/sofa_fixture.h"
#include "render_file.h"
#include "support/temp_dir.h"

namespace {

using namespace render_app;

TEST(channel_order, file_orders_map_onto_the_mixer_order) {
  struct case_t {
    int channels;
    std::string file_order;
    // expected[slot] is a file channel index. For "L R Ls Rs C LFE", slot 2 takes file channel 4
    // (C) and slot 4 takes file channel 2 (Ls).
    std::vector<int> expected;  // file channel feeding each mixer slot
  } cases[] = {
      {12, "L R C LFE Lrs Rrs Lss Rss Ltf Rtf Ltr Rtr", {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11}},
      {12, "L R C Lfe Lss Rss Tfl Tfr Trl Trr Lrs Rrs", {0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9}},
      {8, "L R C LFE Lrs Rrs Lss Rss", {0, 1, 2, 3, 4, 5, 6, 7}},
      {6, "L R Ls Rs C LFE", {0, 1, 4, 5, 2, 3}},
      {2, "R L", {1, 0}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto mapping = mixer_from_file(*layout_for_channels(c.channels), parse_order(c.file_order), &error);
    ASSERT_TRUE(mapping) << c.file_order << ": " << error;
    EXPECT_EQ(*mapping, c.expected) << c.file_order;
  }
  std::string error;
  // A duplicated Ls leaves Rs unfilled, and the error has to name the missing Rs. An order of
  // three names for six channels is refused too.
  EXPECT_FALSE(mixer_from_file(*layout_for_channels(6), parse_order("L R C LFE Ls Ls"), &error));
  EXPECT_NE(error.find("Rs"), std::string::npos);
  EXPECT_FALSE(mixer_from_file(*layout_for_channels(6), parse_order("L R C"), &error));
}

TEST(channel_order, channel_masks_name_the_channels) {
  const auto names = names_from_channel_map({SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                             SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT,
                                             SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT});
  ASSERT_TRUE(names);
  // When both pairs are present, the rear masks become Rls Rrs and the side masks become Lss Rss;
  // with only side masks, as in the next call, they become plain Ls Rs.
  EXPECT_EQ(*names, parse_order("L R C LFE Rls Rrs Lss Rss"));
  const auto five = names_from_channel_map({SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                            SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT});
  EXPECT_EQ(*five, parse_order("L R C LFE Ls Rs"));
  // An ambisonic mask has no speaker name, so the whole map is refused.
  EXPECT_FALSE(names_from_channel_map({SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_LEFT}));
}

class render_tool_test : public ::testing::Test {
 protected:
  // Runs once for the suite, before any of its tests.
  static void SetUpTestSuite() { mixer_test::use_config(); }

  // Writes a 16-bit PCM WAV with a 0.5 click every 50 frames on the first channel only; all other
  // channels stay silent. At 4410 frames that is 89 clicks, at frames 0, 50, …, 4400.
  std::string write_bed(int channels, int frames, int rate = 44100) {
    // The name is fixed, so a second call in one test overwrites the first bed.
    const std::string path = dir_.file("bed.wav");
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> data(static_cast<size_t>(channels) * frames, 0.0f);
    for (int n = 0; n < frames; ++n) data[static_cast<size_t>(n) * channels] = (n % 50 == 0) ? 0.5f : 0.0f;
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
    return path;
  }
  // Counts entries in the temporary directory, so a test can see whether the renderer left a stray
  // file.
  size_t files_in_dir() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
  }
  test_support::temp_dir_t dir_;
};

TEST_F(render_tool_test, renders_a_bed_to_float_stereo_of_the_same_rate) {
  file_job_t job;
  job.input = write_bed(6, 4410);
  job.output = dir_.file("out.wav");
  // With the tail off, the output is expected to have exactly the input's 4410 frames.
  job.tail = false;
  job.settings.profile = 0;
  // 300 does not divide 4410: that makes 14 full blocks plus one of 210, so the last block is
  // partial.
  job.settings.block_frames = 300;
  ASSERT_EQ(render_file(job), 0);
  SF_INFO info{};
  SNDFILE* f = sf_open(job.output.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.frames, 4410);
  // The result is float even though the input is 16-bit PCM.
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  std::vector<float> stereo(2 * 4410);
  sf_readf_float(f, stereo.data(), 4410);
  sf_close(f);
  double left = 0, right = 0;
  // Sums the energy of each ear. The clicks sit on file channel 0, which has to come out louder on
  // the left.
  for (size_t n = 0; n < 4410; ++n) left += stereo[2 * n] * stereo[2 * n], right += stereo[2 * n + 1] * stereo[2 * n + 1];
  EXPECT_GT(left, 2 * right);  // the file's first channel is L
  EXPECT_EQ(files_in_dir(), 2u);  // bed and result, no temporary left
}

TEST_F(render_tool_test, failures_leave_no_output_behind) {
  // Only the text starts with RIFF, with no valid header after it, so the first job fails on
  // unreadable input.
  std::ofstream(dir_.file("not-audio.wav")) << "RIFF but not really";
  file_job_t job;
  job.input = dir_.file("not-audio.wav");
  job.output = dir_.file("out.wav");
  EXPECT_NE(render_file(job), 0);
  job.input = write_bed(6, 100);
  job.order = "L R C LFE Ls";  // one name short
  EXPECT_NE(render_file(job), 0);
  job.order.clear();
  job.layout = "7.1.4";  // 12 channels, the file has 6
  EXPECT_NE(render_file(job), 0);
  // All three failed jobs targeted out.wav, and none of them created it.
  EXPECT_FALSE(std::filesystem::exists(job.output));
  EXPECT_EQ(files_in_dir(), 2u);  // not-audio.wav and bed.wav only
}

// Returns the whole file as interleaved samples, or an empty vector when it cannot be opened.
std::vector<float> read_all(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> data(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  return data;
}

// Counts this process's descriptors whose /proc link target starts with "socket:". A link that
// cannot be read yields an empty path and is not counted.
int open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// --gain -20 is the --gain 0 render times 0.1 from the first sample (a 1 kHz sine in C).
TEST_F(render_tool_test, the_gain_holds_from_the_first_sample) {
  const std::string in = dir_.file("sine.wav");
  {
    SF_INFO info{};
    info.samplerate = 48000, info.channels = 6, info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    std::vector<float> data(6 * 9600, 0.0f);
    // Slot 2 of six carries a 0.5-amplitude 1 kHz tone; 9600 frames is 0.2 s at 48 kHz.
    for (size_t n = 0; n < 9600; ++n) data[6 * n + 2] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265 * 1000 * n / 48000.0));
    sf_writef_float(f, data.data(), 9600);
    sf_close(f);
  }
  file_job_t job;
  job.input = in;
  job.tail = false;
  job.output = dir_.file("zero.wav");
  ASSERT_EQ(render_file(job), 0);
  job.settings.gain_db = -20;
  job.output = dir_.file("minus20.wav");
  ASSERT_EQ(render_file(job), 0);
  const auto zero = read_all(dir_.file("zero.wav")), quiet = read_all(dir_.file("minus20.wav"));
  ASSERT_EQ(zero.size(), quiet.size());
  // −20 dB is 10^(−20/20) = 0.1. Checking every sample from index 0 shows no ramp toward the gain.
  // i / 2 reports the stereo frame.
  for (size_t i = 0; i < zero.size(); ++i) ASSERT_NEAR(quiet[i], 0.1f * zero[i], 1e-5) << "sample " << i / 2;
}

// The offline renderer follows no head tracker: it opens no socket.
TEST_F(render_tool_test, opens_no_socket) {
  file_job_t job;
  job.input = write_bed(6, 4410);
  job.output = dir_.file("out.wav");
  ASSERT_EQ(render_file(job), 0);
  EXPECT_EQ(open_sockets(), 0);
}

// --sofa names the set that renders; a set that cannot be used is an error naming the file
// and the reason, with no output and no fall-back to another set.
TEST_F(render_tool_test, sofa_names_the_set_and_a_set_that_fails_is_an_error) {
  const std::string sofa = dir_.file("mine.sofa");
  // Same rate as the bed and zero delays, so this set should load.
  ASSERT_TRUE(mixer_test::write_sofa_fixture(sofa, {44100, 64, {0, 0}}));
  file_job_t job;
  job.input = write_bed(6, 4410);
  job.tail = false;
  job.output = dir_.file("default.wav");
  ASSERT_EQ(render_file(job), 0);
  job.settings.sofa_file = sofa;
  job.output = dir_.file("mine.wav");
  ASSERT_EQ(render_file(job), 0);
  // Differing outputs show that the named set, not the default, did the rendering.
  EXPECT_NE(read_all(dir_.file("default.wav")), read_all(dir_.file("mine.wav")));

  std::ofstream(dir_.file("broken.sofa")) << "not a SOFA file";
  // A delay of 1e6 on one ear gives a file that opens as netCDF but must still be refused.
  const mixer_test::sofa_fixture_t bad_delay{44100, 64, {0, 1e6}};
  ASSERT_TRUE(mixer_test::write_sofa_fixture(dir_.file("bad-delay.sofa"), bad_delay));
  // missing.sofa is never written, which covers a file that does not exist.
  for (const std::string& bad : {dir_.file("broken.sofa"), dir_.file("bad-delay.sofa"), dir_.file("missing.sofa")}) {
    job.settings.sofa_file = bad;
    job.output = dir_.file("never.wav");
    testing::internal::CaptureStderr();
    // The exit code must be exactly 1, not merely nonzero.
    EXPECT_EQ(render_file(job), 1) << bad;
    // Flushes the logger before the capture ends, so its message is in said.
    lgr_sync();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot use the SOFA file " + bad + ": "), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(job.output));
  }
}

// A set at the personal location is not what this tool renders, so it is not loaded either:
// a valid one leaves the result as the default set's, a broken one goes unnoticed.
TEST_F(render_tool_test, a_personal_set_is_not_loaded) {
  file_job_t job;
  job.input = write_bed(6, 4410);
  job.tail = false;
  job.output = dir_.file("default.wav");
  ASSERT_EQ(render_file(job), 0);
  // Placed in the config directory that use_config set up for the suite.
  const std::string personal = mixer_test::config_dir() + "/personal.sofa";
  ASSERT_TRUE(mixer_test::write_sofa_fixture(personal, {44100, 64, {0, 0}}));
  job.output = dir_.file("with-personal.wav");
  ASSERT_EQ(render_file(job), 0);
  // Identical outputs show the personal set played no part.
  EXPECT_EQ(read_all(dir_.file("default.wav")), read_all(dir_.file("with-personal.wav")));
  // Truncating replaces the valid set with text that could not load if it were read.
  std::ofstream(personal, std::ios::trunc) << "broken";
  testing::internal::CaptureStderr();
  ASSERT_EQ(render_file(job), 0);
  lgr_sync();
  const std::string said = testing::internal::GetCapturedStderr();
  // No mention of "personal" on stderr shows the file was never opened.
  EXPECT_EQ(said.find("personal"), std::string::npos) << said;
  // Removed so that later tests in the suite see no personal set.
  std::filesystem::remove(personal);
}

}  // namespace
