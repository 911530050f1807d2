// The plug-in editor's controller on a plug-in core with the fake mixer, its page played by a
// recording page engine (the stand-in for the helper process): every page message and every
// notification the editor turns into a page call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "component/testing/fake_spatial_mixer.h"
#include "plugin/editor/plugin_editor_controller.h"
#include "support/recording_web_view.h"
#include "support/temp_dir.h"
#include "test_plugin_processor.h"
#include "ui/gain_throttle.h"

using nlohmann::json;

namespace {

// What the JUCE editor component does for the controller, recorded.
struct recording_editor_host_t final : plugin_editor_host_it {
  // Each size request is appended, so the tests read the size now in force with sizes.back().
  void set_editor_size(int w, int h) override { sizes.emplace_back(w, h); }
  // Work the controller posts for the message thread waits in this queue and runs only when a test
  // calls run_pending.
  main_loop_it& message_loop() override { return queue; }
  // Timer starts are recorded as "start <id> <period_ms>" and stops as "stop <id>", so a whole
  // sequence of timer calls compares with one vector equality.
  void start_timer(int id, int period_ms) override { timers.push_back("start " + std::to_string(id) + " " + std::to_string(period_ms)); }
  void stop_timer(int id) override { timers.push_back("stop " + std::to_string(id)); }
  // The message thread is the thread that built this host, so a call from a std::thread started in
  // a test reports false here.
  bool is_message_thread() const override { return std::this_thread::get_id() == message_thread; }
  void place_meters(int channels, const base_gui_t::meter_location_t& l) override {
    // The placement is flattened into floats: channel count first, then left, top, waveform left
    // and waveform top, as in {12, 20, 300, 0, 120}.
    meter_places.push_back({static_cast<float>(channels), l.left, l.top, l.waveform_left, l.waveform_top});
  }
  void show_meters(bool showing) override { meters_shown.push_back(showing); }
  std::vector<std::vector<float>> meter_places;
  std::vector<bool> meters_shown;
  std::vector<std::pair<int, int>> sizes;
  main_queue_t queue;  // the message thread's queue, run by the test
  std::vector<std::string> timers;
  std::thread::id message_thread = std::this_thread::get_id();
};

// Maps a dB value linearly onto 0..1 across the gain range, the form parameter_value_changed
// takes: c_gain_min_db gives 0, c_gain_max_db gives 1 and their midpoint gives 0.5.
float normalised_gain(double db) {
  return static_cast<float>((db - plugin_params::c_gain_min_db) / (plugin_params::c_gain_max_db - plugin_params::c_gain_min_db));
}

class PluginEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mixer is installed first, then a 12-channel processor is prepared at 48000 Hz with
    // 512-sample blocks, and the editor is built last, so every editor opens onto an already
    // prepared processor.
    mixer = au::testing::install_fake_spatial_mixer();
    processor = std::make_unique<test_plugin_processor_t>(chl2::family_reaper, chl2::wrapper_vst3);
    processor->set_layout(12);
    processor->prepare(48000, 512);
    page = std::make_shared<test_support::recording_page_t>();
    editor = std::make_unique<plugin_editor_t>(*processor, host,
                                               std::make_unique<test_support::recording_web_view_backend_t>(page),
                                               "/bundle/html/main.html");
  }
  void TearDown() override {
    // The editor goes before the processor it holds a reference to, and the process-wide gain
    // throttle is reset so no test inherits its timing state.
    editor.reset();
    processor.reset();
    gain_throttle_t::process_wide().reset();
  }

  /// The page has loaded and announced itself; the calls that caused are taken.
  void load_page() {
    page->finish_loading();
    page->post("js2cpp_page_loaded", json::object());
    // The page_loaded message makes the controller queue its replies; running the queue and then
    // taking the calls leaves each test starting with an empty call record.
    host.queue.run_pending();
    page->take_calls();
  }
  /// Runs the queued main-thread work and returns the page calls made, as name → argument.
  std::vector<std::pair<std::string, json>> calls() {
    // The queue runs first, so calls posted from other threads or deferred by the controller are
    // included in what is returned.
    host.queue.run_pending();
    std::vector<std::pair<std::string, json>> out;
    for (const auto& c : page->take_calls()) out.emplace_back(c.function_name, c.argument());
    return out;
  }

  test_support::temp_dir_t home;
  // State and config directories both point into the temporary directory, so whatever the code
  // writes there stays inside it.
  test_support::scoped_env_t state_home{"XDG_STATE_HOME", home.path()};
  test_support::scoped_env_t config_home{"XDG_CONFIG_HOME", home.path()};
  std::shared_ptr<au::testing::fake_mixer_state_t> mixer;
  std::unique_ptr<test_plugin_processor_t> processor;
  recording_editor_host_t host;
  std::shared_ptr<test_support::recording_page_t> page;
  std::unique_ptr<plugin_editor_t> editor;
};

}  // namespace

TEST_F(PluginEditor, OpensTheMainPageWithItsStartupObjectSizeAndTimer) {
  // Building the editor alone opens the page: its path, a 500 by 800 pt size, and a startup script
  // that assigns a JSON object to kv_cpp.
  EXPECT_EQ(page->path, "/bundle/html/main.html");
  EXPECT_EQ(page->width_pt, 500);
  EXPECT_EQ(page->height_pt, 800);
  const std::string prefix = "var kv_cpp = ";
  // rfind with position 0 can only match at the start, so this is a starts-with check.
  ASSERT_EQ(page->startup_script.rfind(prefix, 0), 0u);
  // The JSON is the text after the prefix with the script's last character cut off.
  const json kv = json::parse(page->startup_script.substr(prefix.size(), page->startup_script.size() - prefix.size() - 1));
  for (const char* key : {"plugin_version", "ht_writable", "hrtf_writable", "head_tracking_on", "hrtf_on",
                          "num_input_channels", "input_channel_names", "input_gain_db", "solo_mute",
                          "allow_context_menu", "input_solo_ch"}) {
    EXPECT_TRUE(kv.contains(key)) << key;
  }
  EXPECT_EQ(kv["plugin_version"], "1.84.20240916");
  EXPECT_EQ(kv["num_input_channels"], 12);
  EXPECT_EQ(kv["input_channel_names"].size(), 12u);
  EXPECT_EQ(kv["solo_mute"]["solos"].size(), 12u);
  // -1 means no input is soloed, the same value the "input solo off" case sends.
  EXPECT_EQ(kv["input_solo_ch"], -1);
  EXPECT_EQ(kv["allow_context_menu"], false);
  ASSERT_FALSE(host.sizes.empty());
  // The editor height grows with the channel count: 12 channels give 12 * 12 + 550 = 694.
  EXPECT_EQ(host.sizes.back(), std::make_pair(500, 12 * 12 + 550));
  // Timer 1 at 1000 ms is started at construction, before the page has loaded.
  EXPECT_EQ(host.timers, std::vector<std::string>{"start 1 1000"});
}

TEST_F(PluginEditor, PageLoadedSendsTheStateThePageNeeds) {
  // A solo stored before the page loads must still reach the page in the load replies.
  processor->store_input_solo(4);
  page->finish_loading();
  page->post("js2cpp_page_loaded", json::object());
  const auto sent = calls();
  std::vector<std::string> names;
  for (const auto& [name, arg] : sent) names.push_back(name);
  // The replies come in this fixed order, and the indices 1, 2 and 4 read below rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"cpp2js_hrtf_availability_changed", "cpp2js_au_channels_changed",
                                             "cpp2js_input_solo", "cpp2js_sm_solo_mute_changed",
                                             "cpp2js_rendering_profile_changed"}));
  const json& layout = sent[1].second["layout"];
  EXPECT_EQ(layout["au_channels"].size(), 12u);
  EXPECT_EQ(layout["user_channel_reorder_default"],
            json(chl2::initial_ui_order(chl2::family_reaper, chl2::wrapper_vst3, 12)));
  EXPECT_EQ(layout["user_channel_reorder"], json(processor->user_channel_reorder()));
  EXPECT_EQ(sent[2].second["input_solo_ch"], 4);
  EXPECT_EQ(sent[4].second["profile_index"], processor->profile_param);
  // Meters are shown exactly once, when the page has loaded.
  EXPECT_EQ(host.meters_shown, std::vector<bool>{true});
}

// Every page message: what it changes in the processor and which page calls it causes.
TEST_F(PluginEditor, EveryPageMessageReachesTheProcessor) {
  load_page();
  std::vector<int> reversed(12);
  // reversed maps position i to 11 - i, so 0 becomes 11 and 11 becomes 0.
  for (int i = 0; i < 12; ++i) reversed[static_cast<size_t>(i)] = 11 - i;
  struct case_t {
    const char* name;
    json message;
    std::function<void()> check;
    std::vector<std::string> page_calls;
  };
  // The cases run in order and share state: the reorder cases rely on the solo set by the
  // solo/mute case, and the out-of-range and wrong-length cases expect the values left by the case
  // just before them.
  const case_t cases[] = {
      {"on_click personalized HRTF with head tracking",
       {{"message_type", "js2cpp_on_click"}, {"control_id", "btn_ht_hrtf"}},
       [&] { EXPECT_TRUE(processor->read_head_tracking()); },
       {"cpp2js_hrtf_availability_changed"}},  // the page learns what is in force
      {"on_click unknown control", {{"message_type", "js2cpp_on_click"}, {"control_id", "nope"}}, [] {}, {}},
      {"input gain", {{"message_type", "js2cpp_input_gain"}, {"val_db", -6.5}},
       [&] { EXPECT_DOUBLE_EQ(processor->gain_param_db, -6.5); },
       {}},
      {"solo/mute",
       {{"message_type", "js2cpp_solo_mute"},
        {"solos", {true, false, false, false, false, false, false, false, false, false, false, false}},
        {"mutes", {false, false, false, false, false, false, false, false, false, false, false, true}}},
       [&] {
         EXPECT_TRUE(processor->solo_mute().first.at(0));
         EXPECT_TRUE(processor->solo_mute().second.at(11));
       },
       {}},  // the page that sent it knows
      {"rendering profile", {{"message_type", "js2cpp_rendering_profile"}, {"control_id", "hp_movie_button"}},
       [&] {
         // hp_movie_button selects profile 2 both in the parameter and in the processor's
         // rendering profile.
         EXPECT_EQ(processor->profile_param, 2);
         EXPECT_EQ(processor->rendering_profile(), 2);
       },
       {"cpp2js_rendering_profile_changed"}},
      {"meter location", {{"message_type", "js2cpp_meter_location"}, {"top", 300}, {"left", 20}, {"waveform_top", 120}},
       [&] {
         EXPECT_EQ(editor->meter_location().top, 300.0f);
         // The height stays at the 12-channel 694 while the meter moves to top 300.
         EXPECT_EQ(host.sizes.back(), std::make_pair(500, 694));
         // waveform_left is absent from the message and arrives as 0.
         EXPECT_EQ(host.meter_places.back(), (std::vector<float>{12, 20, 300, 0, 120}));
       },
       {}},
      {"user channel reorder", {{"message_type", "js2cpp_user_channel_reorder"}, {"map", reversed}},
       [&] {
         EXPECT_EQ(processor->user_channel_reorder(), reversed);
         EXPECT_TRUE(processor->solo_mute().first.at(0));  // solo/mute is per channel: routing keeps it
       },
       {}},
      {"user channel reorder of the wrong length", {{"message_type", "js2cpp_user_channel_reorder"}, {"map", {0, 1}}},
       [&] { EXPECT_EQ(processor->user_channel_reorder(), reversed); },
       {}},
      {"input solo", {{"message_type", "js2cpp_input_solo"}, {"channel", 3}},
       [&] { EXPECT_EQ(processor->input_solo(), 3); },
       {}},
      {"input solo out of range", {{"message_type", "js2cpp_input_solo"}, {"channel", 12}},
       [&] { EXPECT_EQ(processor->input_solo(), 3); },
       {}},
      {"input solo off", {{"message_type", "js2cpp_input_solo"}, {"channel", -1}},
       [&] { EXPECT_EQ(processor->input_solo(), -1); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // calls() below both runs the queue and empties the call record, so each case sees only the
    // calls it caused.
    page->post(c.message);
    c.check();
    std::vector<std::string> names;
    for (const auto& [name, arg] : calls()) names.push_back(name);
    EXPECT_EQ(names, c.page_calls);
  }
}

// Solo and mute set on the page are the user's channel choices: whatever happens to the
// routing, the bus or the project afterwards, the channel stays soloed and the host's
// parameters say so.
TEST_F(PluginEditor, SoloMuteSetOnThePageSurvivesRoutingLayoutAndSavedState) {
  std::vector<int> reversed(12);
  for (int i = 0; i < 12; ++i) reversed[static_cast<size_t>(i)] = 11 - i;
  struct case_t {
    const char* name;
    // then performs one follow-up event and returns the processor to check: the same one, or for
    // the reopened case a new processor restored from the saved state.
    std::function<test_plugin_processor_t&()> then;  // gives the processor to check afterwards
  };
  // Declared outside the cases so the reference the lambda returns stays valid after the lambda
  // has run.
  std::unique_ptr<test_plugin_processor_t> reopened;
  const case_t cases[] = {
      {"nothing else", [&]() -> test_plugin_processor_t& { return *processor; }},
      {"a routing edit on the page",
       [&]() -> test_plugin_processor_t& {
         page->post("js2cpp_user_channel_reorder", {{"map", reversed}});
         return *processor;
       }},
      {"a narrower bus and back",
       [&]() -> test_plugin_processor_t& {
         processor->set_layout(2);
         processor->set_layout(12);
         return *processor;
       }},
      {"saved and reopened",
       [&]() -> test_plugin_processor_t& {
         const std::string state = processor->save_state();
         reopened = std::make_unique<test_plugin_processor_t>(chl2::family_reaper, chl2::wrapper_vst3);
         reopened->set_layout(12);
         EXPECT_TRUE(reopened->restore_state(state.data(), state.size()));
         return *reopened;
       }},
  };
  // The page is loaded after the cases are built but before anything is posted.
  load_page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass sets solo on channel 0 and mute on channel 11 afresh, because the previous pass
    // cleared them.
    std::vector<bool> solos(12, false), mutes(12, false);
    solos[0] = true;  // S on L
    mutes[11] = true;
    page->post("js2cpp_solo_mute", {{"solos", solos}, {"mutes", mutes}});
    // stored_parameters hold what the host's parameters show, checked right after the page
    // message.
    EXPECT_EQ(processor->stored_parameters[3], 1.0f);   // solo_01
    EXPECT_EQ(processor->stored_parameters[26], 1.0f);  // mute_12
    test_plugin_processor_t& p = c.then();
    // Both views, solo_mute and channel_solo_mute, must agree with what the page sent after each
    // follow-up event.
    EXPECT_EQ(p.solo_mute(), std::make_pair(solos, mutes));
    EXPECT_EQ(p.channel_solo_mute(), std::make_pair(solos, mutes));
    // Cleared from the page, it is cleared everywhere too.
    page->post("js2cpp_solo_mute", {{"solos", std::vector<bool>(12, false)}, {"mutes", std::vector<bool>(12, false)}});
    // Clearing is checked on the original processor, also after the reopened case, whose restored
    // copy is no longer checked.
    EXPECT_EQ(processor->stored_parameters[3], 0.0f);
    EXPECT_FALSE(processor->channel_solo_mute().first[0]);
    // The calls the pass caused are drained so the next pass starts with an empty record.
    calls();
  }
  // Arrays that do not fit the bus are refused whole.
  page->post("js2cpp_solo_mute", {{"solos", {true}}, {"mutes", {false}}});
  // Channel 0 stays unsoloed even though the one-element solos array would set it, so no element
  // was applied.
  EXPECT_FALSE(processor->channel_solo_mute().first[0]);
  EXPECT_FALSE(processor->solo_mute().first[0]);
}

// A renderer mode clicked on the page is the user's choice: the once-a-second availability
// poll keeps it, the host's Renderer Mode parameter shows it, and the saved state has it.
TEST_F(PluginEditor, RendererModeClickedOnThePageStaysAndTheParameterFollows) {
  load_page();
  struct case_t {
    const char* control_id;
    bool head_tracking, personalized_hrtf;
    // The host parameter's normalised value for each mode: 0, 1/3, 2/3 and 1.
    float parameter;
  } cases[] = {
      {"btn_ht_hrtf", true, true, 1.0f},
      {"btn_st_hrtf", false, true, 1.0f / 3.0f},
      {"btn_ht", true, false, 2.0f / 3.0f},
      {"btn_st", false, false, 0.0f},
  };
  // An earlier choice made through the parameter, which the poll would otherwise restore.
  processor->parameter_value_changed(plugin_params::index_renderer_mode, 0.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control_id);
    page->post("js2cpp_on_click", {{"control_id", c.control_id}});
    // Two polls, each of which could bring back the earlier choice made through the parameter; the
    // click must outlast both.
    processor->poll_availability();
    processor->poll_availability();
    EXPECT_EQ(processor->read_head_tracking(), c.head_tracking);
    // Only whether the personalized HRTF is on is compared, so any nonzero read_hrtf value counts
    // as on.
    EXPECT_EQ(processor->read_hrtf() != 0, c.personalized_hrtf);
    EXPECT_FLOAT_EQ(processor->stored_parameters[plugin_params::index_renderer_mode], c.parameter);
    // The saved state is JSON whose ht_on and hrtf_on must match the clicked mode.
    const json state = json::parse(processor->save_state());
    EXPECT_EQ(state["ht_on"], c.head_tracking);
    EXPECT_EQ(state["hrtf_on"], c.personalized_hrtf);
  }
}

TEST_F(PluginEditor, UserReorderReachesTheMixerRouting) {
  load_page();
  const auto before = processor->mixer_remap();
  std::vector<int> reversed(12);
  for (int i = 0; i < 12; ++i) reversed[static_cast<size_t>(i)] = 11 - i;
  page->post("js2cpp_user_channel_reorder", {{"map", reversed}});
  const auto after = processor->mixer_remap();
  // The route must exist after the edit, as well as differ from the one before.
  ASSERT_TRUE(after);
  EXPECT_NE(before, after);  // a new route was swapped in for the audio thread
}

// A drag on the gain slider: the host sees the gesture begin and end around the automation,
// and the editors show the parameter's value when it ends.
TEST_F(PluginEditor, ParameterGesturesBracketTheChangesTheHostRecords) {
  load_page();
  page->post("js2cpp_param_touch", {{"is_touched", true}, {"param_id", "input_gain"}});
  page->post("js2cpp_input_gain", {{"val_db", -10.0}});
  page->post("js2cpp_param_touch", {{"is_touched", false}, {"param_id", "input_gain"}});
  page->post("js2cpp_param_touch", {{"is_touched", true}, {"param_id", "mute_03"}});
  page->post("js2cpp_param_touch", {{"is_touched", false}, {"param_id", "no_such_parameter"}});
  // Only known parameter ids make gestures: input_gain is index 0 and mute_03 is index 8, while
  // the end gesture for the unknown id is dropped.
  EXPECT_EQ(processor->gestures, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}, {8, true}}));
  EXPECT_DOUBLE_EQ(processor->gain_param_db, -10.0);
  const auto sent = calls();
  ASSERT_FALSE(sent.empty());
  // The gain value the page receives is the last call, carrying the -10 dB set during the drag.
  EXPECT_EQ(sent.back().first, "cpp2js_input_gain_db_changed");
  EXPECT_DOUBLE_EQ(sent.back().second["input_gain_db"].get<double>(), -10.0);
}

TEST_F(PluginEditor, GainDisplayFollowsHostAutomation) {
  load_page();
  // Host automation arrives normalised; the dB the page gets comes back through the gain range,
  // hence EXPECT_NEAR rather than equality.
  processor->parameter_value_changed(plugin_params::index_input_gain, normalised_gain(-20.0));
  auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "cpp2js_input_gain_db_changed");
  EXPECT_NEAR(sent[0].second["input_gain_db"].get<double>(), -20.0, 1e-3);
}

TEST_F(PluginEditor, TwoThrottledGainUpdates10msApartSendOneMessageWithTheSecondValue) {
  load_page();
  auto now = std::chrono::steady_clock::now();
  // The throttle's clock now returns the local now, so the test moves time by hand.
  editor->gain_throttle().reset([&] { return now; });
  editor->notify_ui_input_gain_db_changed(-1.0, true);
  now += std::chrono::milliseconds(10);
  editor->notify_ui_input_gain_db_changed(-2.0, true);
  const auto sent = calls();
  // Both updates are made before the queue runs, and they yield exactly one page call carrying the
  // later value, -2.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(sent[0].second["input_gain_db"].get<double>(), -2.0);
}

// Automation that stops right after a held-back update: the trailing send shows the last
// value, and another editor of the host (another instance) is not held back by this one.
TEST_F(PluginEditor, AHeldBackGainUpdateIsSentOnceTheIntervalEndsAndEachEditorHasItsOwnLimit) {
  load_page();
  auto now = std::chrono::steady_clock::now();
  editor->gain_throttle().reset([&] { return now; });
  editor->notify_ui_input_gain_db_changed(-1.0, true);
  // The first update is sent and drained, and the timer record is cleared so only what follows is
  // checked.
  calls();
  host.timers.clear();
  now += std::chrono::milliseconds(10);
  editor->notify_ui_input_gain_db_changed(-2.0, true);
  editor->notify_ui_input_gain_db_changed(-3.0, true);  // one trailing send for both
  EXPECT_TRUE(calls().empty());
  // Timer 3 with a 50 ms period is started once for both held-back updates.
  EXPECT_EQ(host.timers, std::vector<std::string>{"start 3 50"});
  // Firing the trailing timer by hand sends the latest held-back value, -3, and then stops timer
  // 3.
  editor->timer_callback(plugin_editor_t::c_gain_trailing_timer);
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(sent[0].second["input_gain_db"].get<double>(), -3.0);
  EXPECT_EQ(host.timers.back(), "stop 3");

  auto other_page = std::make_shared<test_support::recording_page_t>();
  recording_editor_host_t other_host;
  // A second editor on the same processor, with its own host, page and throttle.
  plugin_editor_t other(*processor, other_host, std::make_unique<test_support::recording_web_view_backend_t>(other_page),
                        "/x.html");
  other_page->finish_loading();
  // Its throttle uses the same hand-moved clock.
  other.gain_throttle().reset([&] { return now; });
  editor->notify_ui_input_gain_db_changed(-4.0, true);  // this editor's interval has not ended
  other.notify_ui_input_gain_db_changed(-4.0, true);    // the other's has never started
  // Only the other editor's queue is run; its page gets exactly one gain call, so this editor's
  // held-back interval did not delay it.
  other_host.queue.run_pending();
  EXPECT_EQ(other_page->calls_of("cpp2js_input_gain_db_changed").size(), 1u);
}

// Every notification the processor sends to its editors, as the page receives it.
TEST_F(PluginEditor, EveryNotificationReachesThePage) {
  load_page();
  struct case_t {
    const char* name;
    std::function<void()> act;
    std::string call;
    std::function<void(const json&)> check;
  };
  // Each case acts, then looks for its call anywhere among those sent, since one action can cause
  // several page calls.
  const case_t cases[] = {
      {"gain set with tell-ui", [&] { processor->set_input_gain_db(-3.0, flag_apply_to_mixer | flag_tell_ui); },
       "cpp2js_input_gain_db_changed", [](const json& a) { EXPECT_DOUBLE_EQ(a["input_gain_db"].get<double>(), -3.0); }},
      {"rendering profile", [&] { processor->set_rendering_profile(0, flag_apply_to_mixer | flag_tell_ui); },
       "cpp2js_rendering_profile_changed", [](const json& a) { EXPECT_EQ(a["profile_index"], 0); }},
      {"mute automated by the host", [&] { processor->parameter_value_changed(26, 1.0f); },
       "cpp2js_sm_solo_mute_changed", [](const json& a) { EXPECT_EQ(a["mutes"][11], true); }},
      {"hrtf availability", [&] { processor->notify_ui_hrtf_available(true, false, true, false); },
       "cpp2js_hrtf_availability_changed",
       [](const json& a) {
         EXPECT_EQ(a["ht_available"], true);
         EXPECT_EQ(a["hrtf_available"], false);
       }},
      {"input solo", [&] { processor->set_input_solo(2); }, "cpp2js_input_solo",
       [](const json& a) { EXPECT_EQ(a["input_solo_ch"], 2); }},
      {"user reorder from the processor", [&] { processor->update_user_channel_reorder({}, true); },
       "cpp2js_user_channel_reorder", [](const json& a) { EXPECT_EQ(a["map"], json::array()); }},
      {"layout change", [&] { processor->set_layout(6); }, "cpp2js_au_channels_changed",
       [](const json& a) {
         EXPECT_EQ(a["layout"]["au_channels"].size(), 6u);
         EXPECT_TRUE(a["layout"].contains("user_channel_reorder"));
       }},
      {"channel names with no user reorder",
       [&] { editor->notify_ui_au_channels_changed(chl2::au_channels(6), {}); }, "cpp2js_au_channels_changed",
       [](const json& a) {
         EXPECT_FALSE(a["layout"].contains("user_channel_reorder"));
         EXPECT_EQ(a["layout"]["user_channel_reorder_default"].size(), 6u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    const auto sent = calls();
    const auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& s) { return s.first == c.call; });
    ASSERT_NE(it, sent.end());
    c.check(it->second);
  }
}

TEST_F(PluginEditor, NotificationsFromAnotherThreadWaitForTheMessageThread) {
  load_page();
  // Calls from a new thread, which the host reports as not the message thread.
  std::thread([&] {
    editor->notify_ui_hrtf_available(true, true, false, false);
    editor->notify_ui_input_solo(1);
    editor->send_page_message("cpp2js_user_channel_reorder", {{"map", json::array()}});
  }).join();
  // page->calls is read without taking them or running the queue; calls() then runs the queue and
  // all three arrive.
  EXPECT_TRUE(page->calls.empty()) << "queued for the message thread";
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(PluginEditor, ProfileChangesBeforeThePageLoadedAreDropped) {
  // The profile change happens before the page has loaded, and its queued work runs before the
  // page finishes loading.
  processor->set_rendering_profile(0, flag_apply_to_mixer | flag_tell_ui);
  host.queue.run_pending();
  page->finish_loading();
  // Nothing is recorded after loading, so the change was dropped rather than held until the page
  // was ready.
  EXPECT_TRUE(page->calls_of("cpp2js_rendering_profile_changed").empty());
}

TEST_F(PluginEditor, HidingStopsTheAvailabilityTimerAndShowingRestartsIt) {
  // The timer start from construction is cleared so only the hide and show are compared.
  host.timers.clear();
  editor->visibility_changed(false);
  host.queue.run_pending();
  editor->visibility_changed(true);
  host.queue.run_pending();
  EXPECT_EQ(host.timers, (std::vector<std::string>{"stop 1", "start 1 1000"}));
  // The page never loaded in this test, so meters_shown holds only what hiding and showing caused.
  EXPECT_EQ(host.meters_shown, (std::vector<bool>{false, true}));
  // Timer 1 is handled, while the unknown id 7 may fire repeatedly without failing the test.
  editor->timer_callback(1);
  editor->timer_callback(7);  // logged once, otherwise ignored
  editor->timer_callback(7);
}

TEST_F(PluginEditor, ClosingLeavesTheProcessorWithoutTheEditor) {
  load_page();
  // Work another thread queued for the message thread just before the editor closed.
  std::thread([&] { editor->notify_ui_input_solo(2); }).join();
  editor.reset();
  // Running the queue after the editor is gone must not reach its page.
  host.queue.run_pending();
  // Destroying the editor stops timer 1.
  EXPECT_EQ(host.timers.back(), "stop 1");
  // Nothing reaches a closed editor.
  processor->set_input_solo(1);
  processor->set_input_gain_db(-1.0, flag_tell_ui);
  EXPECT_TRUE(page->calls.empty());
  // alive is false once the editor has let go of its page.
  EXPECT_FALSE(page->alive);
}

namespace {
// Records the arguments of reset and pre_heat; the waveform samples themselves are ignored.
struct recording_waveform_slot_t final : meter_slot_waveform_it {
  void reset(int c, double rate) override { resets.emplace_back(c, rate); }
  void pre_heat(int block) override { pre_heats.push_back(block); }
  void process_waveform(const float* const*, int, int) override {}
  std::vector<std::pair<int, double>> resets;
  std::vector<int> pre_heats;
};
}  // namespace

// The host is already playing when the editor opens: the waveform starts at once rather than
// at the host's next prepare.
TEST_F(PluginEditor, AnEditorOpenedWhileTheHostPlaysGetsAPreparedWaveform) {
  auto slot = std::make_shared<recording_waveform_slot_t>();
  auto second_page = std::make_shared<test_support::recording_page_t>();
  recording_editor_host_t second_host;
  plugin_editor_t second(*processor, second_host,
                         std::make_unique<test_support::recording_web_view_backend_t>(second_page), "/x.html", slot);
  ASSERT_EQ(slot->resets.size(), 1u);
  // Construction resets the slot to the processor's 12 channels at 48000 Hz without waiting for
  // another prepare.
  EXPECT_EQ(slot->resets[0], std::make_pair(12, 48000.0));
  // Pre-heated once for the 512-sample block size from SetUp.
  EXPECT_EQ(slot->pre_heats, std::vector<int>{512});
  processor->prepare(44100, 256);
  // A later prepare resets the slot again with the new sample rate.
  EXPECT_EQ(slot->resets.back(), std::make_pair(12, 44100.0));
}
