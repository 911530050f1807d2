// tavlin-standalone --headless: option parsing in-process, and the executable itself on the
// real-time sim backend (started, stopped by SIGINT, bounded in time).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mixer/mixer_test_support.h"
#include "options.h"
#include "support/temp_dir.h"

// environ is handed to posix_spawn, so each child gets the variables the fixture's SetUp changes
// with setenv.
extern char** environ;

namespace {

using standalone_app::parse_options;

// One rejected command line and the exact text parse_options must leave in its error string.
struct bad_option_case_t {
  std::vector<std::string> args;
  std::string error;
};

class bad_option_test : public ::testing::TestWithParam<bad_option_case_t> {};

// A case passes only if parsing fails and the message matches word for word, so rewording any
// message means changing this table.
TEST_P(bad_option_test, names_what_was_wrong) {
  std::string error;
  EXPECT_FALSE(parse_options(GetParam().args, error).has_value());
  EXPECT_EQ(error, GetParam().error);
}

// The values show the checks are strict: "48k" is not read as 48000, 4096 is above the 2048 frame
// limit, "nan" is refused for the gain, and "ON" fails because on/off is case sensitive.
INSTANTIATE_TEST_SUITE_P(
    table, bad_option_test,
    ::testing::Values(
        bad_option_case_t{{"--headless", "--frobnicate"}, "unknown option \"--frobnicate\" (see --help)"},
        bad_option_case_t{{"--headless", "--input"}, "--input needs a value"},
        bad_option_case_t{{"--headless", "--rate", "48k"}, "--rate takes a sample rate in Hz from 8000 to 384000, not \"48k\""},
        bad_option_case_t{{"--headless", "--buffer", "4096"},
                          "--buffer takes a whole number of frames from 32 to 2048, not \"4096\""},
        bad_option_case_t{{"--headless", "--profile", "3"}, "--profile takes 0, 1 or 2, not \"3\""},
        bad_option_case_t{{"--headless", "--gain", "nan"}, "--gain takes dB from -60 to 12, not \"nan\""},
        bad_option_case_t{{"--headless", "--aux", "0"}, "--aux takes 1 or 2, not \"0\""},
        bad_option_case_t{{"--headless", "--mute", "3,13"}, "--mute takes renderer inputs 1-12 separated by commas, not \"3,13\""},
        bad_option_case_t{{"--headless", "--track", "yes"}, "--track takes on or off, not \"yes\""},
        bad_option_case_t{{"--headless", "--hrtf", "ON"}, "--hrtf takes on or off, not \"ON\""},
        bad_option_case_t{{"--headless", "--track"}, "--track needs a value"},
        bad_option_case_t{{"--headless", "--copy", "System output"},
                          "--copy takes a device: \"System output\" is for --render only"}));

// Each switch is its own choice: one not given stays unset (the stored choice decides).
TEST(options, track_and_hrtf_take_on_or_off) {
  // Expected switches; std::nullopt means the switch was not given on the command line.
  struct case_t {
    std::vector<std::string> args;
    std::optional<bool> track, hrtf;
  };
  // The fifth case repeats --track, and the later value wins (off then on gives true).
  for (const case_t& c : {case_t{{"--track", "on"}, true, std::nullopt},
                          case_t{{"--track", "off"}, false, std::nullopt},
                          case_t{{"--hrtf", "on"}, std::nullopt, true},
                          case_t{{"--track", "on", "--hrtf", "off"}, true, false},
                          case_t{{"--track", "off", "--track", "on"}, true, std::nullopt},
                          case_t{{}, std::nullopt, std::nullopt}}) {
    // Every case is parsed as a headless command line, so "--headless" goes in front of the case's
    // arguments.
    std::vector<std::string> args{"--headless"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    const auto o = parse_options(args, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->track, c.track) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o->hrtf, c.hrtf) << ::testing::PrintToString(c.args);
    // --track and --hrtf alone never count as device overrides.
    EXPECT_FALSE(o->overrides_devices());
  }
}

// One of each option on a single line, checking each lands in its field with its conversion:
// "-3.5" becomes a double and "4,12" a list of ints.
TEST(options, every_option_is_taken) {
  std::string error;
  const auto o = parse_options({"--headless", "--json", "--input", "Sonovane Link", "--render", "uid-x", "--copy", "C",
                                "--rate", "96000", "--buffer", "256", "--profile", "1", "--gain", "-3.5", "--aux",
                                "2", "--mute", "4,12", "--settings", "/tmp/s.json"},
                               error);
  ASSERT_TRUE(o) << error;
  EXPECT_TRUE(o->headless && o->json && o->overrides_devices());
  EXPECT_EQ(*o->input, "Sonovane Link");
  EXPECT_EQ(*o->render, "uid-x");
  EXPECT_EQ(*o->copy, "C");
  EXPECT_EQ(*o->rate_hz, 96000);
  EXPECT_EQ(*o->buffer_frames, 256);
  EXPECT_EQ(*o->profile, 1);
  EXPECT_EQ(*o->gain_db, -3.5);
  EXPECT_EQ(*o->aux, 2);
  EXPECT_EQ(o->muted_channels, (std::vector<int>{4, 12}));
  EXPECT_EQ(*o->settings, "/tmp/s.json");
  // The result is dereferenced unchecked, so a bare "--headless" must parse; with no device
  // options overrides_devices is false.
  EXPECT_FALSE(parse_options({"--headless"}, error)->overrides_devices());
}

/// One run of the executable with stdout and stderr in files.
class app_run_t {
 public:
  // Spawns at once; argv points into the local args copy, which outlives the posix_spawn call. The
  // executable path is both argv[0] and the program run, and the child's stdout and stderr go to
  // files truncated on each run.
  app_run_t(const test_support::temp_dir_t& dir, std::vector<std::string> args) : out_(dir.file("out.txt")), err_(dir.file("err.txt")) {
    args.insert(args.begin(), TAVLIN_STANDALONE_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed spawn is recorded with EXPECT, so the test goes on and fails at its later checks.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A run still going, for example after a failed ASSERT, is killed and reaped so no child
  // outlives its test.
  ~app_run_t() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  /// Waits (at most 15 s) until stdout has `lines` lines.
  bool wait_for_lines(size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (out_lines().size() >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Returns the exit code, so 0 means the program handled the signal and exited normally.
  int stop(int signal) {
    ::kill(pid_, signal);
    return wait();
  }
  // Blocks until the child ends, then sets pid_ to -1 so the destructor does not kill again. Death
  // by a signal is reported shell style as 128 plus the signal, e.g. 137 for SIGKILL.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::vector<std::string> out_lines() const { return lines(out_); }
  // The whole of stderr as one string, for failure messages and searches.
  std::string err() const {
    std::ifstream in(err_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // A file not yet created gives an empty vector, because the stream fails and the loop never
  // runs.
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string out_, err_;
  pid_t pid_ = -1;
};

// SetUp selects the sim backend and points the config and state directories at the temporary
// directory, so no run reads or writes the user's own files.
class headless_app_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVLIN_AUDIO_BACKEND", "sim", 1);
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  }
  // Declared before settings, so it is built first and settings can take a path inside it.
  test_support::temp_dir_t dir;
  std::string settings = dir.file("settings.json");
};

// Three runs share one settings file: the first renders and saves on SIGINT, the second lists
// devices, and the third is given only --settings and must start from what was saved.
TEST_F(headless_app_test, renders_until_sigint_saves_and_starts_again_from_the_settings) {
  {
    app_run_t run(dir, {"--headless", "--json", "--input", "Sim Input", "--render", "sim-output-2", "--settings", settings});
    // Two status lines are awaited before the stop.
    ASSERT_TRUE(run.wait_for_lines(2)) << run.err();
    EXPECT_EQ(run.stop(SIGINT), 0);
    // With --json each stdout line is one JSON status; 48000 Hz and 512 frames are what a run
    // without --rate or --buffer reports, and a post peak above -72 dB shows signal got through.
    for (const auto& line : run.out_lines()) {
      const auto status = nlohmann::json::parse(line);
      EXPECT_EQ(status["playing"], true) << line;
      EXPECT_EQ(status["input"], "ready");
      EXPECT_EQ(status["render"], "ready");
      EXPECT_EQ(status["copy"], "none");
      EXPECT_EQ(status["rate"], 48000);
      EXPECT_EQ(status["buffer"], 512);
      EXPECT_GT(status["post_peak_db"].get<double>(), -72.0);
    }
  }
  // The input given by name ("Sim Input") is saved with its uid, and the render device given by
  // uid ("sim-output-2") with its name, so both forms are stored.
  const auto saved = nlohmann::json::parse(std::ifstream(settings));
  EXPECT_EQ(saved["input_device"]["device_uid"], "sim-input-12");
  EXPECT_EQ(saved["render_device"]["device_name"], "Sim Output");
  {
    // The device list may span several lines, so they are joined before parsing.
    app_run_t list(dir, {"--list-devices", "--settings", settings});
    EXPECT_EQ(list.wait(), 0);
    std::string text;
    for (const auto& l : list.out_lines()) text += l;
    const auto devices = nlohmann::json::parse(text);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["role"], nlohmann::json::array({"input"}));
    EXPECT_EQ(devices[1]["role"], nlohmann::json::array({"render"}));
    EXPECT_EQ(devices[0]["inputs"], 12);
  }
  {
    // Without --json the status is a text line. SIGTERM must also exit 0, and no "warning" on
    // stderr shows the saved file was read without complaint.
    app_run_t run(dir, {"--headless", "--settings", settings});
    ASSERT_TRUE(run.wait_for_lines(1)) << run.err();
    EXPECT_EQ(run.stop(SIGTERM), 0);
    EXPECT_NE(run.out_lines()[0].find("input ready | render ready | copy none | playing"), std::string::npos)
        << run.out_lines()[0];
    EXPECT_EQ(run.err().find("warning"), std::string::npos) << run.err();
  }
}

// Each case must exit 2 with its message on stderr as a line beginning with the program name.
TEST_F(headless_app_test, usage_errors_exit_2_with_one_line) {
  // A directory named like a settings file cannot be read, and broken.json holds truncated JSON.
  std::filesystem::create_directory(dir.file("folder.json"));
  std::ofstream(dir.file("broken.json")) << "{\"buffer_size\":";
  // The Link case builds the expected advice from the executable's own directory, because a
  // build-tree run finds the Link program beside it.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--headless", "--input", "Nope"}, "no input device named \"Nope\" (see --list-devices)"},
           {{"--headless", "--render", "Sim Input"}, "no output device named \"Sim Input\" (see --list-devices)"},
           // The executable of a build tree has sonovane-link beside it.
           {{"--headless", "--input", "Sonovane Link"},
            "the Sonovane Link device is not present. Start it with \"" +
                (std::filesystem::path(TAVLIN_STANDALONE_EXE).parent_path() / "sonovane-link").string() + "\"."},
           {{"--headless", "--settings", dir.file("folder.json")}, "cannot read the settings file " + dir.file("folder.json")},
           {{"--headless", "--settings", dir.file("broken.json")},
            "the settings file " + dir.file("broken.json") + " is not a JSON object of settings"},
           {{"--headless", "--bogus"}, "unknown option \"--bogus\" (see --help)"}}) {
    // Every case writes to the same out.txt and err.txt, which each spawn truncates, so err()
    // shows only this run.
    app_run_t run(dir, args);
    EXPECT_EQ(run.wait(), 2) << message;
    const std::string err = run.err();
    EXPECT_NE(err.find("tavlin-standalone: " + message + "\n"), std::string::npos) << err;
  }
  // Its first byte is still '{', so the program did not overwrite the refused file on exit.
  EXPECT_EQ(std::ifstream(dir.file("broken.json")).get(), '{') << "a refused settings file is left as it was";
}

// A UDP port on the loopback interface that nothing holds right now.
int free_udp_port() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one;
  // closing the socket lets the application bind it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0;
  ::close(fd);
  // 0 reports a failed socket, bind or getsockname; the caller asserts a positive port.
  return ok ? ntohs(addr.sin_port) : 0;
}

// --track on is stored as the choice; a tracker that starts sending after the engine makes it
// applied, and the status says so; when the tracker goes quiet it is given up again.
TEST_F(headless_app_test, track_on_follows_a_tracker_that_starts_later) {
  // The config file under XDG_CONFIG_HOME points the OSC tracker port at this free port and sets
  // the other tracker port to 0.
  const int port = free_udp_port();
  ASSERT_GT(port, 0);
  std::filesystem::create_directories(dir.file("com.kelvadorine.tavlin"));
  std::ofstream(dir.file("com.kelvadorine.tavlin/config.json"))
      << nlohmann::json{{"tracker_osc_port", port}, {"tracker_opentrack_port", 0}}.dump();
  app_run_t run(dir, {"--headless", "--json", "--track", "on", "--input", "Sim Input", "--render", "sim-output-2",
                      "--settings", settings});
  // Status lines from `from` on until one satisfies `want` (at most 15 s); its index.
  auto wait_for_status = [&](size_t from, auto want) -> std::optional<size_t> {
    // Line numbers are counted from `from` + 1, and each wait_for_lines can take up to 15 s; after
    // checking line `from` + 16 the loop stops, so at most 16 new lines are examined (from 0:
    // indices 0 to 15).
    for (size_t lines = from + 1; run.wait_for_lines(lines); ++lines) {
      const auto status = nlohmann::json::parse(run.out_lines()[lines - 1]);
      if (want(status)) return lines - 1;
      if (lines > from + 15) break;
    }
    return std::nullopt;
  };
  // The first playing line is taken before anything sends, so tracker and tracking must both be
  // false there.
  const auto quiet = wait_for_status(0, [](const nlohmann::json& s) { return s["playing"] == true; });
  ASSERT_TRUE(quiet) << run.err();
  EXPECT_EQ(nlohmann::json::parse(run.out_lines()[*quiet])["tracker"], false);
  EXPECT_EQ(nlohmann::json::parse(run.out_lines()[*quiet])["tracking"], false);

  std::optional<size_t> tracked;
  {
    // The sender transmits to the port only while it exists; leaving this block stops it.
    mixer_test::ypr_sender_t sender(port, 60.0f);
    tracked = wait_for_status(*quiet + 1, [](const nlohmann::json& s) { return s["tracking"] == true; });
    ASSERT_TRUE(tracked) << run.err();
    EXPECT_EQ(nlohmann::json::parse(run.out_lines()[*tracked])["tracker"], true);
  }
  // Searching starts after the tracked line, so only a line reporting the loss of the tracker
  // matches.
  const auto gone = wait_for_status(*tracked + 1, [](const nlohmann::json& s) { return s["tracker"] == false; });
  ASSERT_TRUE(gone) << run.err();
  EXPECT_EQ(nlohmann::json::parse(run.out_lines()[*gone])["tracking"], false);
  EXPECT_EQ(run.stop(SIGINT), 0);
  // Tracking was dropped at run time, yet the saved ht_on stays true.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(settings))["ht_on"], true) << "kept as the choice";
}

}  // namespace
