/*
 * Exercises the lgr logger: text conversions for levels and area masks, the clock helpers, the
 * written line format, filtering by level and by area mask, long messages, repeated
 * reinitialisation with standard error as the target, a path that cannot be opened, and threads
 * that keep logging while the output is replaced. The logger_test fixture points the logger at a
 * file in a temporary directory and reads it back after lgr_sync. TearDown reinitialises with an
 * empty path, so the next test does not start with this test's file as its output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/lgr.h"
#include "support/temp_dir.h"

namespace {

// A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on newlines; a trailing newline adds no empty line, and a last line without one is still
// kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class logger_test : public ::testing::Test {
 protected:
  void TearDown() override { lgr_init(lgr_init_t{"", lgr_lod_err, lgr_area_all, false}); }

  // With announce set, the logger writes a "Logger created" line first, which every expected line
  // count below includes.
  void init(lgr_lod_e lod, uint32_t area = lgr_area_all, bool announce = true) {
    lgr_init(lgr_init_t{path(), lod, area, announce});
  }
  std::string path() const { return dir_.file("log.txt"); }
  // lgr_sync runs before the read so that the lines logged so far are in the file.
  std::vector<std::string> written() {
    lgr_sync();
    return lines_of(read_file(path()));
  }

  test_support::temp_dir_t dir_;
};

// Besides the round trip, values outside the enum print as an empty name, and unknown text maps to
// lgr_lod_all; matching is case-sensitive, so "ERR" counts as unknown.
TEST(logger_text, level_names_round_trip) {
  const struct {
    lgr_lod_e lod;
    const char* text;
  } cases[] = {{lgr_lod_no, "no"}, {lgr_lod_dth, "dth"}, {lgr_lod_err, "err"}, {lgr_lod_msg, "msg"}, {lgr_lod_dbg, "dbg"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(lgr_lod_str(c.lod), c.text);
    EXPECT_EQ(lgr_lod_from_str(c.text), c.lod);
  }
  EXPECT_STREQ(lgr_lod_str(static_cast<lgr_lod_e>(4)), "");
  EXPECT_STREQ(lgr_lod_str(static_cast<lgr_lod_e>(-2)), "");
  EXPECT_EQ(lgr_lod_from_str("verbose"), lgr_lod_all);
  EXPECT_EQ(lgr_lod_from_str("ERR"), lgr_lod_all);
}

TEST(logger_text, area_text_round_trips_and_rejects_garbage) {
  // Areas print as 0x and eight hex digits, and parsing needs the 0x prefix: "8" and "" both give
  // 0.
  EXPECT_EQ(lgr_area_str(0x8), "0x00000008");
  EXPECT_EQ(lgr_area_from_str("0x01000020"), 0x01000020u);
  EXPECT_EQ(lgr_area_from_str(lgr_area_str(0x0fffffff).c_str()), 0x0fffffffu);
  EXPECT_EQ(lgr_area_from_str("8"), 0u);
  EXPECT_EQ(lgr_area_from_str(""), 0u);
}

// The microsecond stamp must lie between two nanosecond stamps divided by 1000; the millisecond
// stamp only has to be within one second of the nanosecond one.
TEST(logger_clock, microseconds_are_nanoseconds_truncated) {
  const adp::int128_t before_ns = adp::clock_timestamp_ns();
  const adp::int128_t us = adp::clock_timestamp_us();
  const adp::int128_t after_ns = adp::clock_timestamp_ns();
  EXPECT_GT(before_ns, 0);
  EXPECT_GE(us, before_ns / 1000);
  EXPECT_LE(us, after_ns / 1000);
  EXPECT_NEAR(static_cast<double>(lgr_timestamp_ms()), static_cast<double>(after_ns / 1000000), 1000.0);
}

// The announcement is logged at level dth with area fffffff; the message from area 0x8 prints as
// 0008, and every timestamp has sixteen digits.
TEST_F(logger_test, line_format_is_area_level_time_message) {
  init(lgr_lod_dbg);
  lgr_err(0x8, "hello %d", 42);
  const auto lines = written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(fffffff dth \d{16}: Logger created: area: fffffff, lod: dbg, time: \d+)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(0008 err \d{16}: hello 42)"))) << lines[1];
}

TEST_F(logger_test, level_filter) {
  struct level_case {
    lgr_lod_e configured;
    size_t expected_lines;  // announcement + messages at levels dth, err, msg, dbg
  };
  // A configured level admits messages at that level and the more severe ones, plus the
  // announcement: dth gives announcement and fatal (2), err adds error (3), dbg and all let every
  // line through (5); no drops the announcement too (0).
  for (const level_case c : {level_case{lgr_lod_no, 0}, level_case{lgr_lod_dth, 2}, level_case{lgr_lod_err, 3},
                             level_case{lgr_lod_dbg, 5}, level_case{lgr_lod_all, 5}}) {
    init(c.configured);
    lgr(0x8, lgr_lod_dth, "fatal");
    lgr_err(0x8, "error");
    lgr_msg(0x8, "message");
    lgr_dbg(0x8, "debug");
    EXPECT_EQ(written().size(), c.expected_lines) << "level " << c.configured;
  }
}

// Unknown text becomes lgr_lod_all, which admits the debug line and whose name prints as empty in
// the announcement.
TEST_F(logger_test, unknown_level_text_admits_everything_and_prints_empty_name) {
  init(lgr_lod_from_str("chatty"));
  lgr_dbg(0x8, "debug");
  const auto lines = written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("lod: , time:"), std::string::npos) << lines[0];
}

// A mask admits any area that shares a bit with it: 0x18 passes under 0x8, while 0x10 and
// 0x01000000 do not; the announcement passes regardless.
TEST_F(logger_test, area_mask_admits_sharing_bits_and_the_announcement) {
  init(lgr_lod_dbg, 0x8);
  lgr_err(0x8, "audio");
  lgr_err(0x10, "ui");
  lgr_err(0x18, "channel order");
  lgr_err(0x01000000, "ipc");
  const auto lines = written();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Logger created"), std::string::npos);
  EXPECT_NE(lines[1].find("audio"), std::string::npos);
  EXPECT_NE(lines[2].find("channel order"), std::string::npos);
  // lgr_has_area_and_lod applies the same area and level filter without writing anything.
  EXPECT_TRUE(lgr_has_area_and_lod(0x8, lgr_lod_dbg));
  EXPECT_FALSE(lgr_has_area_and_lod(0x10, lgr_lod_err));
}

// The lengths sit just below 1024 and far above it; each message must come out untruncated after
// the ": " that follows the timestamp.
TEST_F(logger_test, long_messages_are_written_whole) {
  init(lgr_lod_dbg, lgr_area_all, false);
  for (size_t length : {1022u, 1023u, 5000u}) {
    const std::string message(length, 'x');
    lgr_err(0x8, "%s", message.c_str());
  }
  const auto lines = written();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string message = lines[i].substr(lines[i].find(": ") + 2);
    EXPECT_EQ(message.size(), std::vector<size_t>({1022, 1023, 5000})[i]);
  }
}

// Standard error is chosen, replaced by a file, chosen again and then replaced by an empty path;
// afterwards descriptor 2 must still be open and writable.
TEST_F(logger_test, reinitialising_never_closes_standard_error) {
  lgr_init(lgr_init_t{"stderr", lgr_lod_err, lgr_area_all, false});
  init(lgr_lod_err);
  lgr_init(lgr_init_t{"stderr", lgr_lod_err, lgr_area_all, false});
  lgr_init(lgr_init_t{"", lgr_lod_err, lgr_area_all, false});
  EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
  EXPECT_NE(std::fputs("", stderr), EOF);
}

// The directory does not exist, so nothing can be written; the test only checks that the
// announcement, logging and syncing still return.
TEST_F(logger_test, unopenable_file_leaves_the_logger_silent) {
  lgr_init(lgr_init_t{dir_.file("missing/folder/log.txt"), lgr_lod_dbg, lgr_area_all, true});
  lgr_err(0x8, "goes nowhere");
  lgr_sync();
  SUCCEED();
}

// Writers on several threads while the output is replaced again and again: no stream may
// be closed under a writer (AddressSanitizer reports it), and every line stays whole.
TEST_F(logger_test, reinitialising_while_other_threads_log) {
  // Three writers log until stop is set while the main thread reinitialises 200 times, alternating
  // whether an announcement is written.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&stop, t] {
      while (!stop.load()) lgr_err(0x8, "writer %d says something reasonably long to widen the window", t);
    });
  }
  for (int i = 0; i < 200; ++i) init(lgr_lod_err, lgr_area_all, i % 2 == 0);
  stop.store(true);
  for (auto& w : writers) w.join();
  // The area pattern allows four to eight hex digits so that both 0008 and the announcement's
  // fffffff match, and the level may be err or the announcement's dth.
  for (const auto& line : written()) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"([0-9a-f]{4,8} (err|dth) \d{16}: .*)"))) << line;
  }
}

}  // namespace
