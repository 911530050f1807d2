/*
 * Tests shared::replace_file_atomically against each kind of target it can meet: a new file, an
 * old file, a missing folder, a file where the folder should be, a read-only folder, and a folder
 * where the file should be. Each parameterized case sets up the place and may lower the process's
 * file size limit. It then calls the function once and checks that no ".tmp-" file is left
 * anywhere under the temporary folder. On success the new contents must be there with mode 0640;
 * on failure the error text's first and last words are checked and the earlier state must be
 * untouched. A separate test checks that a bare file name is written in the current working
 * folder.
 */
#include "foundation/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses the error_code overload so a folder that cannot be listed yields false instead of throwing;
// it matches ".tmp-" anywhere in a name, at any depth.
bool temporary_left_in(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// A write beyond the process's file size limit fails like a full disk, even for root.
class file_size_limit_t {
 public:
  // SIGXFSZ is ignored before the limit drops, so a write past the limit fails with EFBIG instead
  // of killing the test process; the destructor restores both the limit and the handler.
  explicit file_size_limit_t(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~file_size_limit_t() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

enum class place_e { new_file, old_file, missing_folder, file_as_folder, read_only_folder, folder_as_file };

struct replace_case_t {
  const char* name;
  place_e place;
  bool create_folder;
  size_t size_limit;  // 0: none
  // A case with no message_start gets "", which every error begins with.
  int expected_errno;  // 0: succeeds; -1: fails with any reason
  const char* message_start = "";  // the failed step, as the message begins
};

class replace_file_atomically_test : public ::testing::TestWithParam<replace_case_t> {
 protected:
  // Fixes the umask so the 0640 asked for comes out as 0640 whatever umask the runner has; under
  // 077 it would be 0600.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  test_support::temp_dir_t dir_;
  mode_t old_umask_ = 0;
};

TEST_P(replace_file_atomically_test, leaves_the_new_contents_or_the_old_and_no_temporary) {
  const replace_case_t& c = GetParam();
  // Root passes permission bits, so the write into a 0500 folder would succeed and the EACCES case
  // would not hold.
  if (c.place == place_e::read_only_folder && ::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  std::string path = dir_.file("settings.json");
  const std::string old_contents = "{\"old\":true}";
  switch (c.place) {
    case place_e::new_file: break;
    case place_e::old_file: put(path, old_contents); break;
    case place_e::missing_folder: path = dir_.file("a/b/settings.json"); break;
    case place_e::file_as_folder:
      put(dir_.file("a"), old_contents);
      path = dir_.file("a/settings.json");
      break;
    case place_e::read_only_folder:
      ASSERT_EQ(::mkdir(dir_.file("locked").c_str(), 0500), 0);
      path = dir_.file("locked/settings.json");
      break;
    // The target is a directory that is not empty, so nothing can be renamed over it.
    case place_e::folder_as_file: fs::create_directories(path + "/inside"); break;
  }
  // 4096 bytes, four times the 1024-byte limit of the disk-full case, so that write fails partway.
  const std::string new_contents(4096, 'n');

  std::string error;
  bool replaced = false;
  int cause = 0;
  {
    std::optional<file_size_limit_t> limit;
    if (c.size_limit != 0) limit.emplace(c.size_limit);
    replaced = shared::replace_file_atomically(path, new_contents, &error, {.create_folder = c.create_folder, .mode = 0640});
    // errno is read before the scope ends, because the limit's destructor makes calls of its own
    // that may change errno.
    cause = errno;
  }

  EXPECT_FALSE(temporary_left_in(dir_.path()));
  if (c.expected_errno == 0) {
    ASSERT_TRUE(replaced) << error;
    EXPECT_EQ(slurp(path), new_contents);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    return;
  }
  EXPECT_FALSE(replaced);
  // rfind with position 0 returns 0 only when error begins with message_start.
  EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << error;
  if (c.expected_errno > 0) {
    EXPECT_EQ(cause, c.expected_errno);
    const std::string reason = std::string(": ") + std::strerror(c.expected_errno);
    // The min keeps substr in range when error is shorter than the reason; then the whole error is
    // compared and the check fails.
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), reason.size())), reason);
  }
  switch (c.place) {
    case place_e::old_file: EXPECT_EQ(slurp(path), old_contents); break;
    // Without create_folder, a failed write must not leave even the first missing folder behind.
    case place_e::missing_folder: EXPECT_FALSE(fs::exists(dir_.file("a"))); break;
    case place_e::file_as_folder: EXPECT_EQ(slurp(dir_.file("a")), old_contents); break;
    case place_e::folder_as_file: EXPECT_TRUE(fs::is_directory(path + "/inside")); break;
    default: break;
  }
}

// The name generator uses each case's name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    cases, replace_file_atomically_test,
    ::testing::Values(replace_case_t{"new_file", place_e::new_file, false, 0, 0},
                      replace_case_t{"replaces_old_file", place_e::old_file, false, 0, 0},
                      replace_case_t{"missing_folder_created", place_e::missing_folder, true, 0, 0},
                      replace_case_t{"missing_folder_refused", place_e::missing_folder, false, 0, ENOENT, "cannot write in "},
                      replace_case_t{"file_in_place_of_folder", place_e::file_as_folder, true, 0, -1,
                                     "cannot create the folder "},
                      replace_case_t{"unwritable_folder", place_e::read_only_folder, false, 0, EACCES, "cannot write in "},
                      replace_case_t{"disk_full_keeps_old_file", place_e::old_file, false, 1024, EFBIG, "cannot write "},
                      replace_case_t{"folder_in_place_of_file", place_e::folder_as_file, false, 0, -1, "cannot replace "}),
    [](const ::testing::TestParamInfo<replace_case_t>& info) { return std::string(info.param.name); });

TEST(replace_file_atomically, a_name_without_a_folder_lands_in_the_working_folder) {
  test_support::temp_dir_t dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const bool replaced = shared::replace_file_atomically("plain.txt", "text");
  // The working folder is restored before any ASSERT, so a failure does not leave later tests
  // running inside a removed temporary folder.
  fs::current_path(before);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(slurp(dir.file("plain.txt")), "text");
}

}  // namespace
