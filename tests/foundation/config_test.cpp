/*
 * Tests config_t reading and the logging helpers. Every test that reads settings builds an
 * isolated_home_t, which keeps the config file and the state folder under the test's control.
 * alert_capture_t swaps config_t::s_alert to record alerts instead of showing them. The tests
 * cover key types and ranges, the log folder and missing-file behaviour for each front end, and
 * what standalone prints to standard error. They also cover how a log folder joins a file name,
 * the log file name format, the deletion of old files by pattern, and giving each instance its own
 * log file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "support/isolated_home.h"

namespace {

namespace fs = std::filesystem;
using test_support::isolated_home_t;

// Swaps the static alert hook on construction and restores the earlier one on destruction. The
// installed lambda captures this, so the object must outlive any read whose alerts it records.
class alert_capture_t {
 public:
  alert_capture_t() : previous_(config_t::s_alert) {
    config_t::s_alert = [this](const std::string& title, const std::string& text) {
      titles.push_back(title);
      texts.push_back(text);
    };
  }
  ~alert_capture_t() { config_t::s_alert = previous_; }
  std::vector<std::string> titles;
  std::vector<std::string> texts;

 private:
  decltype(config_t::s_alert) previous_;
};

TEST(config_read, keys_and_their_types) {
  struct config_case {
    const char* json;
    std::string file;
    uint32_t area;
    lgr_lod_e lod;
    bool alert;
  };
  // Absent keys leave the defaults of an empty file name, area 0x0fffffff and lod err. In the
  // sixth case lgr_file is read, lgr_area "8" stops the reading, and so lgr_lod "dbg" is never
  // applied. 4294967295 fits the area and 3.0 is a whole number, so that case gives dbg.
  // 4294967296, -1, 8.5, true and 1e300 fall outside what the area can hold and raise one alert
  // each.
  const config_case cases[] = {
      {R"({})", "", 0x0fffffff, lgr_lod_err, false},
      {R"({"lgr_lod": "msg"})", "", 0x0fffffff, lgr_lod_msg, false},
      {R"({"lgr_lod": 2})", "", 0x0fffffff, lgr_lod_msg, false},
      {R"({"lgr_lod": "loud"})", "", 0x0fffffff, lgr_lod_all, false},
      {R"({"lgr_area": 8, "lgr_file": "stderr", "other": [1, 2]})", "stderr", 8, lgr_lod_err, false},
      // A value of the wrong type stops reading there; keys read before it stay.
      {R"({"lgr_file": "stdout", "lgr_area": "8", "lgr_lod": "dbg"})", "stdout", 0x0fffffff, lgr_lod_err, true},
      {R"({"lgr_lod": [1]})", "", 0x0fffffff, lgr_lod_err, true},
      {R"({"lgr_file": )", "", 0x0fffffff, lgr_lod_err, true},
      // Numbers the setting's type cannot hold count as the wrong type.
      {R"({"lgr_file": "stdout", "lgr_area": 1e300, "lgr_lod": "dbg"})", "stdout", 0x0fffffff, lgr_lod_err, true},
      {R"({"lgr_area": 4294967296})", "", 0x0fffffff, lgr_lod_err, true},
      {R"({"lgr_area": -1})", "", 0x0fffffff, lgr_lod_err, true},
      {R"({"lgr_area": 8.5})", "", 0x0fffffff, lgr_lod_err, true},
      {R"({"lgr_area": true})", "", 0x0fffffff, lgr_lod_err, true},
      {R"({"lgr_area": 4294967295, "lgr_lod": 3.0})", "", 0xffffffff, lgr_lod_dbg, false},
      {R"({"lgr_area": 8, "lgr_lod": 1e300})", "", 8, lgr_lod_err, true},
      {R"({"lgr_area": 8, "lgr_lod": -2147483649})", "", 8, lgr_lod_err, true},
      {R"({"lgr_area": 8, "lgr_lod": 18446744073709551615})", "", 8, lgr_lod_err, true},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps the previous case's config file out of this read.
    isolated_home_t home(false);
    home.write_config(c.json);
    // Made after write_config and inside the loop, so the alert count covers only this case's
    // read.
    alert_capture_t alerts;
    const config_t config = config_t::read_from_file(c_product_id);
    EXPECT_EQ(config.lgr_file, c.file) << c.json;
    EXPECT_EQ(config.lgr_area, c.area) << c.json;
    EXPECT_EQ(config.lgr_lod, c.lod) << c.json;
    EXPECT_EQ(alerts.titles.size(), c.alert ? 1u : 0u) << c.json;
    if (c.alert) {
      EXPECT_EQ(alerts.titles[0], "Config read error!");
      // Only the fixed opening and the file's path are checked; the parser's own words follow and
      // are not checked.
      EXPECT_EQ(alerts.texts[0].rfind("config_t::read_from_file exception during reading file : " +
                                          home.config_dir() + "/config.json and parsing JSON, it says : ",
                                      0),
                0u)
          << alerts.texts[0];
    }
  }
}

TEST(config_read, log_folder_and_missing_file_per_front_end) {
  isolated_home_t home(false);
  alert_capture_t alerts;
  // The plugin's read is expected to create both the state and config folders, as the next lines
  // check.
  const config_t plugin = config_t::read_from_file(c_product_id, config_front_end_e::plugin);
  EXPECT_EQ(plugin.lgr_file_folder, home.state_dir() + "/");
  EXPECT_TRUE(fs::is_directory(home.state_dir()));
  EXPECT_TRUE(fs::is_directory(home.config_dir()));

  // Without a config file the standalone application still logs into the state folder, never
  // into the directory it was started from.
  const config_t standalone = config_t::read_from_file(c_product_id, config_front_end_e::standalone);
  EXPECT_EQ(standalone.lgr_file_folder, home.state_dir() + "/");
  EXPECT_TRUE(alerts.titles.empty());
}

// The application's terminal on start: quiet when the optional file is simply not there, one
// line when a file is there and cannot be read or parsed.
TEST(config_read, standalone_says_nothing_about_a_missing_file_and_reports_a_bad_one) {
  // arrange runs after the config folder has been created, so a case can remove it again or put
  // things in it.
  struct case_t {
    const char* name;
    std::function<void(isolated_home_t&)> arrange;
    const char* says;  // expected start of what standard error gets; "" for nothing
  } cases[] = {
      {"no file", [](isolated_home_t&) {}, ""},
      {"no config folder either", [](isolated_home_t& h) { fs::remove_all(h.config_dir()); }, ""},
      {"a folder where the file goes",
       [](isolated_home_t& h) { fs::create_directories(h.config_dir() + "/config.json/x"); }, "config_t::read_from_file"},
      {"not JSON", [](isolated_home_t& h) { h.write_config("{lgr_lod"); }, "config_t::read_from_file"},
      {"fine", [](isolated_home_t& h) { h.write_config(R"({"lgr_lod": "err"})"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    isolated_home_t home(false);
    alert_capture_t alerts;
    fs::create_directories(home.config_dir());
    c.arrange(home);
    // Capture covers only the read, so any text on standard error comes from config_t.
    testing::internal::CaptureStderr();
    (void)config_t::read_from_file(c_product_id, config_front_end_e::standalone);
    const std::string said = testing::internal::GetCapturedStderr();
    // An empty says means standard error must get nothing at all, not merely some other text.
    if (*c.says == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
    }
  }
}

TEST(config_read, folder_without_trailing_slash_is_glued_to_the_name) {
  isolated_home_t home(false);
  home.write_config(R"({"lgr_file_folder": "/var/tmp/logs"})");
  const config_t config = config_t::read_from_file(c_product_id);
  // The folder is kept without a slash added, so the name is appended directly to "logs".
  EXPECT_EQ(config.lgr_file_folder + config_t::gen_log_file_name("tavlin.", 0, 1),
            "/var/tmp/logs" + config_t::gen_log_file_name("tavlin.", 0, 1));
}

// The name is the prefix, "-", then year, month counted from 1 and day, none padded, then "-" and
// the instance when it is not 0, then ".txt". For 5 March 2025 that is "2025", "3", "5", giving
// "202535". Noon with tm_isdst -1 lets mktime settle daylight saving without moving the day.
TEST(config_log_names, date_without_padding_and_instance_suffix) {
  tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  const int64_t t = static_cast<int64_t>(mktime(&local));
  EXPECT_EQ(config_t::gen_log_file_name("tavlin.", t, 2), "tavlin.-202535-2.txt");
  EXPECT_EQ(config_t::gen_log_file_name("tavlin.", t, 1), "tavlin.-202535-1.txt");
  EXPECT_EQ(config_t::gen_log_file_name("tavlin.", t, 0), "tavlin.-202535.txt");
}

// Writes one byte, then sets both access and modification times to age_s seconds ago.
void touch(const fs::path& path, int64_t age_s) {
  std::ofstream(path) << "x";
  const time_t when = std::time(nullptr) - static_cast<time_t>(age_s);
  const utimbuf times{when, when};
  utime(path.c_str(), &times);
}

// The limit is 25200 s, or 7 h. The 8-hour files are deleted in either case, and the 1-hour file
// stays. other.txt does not match the pattern, and the 9-hour folder matches but is not a regular
// file, so both remain.
TEST(config_clean_up, deletes_only_old_regular_files_matching_in_any_case) {
  test_support::temp_dir_t dir;
  const fs::path root(dir.path());
  touch(root / "tavlin.-2025101.txt", 8 * 3600);
  touch(root / "TAVLIN.-2025102.txt", 8 * 3600);
  touch(root / "tavlin.-2025103.txt", 3600);
  touch(root / "other.txt", 8 * 3600);
  fs::create_directory(root / "tavlin.folder");
  const time_t old = std::time(nullptr) - 9 * 3600;
  const utimbuf times{old, old};
  utime((root / "tavlin.folder").c_str(), &times);

  clean_files_older_than(dir.path() + "/", "tavlin.*", 25200, false);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"tavlin.-2025103.txt", "other.txt", "tavlin.folder"}));
}

TEST(config_clean_up, missing_folder_is_reported_not_fatal) {
  testing::internal::CaptureStderr();
  // A missing folder produces one line on standard error that ends with errno; the call returns
  // normally.
  clean_files_older_than("/nonexistent/folder/", "tavlin.*", 25200, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Error: in: clean_files_older_than cannot open dir: /nonexistent/folder/ errno: ", 0), 0u) << err;
}

TEST(config_log_setup, second_instance_gets_its_own_file) {
  isolated_home_t home(false);
  // Instance 1's file must end with "-1.txt", and setting up instance 2 moves logging to a new
  // "-2.txt" file.
  lgr_setup_for_instance(1, config_front_end_e::plugin);
  lgr_err(0x8, "from the first instance");
  lgr_setup_for_instance(2, config_front_end_e::plugin);
  lgr_err(0x8, "from the second instance");
  // Flushes the logger so both files are complete before they are read.
  lgr_sync();

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.state_dir())) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  // directory_iterator gives no order, so the second instance's file is found by its suffix.
  const std::string second = names[0].find("-2.txt") != std::string::npos ? names[0] : names[1];
  const std::string first = second == names[0] ? names[1] : names[0];
  EXPECT_NE(first.find("-1.txt"), std::string::npos);
  std::ifstream in(home.state_dir() + "/" + second);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second file starts with the logger's own line and holds only what was logged after the
  // switch.
  EXPECT_NE(text.find("Logger created"), std::string::npos);
  EXPECT_NE(text.find("from the second instance"), std::string::npos);
  EXPECT_EQ(text.find("from the first instance"), std::string::npos);
}

}  // namespace
