// Choosing a personal HRTF set in the application, through the real paths: the settings page's
// button, the platform's file chooser (played by the test), the check and copy on the worker,
// its outcome on the settings page, the set in the private configuration folder, and the real
// spatial mixer offering personalized HRTF and rendering with the new set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standalone_ui/platform_main_loop.h"
#include "standalone_ui/standalone_gui.h"
#include "mixer/personal_hrtf.h"
#include "mixer/sofa_fixture.h"
#include "mixer/spatial_mixer.h"
#include "mixer/spatial_mixer_unit.h"
#include "standalone/engine_fixture.h"
#include "support/recording_ui_platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::recording_page_t;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The engine with its mixer in reach, to see which set it renders.
class probed_engine_t : public standalone_test::counting_engine_t {
 public:
  using counting_engine_t::counting_engine_t;
  mixer::spatial_mixer_unit_t* mixer_unit() { return dynamic_cast<mixer::spatial_mixer_unit_t*>(mixer_); }
};

class personal_hrtf_controller_test : public standalone_test::engine_test {
 protected:
  personal_hrtf_controller_test() { use_fake_mixer_ = false; }

  void SetUp() override {
    engine_test::SetUp();
    // Sets read by the checks are cached on disk: in the private folder, not the user's.
    cache_env_ = std::make_unique<test_support::scoped_env_t>("XDG_CACHE_HOME", home_->dir().file("cache"));
    // As the application registers it: sets users name load in the background.
    spatial_mixer_register({.head_tracking = false, .load_sets_in_background = true});
  }

  void TearDown() override {
    ctl.reset();
    platform.run_posted();
    probed.reset();
    engine_test::TearDown();
  }

  void start() {
    const auto in = add(standalone_test::device("In", {12}, {}));
    const auto out = add(standalone_test::device("Out", {}, {2}));
    probed = std::make_unique<probed_engine_t>(adm, queue, link_names_t{socket_path, shm_name});
    probed->set_settings_path(home_->dir().file("settings.json"));
    ctl = std::make_unique<standalone_gui_t>(platform, *probed, gui_loop);
    probed->start_processor(ctl.get());
    probed->set_input_device(in);
    probed->set_render_device(out);
    probed->start_playback();
    pump();
    main = platform.page("html/standalone.html");
    ASSERT_TRUE(main);
    main->finish_loading();
    main->post("js2cpp_page_loaded", {});
    pump();
    main->post("js2cpp_on_click", {{"control_id", "settings_button"}});
    settings = platform.page("html/settings.html");
    ASSERT_TRUE(settings);
    settings->finish_loading();
    settings->post("js2cpp_settings_loaded", {});
    pump();
  }

  void pump() {
    for (int round = 0; round < 6; ++round) {
      sim->flush_notifications();
      queue.run_pending();
      platform.run_posted();
    }
  }

  /// Clicks "Personal HRTF set…" and picks `path` in the chooser; returns the statuses the
  /// settings page was sent until the check ended (the last one is its outcome).
  std::vector<json> choose(const std::string& path) {
    settings->take_calls();
    settings->post("js2cpp_on_click", {{"control_id", "personal_hrtf_button"}});
    EXPECT_TRUE(platform.answer_file_chooser(path));
    std::vector<json> statuses;
    // Bounded: the worker's outcome comes through the main-thread queue.
    for (int i = 0; i < 3000; ++i) {
      pump();
      for (const auto& call : settings->take_calls()) {
        if (call.function_name == "cpp2js_personal_hrtf_changed") statuses.push_back(call.argument());
      }
      if (!statuses.empty() && !statuses.back()["checking"].get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return statuses;
  }

  std::string personal_path() const { return home_->config_dir() + "/personal.sofa"; }

  std::unique_ptr<test_support::scoped_env_t> cache_env_;
  test_support::recording_ui_platform_t platform;
  platform_main_loop_t gui_loop{platform};  // as the application gives it
  std::unique_ptr<probed_engine_t> probed;
  std::unique_ptr<standalone_gui_t> ctl;
  std::shared_ptr<recording_page_t> main, settings;
  test_support::temp_dir_t files;
};

json status(const std::string& set_name, bool checking, const std::string& error) {
  return {{"set_name", set_name}, {"checking", checking}, {"error", error}};
}

TEST_F(personal_hrtf_controller_test, a_chosen_set_is_installed_and_the_hrtf_modes_become_available) {
  start();
  ASSERT_FALSE(fs::exists(personal_path()));
  EXPECT_NE(settings->startup_script.find(R"("personal_hrtf":{"checking":false,"error":"","set_name":""})"),
            std::string::npos);
  EXPECT_NE(main->startup_script.find(R"("hrtf_writable":false)"), std::string::npos);
  main->take_calls();

  const std::string source = files.file("my ears.sofa");
  ASSERT_TRUE(mixer_test::write_sofa_fixture(source, {44100, 64, {0, 2}}));
  const auto statuses = choose(source);
  ASSERT_EQ(platform.file_choices.size(), 1u);
  const ui_file_choice_t& choice = platform.file_choices[0];
  EXPECT_EQ(choice.title, "Personal HRTF set");
  EXPECT_NE(std::find(choice.patterns.begin(), choice.patterns.end(), "*.sofa"), choice.patterns.end());
  auto* parent = dynamic_cast<test_support::recording_window_t*>(choice.transient_for);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->record().options.title, "Settings");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], status("", true, ""));
  EXPECT_EQ(statuses[1], status("my ears.sofa", false, ""));

  // Where the mixers of this user look for it, whole.
  EXPECT_EQ(mixer::personal_sofa_path(), personal_path());
  EXPECT_EQ(read_all(personal_path()), read_all(source));
  // The main page offers the HRTF modes now, and the engine switched personalized HRTF on.
  const auto offered = main->calls_of("cpp2js_hrtf_availability_changed");
  ASSERT_FALSE(offered.empty());
  EXPECT_TRUE(offered.back().argument()["hrtf_available"].get<bool>());
  EXPECT_TRUE(offered.back().argument()["hrtf_on"].get<bool>());
  EXPECT_TRUE(probed->is_hrtf_prop_writable());

  // The mixer renders with the new set once its worker has loaded it; no new preparation.
  auto* unit = probed->mixer_unit();
  ASSERT_NE(unit, nullptr);
  bool rendering = false;
  for (int i = 0; i < 1000 && !rendering; ++i) {
    rendering = !unit->loading_hrtf() && unit->engine().hrtf()->path() == personal_path();
    if (!rendering) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(rendering);

  // The user picks "Static · HRTF" on the main page.
  main->post("js2cpp_on_click", {{"control_id", "btn_st_hrtf"}});
  pump();
  EXPECT_EQ(probed->hrtf_mode(), au::personalized_hrtf_on);
  EXPECT_FALSE(probed->head_tracking_on());

  // Reopened, the settings page starts with the set's name.
  settings->post("js2cpp_on_click", {{"control_id", "ok_button"}});
  pump();
  main->post("js2cpp_on_click", {{"control_id", "settings_button"}});
  EXPECT_NE(platform.page("html/settings.html")->startup_script.find(R"("set_name":"my ears.sofa")"),
            std::string::npos);
}

// Each refused file: the page is told why, the installed set stays as it was, nothing is left
// behind in the configuration folder.
TEST_F(personal_hrtf_controller_test, a_refused_file_tells_the_page_why_and_keeps_the_installed_set) {
  start();
  const std::string good = files.file("good.sofa");
  ASSERT_TRUE(mixer_test::write_sofa_fixture(good, {44100, 64, {0, 0}}));
  ASSERT_EQ(choose(good).back(), status("good.sofa", false, ""));

  const std::string whole = read_all(good);
  std::ofstream(files.file("notes.txt")) << "left ear: fine\nright ear: fine\n";
  std::ofstream(files.file("truncated.sofa"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(files.file("empty.sofa"));
  ASSERT_TRUE(mixer_test::write_sofa_fixture(files.file("late.sofa"), {44100, 512, {0, 400}}));
  fs::create_directory(files.file("folder.sofa"));
  struct case_t {
    const char* file;
    const char* reason;  // after "cannot use the SOFA file <path>: "
  } cases[] = {
      {"notes.txt", "not a SOFA (HDF5) file or a damaged one"},
      {"truncated.sofa", "not a SOFA (HDF5) file or a damaged one"},
      {"empty.sofa", "not a SOFA (HDF5) file or a damaged one"},
      {"late.sofa", "Data.Delay"},
      {"folder.sofa", "not a regular file"},
      {"missing.sofa", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = files.file(c.file);
    const auto statuses = choose(path);
    ASSERT_FALSE(statuses.empty());
    const json outcome = statuses.back();
    EXPECT_EQ(outcome["set_name"], "good.sofa");
    EXPECT_FALSE(outcome["checking"].get<bool>());
    const std::string error = outcome["error"];
    EXPECT_EQ(error.rfind("cannot use the SOFA file " + path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(read_all(personal_path()), whole);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_->config_dir())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "personal.sofa", "personal.sofa.source.json"}));
  EXPECT_TRUE(platform.warnings.empty());

  // The next good file clears the reason.
  EXPECT_EQ(choose(good).back(), status("good.sofa", false, ""));
}

// Cancelling changes nothing and the button works again; a click while the chooser is open
// opens no second one; an outcome that finds the settings page closed becomes a warning.
TEST_F(personal_hrtf_controller_test, cancel_repeat_clicks_and_a_closed_page) {
  start();
  settings->post("js2cpp_on_click", {{"control_id", "personal_hrtf_button"}});
  settings->post("js2cpp_on_click", {{"control_id", "personal_hrtf_button"}});
  EXPECT_EQ(platform.file_choices.size(), 1u);
  settings->take_calls();
  ASSERT_TRUE(platform.answer_file_chooser(""));
  pump();
  EXPECT_TRUE(settings->calls_of("cpp2js_personal_hrtf_changed").empty());
  EXPECT_FALSE(fs::exists(personal_path()));

  std::ofstream(files.file("notes.txt")) << "not a set";
  settings->post("js2cpp_on_click", {{"control_id", "personal_hrtf_button"}});
  EXPECT_EQ(platform.file_choices.size(), 2u);
  ASSERT_TRUE(platform.answer_file_chooser(files.file("notes.txt")));
  settings->post("js2cpp_on_click", {{"control_id", "cancel_button"}});
  for (int i = 0; i < 3000 && platform.warnings.empty(); ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(platform.warnings.size(), 1u);
  EXPECT_EQ(platform.warnings[0].title, "Personal HRTF set");
  EXPECT_NE(platform.warnings[0].text.find("not a SOFA (HDF5) file"), std::string::npos);
  EXPECT_FALSE(fs::exists(personal_path()));
}

}  // namespace
