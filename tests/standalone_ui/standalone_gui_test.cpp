// The application's UI controller driven as the pages and the engine drive it: the real
// standalone engine on sim devices, the real controller, a recording page engine and desktop
// platform. One table maps page messages to engine state, one maps engine notifications to
// page calls; the cases after them are the edges where controllers go wrong.
#include "standalone_ui/standalone_gui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "standalone_ui/platform_main_loop.h"
#include "standalone/engine_fixture.h"
#include "support/recording_ui_platform.h"
#include "ui/gain_throttle.h"

namespace {

// The copy list offers devices only; "System output" is a render choice.
nlohmann::json without_system_output(nlohmann::json devices) {
  // Erase-remove: entries whose "device_id" equals c_system_output_device_id are moved past the
  // new end and then erased. An entry with no "device_id" is compared as 0.
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [](const nlohmann::json& d) { return d.value("device_id", 0u) == c_system_output_device_id; }),
                devices.end());
  // `devices` is taken by value, so the caller's list stays as it was. The "output devices"
  // notification case uses the result as the expected copy-input list.
  return devices;
}

using nlohmann::json;
using test_support::recorded_call_t;
using test_support::recording_page_t;

// X keycodes / keysyms of two keys the key-command table knows.
constexpr ui_key_press_t c_key_a{38, 'a', 0};
// In the key tests, c_key_a is assigned to key-command slot 0 and c_key_b to slot 1. The third
// member is 0 in both.
constexpr ui_key_press_t c_key_b{56, 'b', 0};

// Builds on engine_test's sim devices and main-loop queue, and adds a recording desktop platform,
// the controller under test and a fake clock for the gain throttle.
class controller_test : public standalone_test::engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    // The throttle is process-wide, so each test points it at this fixture's `now`. The throttle
    // test then moves time by changing `now` rather than sleeping.
    gain_throttle_t::process_wide().reset([this] { return now; });
  }

  void TearDown() override {
    // The controller goes first. Draining the platform's posted work then runs or releases
    // whatever it queued, before engine_test tears down the engine and devices it used.
    ctl.reset();
    platform.run_posted();
    engine_test::TearDown();
    // Reset last, with no clock, so the process-wide throttle keeps no lambda that reads this
    // destroyed fixture's `now`.
    gain_throttle_t::process_wide().reset();
  }

  /// Devices, engine and controller as the application shell builds them; the main page
  /// loaded unless `load_page` is false.
  void start(bool load_page = true) {
    in = add(standalone_test::device("In", {16}, {}));
    out = add(standalone_test::device("Out", {}, {2}));
    out2 = add(standalone_test::device("Phones", {}, {2}));
    copy = add(standalone_test::device("Copy", {}, {12}));
    // The engine_test `engine` member is replaced by a counting engine, built on the same device
    // manager and queue.
    engine = std::make_unique<standalone_test::counting_engine_t>(adm, queue, link_names_t{socket_path, shm_name});
    // Kept in the fixture's home folder. OK writes land there and the settings tests parse the
    // file back.
    engine->set_settings_path(settings_path());
    ctl = std::make_unique<standalone_gui_t>(platform, *engine, gui_loop);
    // The controller is handed to the engine before any device is chosen, so the notifications
    // that the following calls raise have a controller to reach.
    engine->start_processor(ctl.get());
    engine->set_input_device(in);
    engine->set_render_device(out);
    engine->start_playback();
    // Until the device events and main-loop work are handled, the main page may not exist yet, so
    // the lookup comes after the pump.
    pump();
    main = platform.page("html/standalone.html");
    ASSERT_TRUE(main);
    // With load_page false, the page is neither finished loading nor told js2cpp_page_loaded. The
    // start-up tests use this to see what is sent before and after loading.
    if (!load_page) return;
    main->finish_loading();
    main->post("js2cpp_page_loaded", {});
    pump();
    // Drops the calls made while loading, so each test sees only the calls its own actions cause.
    main->take_calls();
  }

  /// Plays the main thread: device events, the engine's main loop and the platform's.
  void pump() {
    // Work handled by one stage can post work for another: a device notification leads to a queue
    // task, which leads to a platform post. Six rounds give such chains time to finish, and
    // anything deeper stays queued.
    for (int round = 0; round < 6; ++round) {
      sim->flush_notifications();
      queue.run_pending();
      platform.run_posted();
    }
  }

  // Opens the settings window from the main page's button and drives its page through loading.
  // Both pages' calls are then cleared, so the caller starts clean. A missing page is returned as
  // null without being touched.
  std::shared_ptr<recording_page_t> open_settings() {
    main->post("js2cpp_on_click", {{"control_id", "settings_button"}});
    auto page = platform.page("html/settings.html");
    EXPECT_TRUE(page);
    if (!page) return page;
    page->finish_loading();
    page->post("js2cpp_settings_loaded", {});
    pump();
    // Clears the start-up announcements, such as device lists and mappings, so the tests compare
    // only later calls.
    page->take_calls();
    main->take_calls();
    return page;
  }

  std::string settings_path() const { return home_->dir().file("settings.json"); }

  // The throttle's clock returns this value. The throttle test advances it by hand to place
  // updates 10 and 50 ms apart.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  test_support::recording_ui_platform_t platform;
  // As the application gives it: the platform's main thread (the engine's loop there too).
  platform_main_loop_t gui_loop{platform};
  std::unique_ptr<standalone_gui_t> ctl;
  std::shared_ptr<recording_page_t> main;
  hal::object_id_t in = 0, out = 0, out2 = 0, copy = 0;
};

// Builds the whole message, with message_type and control_id, for the one-argument post form.
// Page-loaded messages instead use the name-plus-arguments form.
json click(const char* id) { return {{"message_type", "js2cpp_on_click"}, {"control_id", id}}; }

// ---- page message → engine ----

struct message_case_t {
  // Anything other than "main" is routed to the settings page.
  const char* page;  // "main" or "settings"
  json message;
  // May be null. The key-command rows only exercise the route, and their effect is checked in the
  // key-command tests.
  std::function<void(standalone_processor_t&)> check;
  // Searched for anywhere in the accumulated log, so the line may also have come from an earlier
  // case.
  const char* log_line = nullptr;  // expected in the log, when the message is refused
};

// The cases run in order on one engine, and later rows rely on earlier ones. The second
// aux_input_mute_2 click toggles the first back. The "other_gain" row reads the gains the rows
// before it left. The reset rows look at mappings set just before. The gains are clamped: 30 dB
// gives 20, -200 gives -120, and aux 25 gives 20.
TEST_F(controller_test, every_page_message_reaches_the_engine) {
  start();
  auto settings = open_settings();
  ASSERT_TRUE(settings);
  // Mute and mode slots: aux 1 maps to index 0, aux 2 to index 1, and main to index 2. Channel ids
  // follow the same table, so in_Ch13 is input index 12, in_Lss index 4, copy_Rtr copy index 11,
  // and out_R render index 1.
  const std::vector<message_case_t> cases = {
      {"main", click("main_input_mute"), [](auto& e) { EXPECT_TRUE(e.input_mute(2)); }},
      {"main", click("aux_input_mute_1"), [](auto& e) { EXPECT_TRUE(e.input_mute(0)); }},
      {"main", click("aux_input_mute_2"), [](auto& e) { EXPECT_TRUE(e.input_mute(1)); }},
      {"main", click("aux_input_mute_2"), [](auto& e) { EXPECT_FALSE(e.input_mute(1)); }},
      {"main", click("aux_input_button_2"), [](auto& e) { EXPECT_EQ(e.input_mode(), 1); }},
      {"main", click("aux_input_button_1"), [](auto& e) { EXPECT_EQ(e.input_mode(), 0); }},
      {"main", click("main_input_button"), [](auto& e) { EXPECT_EQ(e.input_mode(), 2); }},
      {"settings", click("passthrough_mute_button"), [](auto& e) { EXPECT_TRUE(e.pass_through_mute()); }},
      {"main", click("btn_headtracker"), [](auto& e) { EXPECT_TRUE(e.headtracker_status() && !e.head_tracking_on()); }},
      {"main", click("btn_st"), [](auto& e) { EXPECT_FALSE(e.head_tracking_on()); }},
      {"main", click("btn_ht_hrtf"),
       [&](auto& e) {
         EXPECT_TRUE(e.head_tracking_on());
         // Any non-zero HRTF mode counts here. The rows only tell the HRTF buttons apart from
         // btn_ht, which must leave the mode at 0.
         EXPECT_NE(e.hrtf_mode(), 0u);
       }},
      {"main", click("btn_st_hrtf"),
       [&](auto& e) {
         EXPECT_FALSE(e.head_tracking_on());
         EXPECT_NE(e.hrtf_mode(), 0u);
       }},
      {"main", click("btn_ht"),
       [&](auto& e) {
         EXPECT_TRUE(e.head_tracking_on());
         EXPECT_EQ(e.hrtf_mode(), 0u);
       }},
      {"main", click("no_such_button"), nullptr, "Unknown control with id: no_such_button was clicked"},
      {"main", {{"message_type", "js2cpp_input_gain"}, {"control_id", "main_input_gain"}, {"val_db", 30}},
       [](auto& e) { EXPECT_EQ(e.main_input_gain(), 20.0); }},
      {"main", {{"message_type", "js2cpp_input_gain"}, {"control_id", "main_input_gain"}, {"val_db", -200}},
       [](auto& e) { EXPECT_EQ(e.main_input_gain(), -120.0); }},
      {"main", {{"message_type", "js2cpp_input_gain"}, {"control_id", "aux_input_gain_1"}, {"val_db", -6.5}},
       [](auto& e) { EXPECT_EQ(e.read_aux_gain_db(0), -6.5); }},
      {"main", {{"message_type", "js2cpp_input_gain"}, {"control_id", "aux_input_gain_2"}, {"val_db", 25}},
       [](auto& e) { EXPECT_EQ(e.read_aux_gain_db(1), 20.0); }},
      {"main", {{"message_type", "js2cpp_input_gain"}, {"control_id", "other_gain"}, {"val_db", 3}},
       [](auto& e) {
         // An unknown gain control changes nothing: main stays at -120 from the -200 row, and aux
         // 1 at -6.5.
         EXPECT_EQ(e.main_input_gain(), -120.0);
         EXPECT_EQ(e.read_aux_gain_db(0), -6.5);
       }},
      {"main", {{"message_type", "js2cpp_rendering_profile"}, {"control_id", "speakers_music_button"}},
       [](auto& e) { EXPECT_EQ(e.rendering_profile(), 0); }},
      {"main", {{"message_type", "js2cpp_rendering_profile"}, {"control_id", "hp_music_button"}},
       [](auto& e) { EXPECT_EQ(e.rendering_profile(), 1); }},
      {"main", {{"message_type", "js2cpp_rendering_profile"}, {"control_id", "hp_movie_button"}},
       [](auto& e) { EXPECT_EQ(e.rendering_profile(), 2); }},
      {"main", {{"message_type", "js2cpp_rendering_profile"}, {"control_id", "hp_cinema"}}, nullptr,
       "Unknown control with id: hp_cinema was clicked"},
      {"main",
       {{"message_type", "js2cpp_solo_mute"},
        {"solos", {false, true, false, false, false, false, false, false, false, false, false, false}},
        {"mutes", {true, false, false, false, false, false, false, false, false, false, false, true}}},
       [](auto& e) {
         const auto [solos, mutes] = e.solo_mute();
         EXPECT_TRUE(solos[1] && mutes[0] && mutes[11]);
         // Twelve entries per array, one per channel. Index 1 was soloed; indexes 0 and 11 were
         // muted.
         EXPECT_FALSE(solos[0] || mutes[1]);
       }},
      // Arrays of different lengths: refused by the render core, the matrix stays.
      {"main", {{"message_type", "js2cpp_solo_mute"}, {"solos", json::array()}, {"mutes", {true, true}}},
       [](auto& e) { EXPECT_TRUE(e.solo_mute().first[1]); }, "base_gui_t::js2cpp_solo_mute refused"},
      {"settings", {{"message_type", "js2cpp_aux_name_set"}, {"aux_index", 1}, {"aux_name", "Mic \"2\" \xC3\xA9"}},
       [](auto& e) { EXPECT_EQ(e.aux_name(1), "Mic \"2\" \xC3\xA9"); }},
      {"settings", {{"message_type", "js2cpp_on_popup"}, {"control_id", "render_device_popup"}, {"value", 0}},
       [&](auto& e) { EXPECT_EQ(e.get_render_device_id(), 0u); }},
      {"settings", {{"message_type", "js2cpp_on_popup"}, {"control_id", "render_device_popup"}, {"value", out2}},
       [&](auto& e) {
         EXPECT_EQ(e.get_render_device_id(), out2);
         // Playback survives the switch from no render device, chosen by value 0 in the row
         // before, to out2.
         EXPECT_TRUE(e.is_playing());
       }},
      {"settings", {{"message_type", "js2cpp_on_popup"}, {"control_id", "copy_input_device_popup"}, {"value", copy}},
       [&](auto& e) {
         EXPECT_EQ(e.get_copy_input_device_id(), copy);
         EXPECT_TRUE(e.is_playing());
       }},
      {"settings", {{"message_type", "js2cpp_on_popup"}, {"control_id", "input_device_popup"}, {"value", in}},
       [&](auto& e) {
         EXPECT_EQ(e.get_input_device_id(), in);
         EXPECT_TRUE(e.is_playing());
       }},
      {"settings", {{"message_type", "js2cpp_on_popup"}, {"control_id", "buffersize_popup"}, {"value", 256}},
       [](auto& e) { EXPECT_EQ(e.buffer_size(), 256); }},
      {"settings", {{"message_type", "js2cpp_on_popup"}, {"control_id", "samplerate_popup"}, {"value", 44100}},
       [](auto& e) { EXPECT_EQ(e.sample_rate(), 44100.0); }},
      {"settings", {{"message_type", "js2cpp_on_popup"}, {"control_id", "volume_popup"}, {"value", 1}}, nullptr,
       "standalone_gui_t::js2cpp_on_popup called with invalid control ID: volume_popup"},
      {"settings", {{"message_type", "js2cpp_channel_selected"}, {"control_id", "in_Ch13"}, {"value", 3}},
       [](auto& e) { EXPECT_EQ(e.input_mapping()[12], 3); }},
      {"settings", {{"message_type", "js2cpp_channel_selected"}, {"control_id", "in_Lss"}, {"value", 9}},
       [](auto& e) { EXPECT_EQ(e.input_mapping()[4], 9); }},
      {"settings", {{"message_type", "js2cpp_channel_selected"}, {"control_id", "copy_Rtr"}, {"value", 0}},
       [](auto& e) { EXPECT_EQ(e.copy_mapping()[11], 0); }},
      {"settings", {{"message_type", "js2cpp_channel_selected"}, {"control_id", "out_R"}, {"value", 0}},
       [](auto& e) { EXPECT_EQ(e.render_mapping()[1], 0); }},
      // A value beyond the mapping's range is refused, not wrapped into another channel.
      {"settings", {{"message_type", "js2cpp_channel_selected"}, {"control_id", "in_Ch13"}, {"value", 65539}},
       [](auto& e) { EXPECT_EQ(e.input_mapping()[12], 3); }},
      {"settings", {{"message_type", "js2cpp_aux_name_set"}, {"aux_index", 65536}, {"aux_name", "Wrapped"}},
       [](auto& e) { EXPECT_NE(e.aux_name(0), "Wrapped"); }},
      {"settings", {{"message_type", "js2cpp_channel_selected"}, {"control_id", "in_LSS"}, {"value", 1}}, nullptr,
       "standalone_gui_t::js2cpp_channel_selected was called with invalid control_id: in_LSS"},
      {"settings", click("input_device_channel_reset_button"),
       [](auto& e) {
         EXPECT_EQ(e.aux_name(1), "Aux Input 2");
         EXPECT_EQ(e.input_mapping()[12], 12);
         // Resetting the input role also puts the aux names back. Copy index 11 keeps the 0 set by
         // the copy_Rtr row.
         EXPECT_EQ(e.copy_mapping()[11], 0);  // other roles untouched
       }},
      {"settings", click("copy_input_device_channel_reset_button"),
       [](auto& e) { EXPECT_EQ(e.copy_mapping()[11], 11); }},
      {"settings", click("render_device_channel_reset_button"), [](auto& e) { EXPECT_EQ(e.render_mapping()[1], 1); }},
      {"settings", click("keycommand_aux_input_1_button"), nullptr},
      {"main", click("keycommand_disable"), nullptr},
      {"settings", click("keycommand_aux_input_2_button"), nullptr},
      {"settings", click("reset_all_button"),
       [](auto& e) {
         for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(e.key_command(slot).key_code, -1);
         EXPECT_EQ(e.aux_name(0), "Aux Input 1");
         // All three key-command slots, assigned through the buttons clicked just before, read -1
         // afterwards.
         EXPECT_EQ(e.render_mapping()[0], 0);
       }},
      {"main", {{"message_type", "js2cpp_param_touch"}, {"is_touched", true}},
       [&](auto&) { EXPECT_EQ(platform.pointer_hidden, 1); }},
      {"main", {{"message_type", "js2cpp_param_touch"}, {"is_touched", false}},
       [&](auto&) { EXPECT_EQ(platform.pointer_restored, 1); }},
      {"main", {{"message_type", "js2cpp_meter_location"}, {"top", 100}, {"left", 10}}, [&](auto&) {
         EXPECT_EQ(ctl->meter_location().top, 100.0f);
         // Expected as 12 * 12 + 430 = 574, the content height the window already had at start-up.
         // adjust_size(0) in the meter test gives 430 alone.
         EXPECT_EQ(platform.main_window_record().content_height_pt, 12 * 12 + 430);
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const message_case_t& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.message.dump());
    // Both names refer to shared pointers to recording pages, so posting goes to the live page
    // object.
    auto& page = std::string(c.page) == "main" ? main : settings;
    page->post(c.message);
    pump();
    // The counting engine is checked through its standalone_processor_t interface.
    if (c.check) c.check(*engine);
    if (c.log_line) {
      EXPECT_NE(log().find(c.log_line), std::string::npos);
    }
  }
}

TEST_F(controller_test, key_presses_assign_and_execute_key_commands) {
  start();
  auto settings = open_settings();
  settings->post(click("keycommand_aux_input_1_button"));
  // While slot 0 is being assigned, the next press on the main window is stored instead of
  // executed.
  platform.main_window_record().on_key(c_key_a);  // assigns slot 0
  settings->post(click("keycommand_aux_input_2_button"));
  // windows().back() is the settings window, the only window the platform records apart from the
  // main one.
  platform.windows().back()->on_key(c_key_b);  // the settings window's own key presses count too
  // Ends assignment mode, so the next presses execute the stored commands.
  settings->post(click("keycommand_disable"));
  pump();
  settings->take_calls();
  main->take_calls();
  EXPECT_NE(engine->key_command(0).key_code, -1);
  EXPECT_NE(engine->key_command(1).key_code, -1);
  platform.main_window_record().on_key(c_key_b);
  // The command runs at once, inside on_key, before any pump. Slot 1 (aux input 2) sets input mode
  // 1.
  EXPECT_EQ(engine->input_mode(), 1);
  // A key code the key-command table does not know: no mode change and no page call.
  platform.main_window_record().on_key(ui_key_press_t{9999, 0, 0});  // no key code: nothing
  EXPECT_EQ(engine->input_mode(), 1);
  pump();
  // Pumped only now, so exactly one page call follows the executed command: the mode change. The
  // assignment calls were taken earlier.
  ASSERT_EQ(main->calls.size(), 1u);
  EXPECT_EQ(main->calls[0].function_name, "cpp2js_input_mode_changed");
  EXPECT_EQ(main->calls[0].argument(), (json{{"control_id", "aux_input_button_2"}}));
  EXPECT_TRUE(settings->calls.empty());
}

// ---- engine notification → page call ----

struct notification_case_t {
  std::string what;
  std::function<void()> trigger;
  const char* page;  // "main", "settings" or "none"
  // Only the named page may receive these calls, in this order. The other page must receive none.
  std::vector<std::pair<std::string, json>> calls;  // function, argument (members compared)
};

TEST_F(controller_test, every_engine_notification_reaches_its_page) {
  start();
  auto settings = open_settings();
  ASSERT_TRUE(settings);
  auto& e = *engine;
  // Turns any iterable mapping into a JSON array, for comparison with the page call's
  // "channel_mapping".
  auto mapping_of = [](auto values) {
    json a = json::array();
    for (auto v : values) a.push_back(v);
    return a;
  };
  // Expected arguments are evaluated when this table is built, before any trigger runs. Device
  // lists are read from the engine at this point, and the "input mapping" row is rebuilt in the
  // loop.
  const std::vector<notification_case_t> cases = {
      {"mute", [&] { e.switch_input_mute(0); }, "main",
       {{"cpp2js_input_mute_changed", {{"control_id", "aux_input_mute_1"}, {"mute_status", true}}}}},
      {"main mute", [&] { e.switch_input_mute(2); }, "main",
       {{"cpp2js_input_mute_changed", {{"control_id", "main_input_mute"}, {"mute_status", true}}}}},
      {"aux name", [&] { e.set_aux_name(1, "Gtr \"DI\"\n\xC3\xA9"); }, "main",
       {{"cpp2js_aux_name_changed", {{"control_id", "aux_input_button_2"}, {"aux_name", "Gtr \"DI\"\n\xC3\xA9"}}}}},
      {"input mode", [&] { ctl->notify_input_mode_changed(0); }, "main",
       {{"cpp2js_input_mode_changed", {{"control_id", "aux_input_button_1"}}}}},
      {"head tracking", [&] { e.switch_headtracking_status(); }, "main",
       {{"cpp2js_headtracking_changed", {{"headtracking_status", true}}}}},
      {"head-tracking device", [&] { ctl->notify_headtracking_device_changed("airpods"); }, "main",
       {{"cpp2js_headtracking_device_changed", {{"control_id", "airpods"}}}}},
      {"main gain", [&] { e.set_input_gain_db(-3, flag_tell_ui | flag_store_in_front_end); }, "main",
       {{"cpp2js_gain_db_changed", {{"control_id", "main_input_gain"}, {"input_gain_db", -3}}}}},
      {"aux gain", [&] { e.set_aux_gain_db(1, -4.5, flag_tell_ui); }, "main",
       {{"cpp2js_gain_db_changed", {{"control_id", "aux_input_gain_2"}, {"input_gain_db", -4.5}}}}},
      {"profile", [&] { e.set_rendering_profile(1, flag_tell_ui); }, "main",
       {{"cpp2js_rendering_profile_changed", {{"profile_index", 1}}}}},
      {"solo/mute", [&] { e.patch_solo_mute(3, true, true); }, "main",
       {{"cpp2js_sm_solo_mute_changed",
         {{"solos", {false, false, false, true, false, false, false, false, false, false, false, false}},
          {"mutes", json(std::vector<bool>(12, false))}}}}},
      {"hrtf availability", [&] { ctl->notify_ui_hrtf_available(true, false, true, false); }, "main",
       {{"cpp2js_hrtf_availability_changed",
         {{"ht_available", true}, {"hrtf_available", false}, {"ht_on", true}, {"hrtf_on", false}}}}},
      {"pass-through", [&] { e.switch_pass_through_mute(); }, "settings",
       {{"cpp2js_passthrough_mute_changed", {{"mute_status", true}}}}},
      {"key command", [&] { e.notify_keycommand_changed(2); }, "settings",
       {{"cpp2js_keycommand_changed", {{"control_id", "keycommand_main_input_button"}, {"keycommand", "Press to assign"}}}}},
      {"buffer size", [&] { ctl->notify_buffer_size_changed(1024); }, "settings",
       {{"cpp2js_update_buffersize", {{"buffersize", 1024}}}}},
      {"sample rate", [&] { ctl->notify_sample_rate_changed(88200); }, "settings",
       {{"cpp2js_update_samplerate", {{"samplerate", 88200}}}}},
      {"buffer sizes", [&] { ctl->notify_buffer_sizes_changed(); }, "settings",
       {{"cpp2js_update_buffer_sizes_list", {{"buffer_sizes", e.get_buffer_sizes_list()}}}}},
      {"input devices", [&] { ctl->notify_device_list_changed(true); }, "settings",
       {{"cpp2js_update_devices_list",
         {{"selected_device", in}, {"device_element_name", "audio_input_device_name"},
          {"devices", e.get_audio_devices_list(true)}}}}},
      {"output devices", [&] { ctl->notify_device_list_changed(false); }, "settings",
       {{"cpp2js_update_devices_list",
         {{"selected_device", out}, {"device_element_name", "render_audio_device_name"},
          {"devices", e.get_audio_devices_list(false)}}},
        {"cpp2js_update_devices_list",
         {{"selected_device", 0}, {"device_element_name", "copy_audio_input_name"},
          {"devices", without_system_output(e.get_audio_devices_list(false))}}}}},
      {"render device", [&] { e.set_render_device(out2); }, "settings",
       {{"cpp2js_update_render_device", {{"selected_device", out2}, {"channels_num", 2}}},
        {"cpp2js_render_channel_mapping_changed", {{"channel_mapping", {0, 1}}}}}},
      {"copy device", [&] { e.set_copy_input_device(copy); }, "settings",
       {{"cpp2js_update_copy_input_device", {{"selected_device", copy}, {"channels_num", 12}}},
        {"cpp2js_copy_input_channel_mapping_changed", {{"channel_mapping", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}}}},
      {"input device", [&] { ctl->notify_selected_device_update(in, 16, device_type_input); }, "settings",
       {{"cpp2js_update_input_device", {{"selected_device", in}, {"channels_num", 16}}}}},
      {"bad device type", [&] { ctl->notify_selected_device_update(in, 16, static_cast<e_device_type>(5)); }, "none",
       {}},
      {"input mapping", [&] { e.set_channel_mapping(0, 5, device_type_input); }, "settings",
       {{"cpp2js_input_channel_mapping_changed", {{"channel_mapping", mapping_of(e.input_mapping())}}}}},
      {"mappings reset", [&] {
         e.reset_channel_mappings(device_type_copy_input);
         // The two resets produce two page calls, copy mapping first, then render, each with an
         // identity mapping for that device's channel count.
         e.reset_channel_mappings(device_type_render);
       },
       "settings",
       {{"cpp2js_copy_input_channel_mapping_changed",
         {{"channel_mapping", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}},
        {"cpp2js_render_channel_mapping_changed", {{"channel_mapping", {0, 1}}}}}},
      {"bad mapping type", [&] { ctl->notify_channels_mapping_changed(static_cast<e_device_type>(9), nullptr); },
       "none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both pages are cleared before each trigger, so a call left over from one row cannot count
    // for the next.
    main->take_calls();
    settings->take_calls();
    c.trigger();
    pump();
    // The mapping row's expectation reads the engine after the change.
    auto expected = c.calls;
    // Re-read after the trigger: set_channel_mapping has changed the mapping the table captured
    // earlier.
    if (c.what == "input mapping") expected[0].second = {{"channel_mapping", mapping_of(e.input_mapping())}};
    const auto& target = std::string(c.page) == "settings" ? settings : main;
    const auto& other = std::string(c.page) == "settings" ? main : settings;
    // A bad device type must reach neither page. The two log checks after the loop show that it
    // was refused.
    if (std::string(c.page) == "none") {
      EXPECT_TRUE(main->calls.empty() && settings->calls.empty());
      continue;
    }
    // The streamed message is built only on failure, so front() is read only when the other page
    // has calls.
    EXPECT_TRUE(other->calls.empty()) << other->calls.front().function_name;
    // Stops the whole test at the first row whose call count differs, and prints the call names
    // received.
    ASSERT_EQ(target->calls.size(), expected.size()) << ::testing::PrintToString(target->call_names());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(target->calls[i].function_name, expected[i].first);
      EXPECT_EQ(target->calls[i].argument(), expected[i].second);
    }
  }
  // Both "none" rows must have left their refusal in the log.
  EXPECT_NE(log().find("standalone_gui_t::notify_selected_device_update called with invalid device type"),
            std::string::npos);
  EXPECT_NE(log().find("standalone_gui_t::notify_channels_mapping_changed called with invalid device type"),
            std::string::npos);
}

// ---- start-up, page loading and the settings window ----

TEST_F(controller_test, startup_builds_the_main_page_and_window) {
  start(false);
  EXPECT_EQ(main->path, "/test/html/standalone.html");
  // The page is 500 by 542 pt, while the window's content area and the page's set height are 574
  // pt.
  EXPECT_EQ(main->width_pt, 500);
  EXPECT_EQ(main->height_pt, 542);
  EXPECT_EQ(platform.main_window_record().content, ctl->web_view());
  EXPECT_EQ(platform.main_window_record().content_width_pt, 500);
  EXPECT_EQ(platform.main_window_record().content_height_pt, 574);
  EXPECT_EQ(main->set_height_pt, 574);
  // Only one timer is running after start-up. The timer test shows it is the one that stops once
  // the key monitor is installed.
  ASSERT_EQ(platform.running_timers().size(), 1u);  // availability is the engine's poll
  // Every recorded timer, running or not, ticks every 1000 ms.
  for (const auto& [handle, timer] : platform.timers) EXPECT_EQ(timer.period_ms, 1000);
  const std::string prefix = "var kv_cpp = ";
  ASSERT_EQ(main->startup_script.rfind(prefix, 0), 0u);
  // The script is the prefix, a JSON object and one closing character. With a 13-character prefix
  // and a 100-character script, substr(13, 86) keeps just the object.
  const json kv = json::parse(main->startup_script.substr(prefix.size(), main->startup_script.size() - prefix.size() - 1));
  for (const char* key : {"hrtf_on", "solo_mute", "plugin_version", "num_input_channels", "allow_context_menu",
                          "ht_writable", "hrtf_writable", "head_tracking_on", "main_input_gain_db",
                          "num_input_device_channels", "aux_input_gain_db_1", "aux_input_gain_db_2"}) {
    EXPECT_TRUE(kv.contains(key)) << key;
  }
  // Exactly the twelve keys listed above, and no others.
  EXPECT_EQ(kv.size(), 12u);
  EXPECT_EQ(kv["plugin_version"], "1.84.20240916");
  // Twelve channels, although "In" has 16. The device's count travels separately as
  // num_input_device_channels.
  EXPECT_EQ(kv["num_input_channels"], 12);
  EXPECT_EQ(kv["allow_context_menu"], false);
  EXPECT_EQ(kv["solo_mute"]["solos"].size(), 12u);
}

TEST_F(controller_test, main_page_loaded_announces_the_state_in_order) {
  start(false);
  engine->set_aux_name(0, "Synth");
  // Stored without flag_tell_ui, so nothing is sent now. The values appear in the replay after
  // js2cpp_page_loaded.
  engine->set_input_gain_db(-7, flag_apply_to_mixer | flag_store_in_front_end);
  // Before the page has loaded: the profile is not sent (nor replayed later), the rest waits.
  engine->set_rendering_profile(0, flag_tell_ui | flag_store_in_front_end);
  // Sent before the page has loaded. It is dropped and, unlike the state below, not part of the
  // later replay.
  ctl->notify_headtracking_device_changed("early device");
  pump();
  main->finish_loading();
  // finish_loading alone sends neither the profile nor the head-tracking device.
  const auto early = main->take_calls();
  for (const auto& c : early) {
    EXPECT_NE(c.function_name, "cpp2js_rendering_profile_changed");
    EXPECT_NE(c.function_name, "cpp2js_headtracking_device_changed");
  }
  main->post("js2cpp_page_loaded", {});
  pump();
  EXPECT_TRUE(ctl->page_loaded());
  // The replay's fixed order: availability, channel layout, solo/mute, three mutes, two aux names,
  // head tracking, profile, then three gains.
  EXPECT_EQ(main->call_names(),
            (std::vector<std::string>{"cpp2js_hrtf_availability_changed", "cpp2js_au_channels_changed",
                                      "cpp2js_sm_solo_mute_changed", "cpp2js_input_mute_changed",
                                      "cpp2js_input_mute_changed", "cpp2js_input_mute_changed",
                                      "cpp2js_aux_name_changed", "cpp2js_aux_name_changed",
                                      "cpp2js_headtracking_changed", "cpp2js_rendering_profile_changed",
                                      "cpp2js_gain_db_changed", "cpp2js_gain_db_changed", "cpp2js_gain_db_changed"}));
  // Twelve labels, matching the twelve solo/mute entries.
  EXPECT_EQ(main->calls_of("cpp2js_au_channels_changed")[0].argument(),
            (json{{"layout",
                   {{"au_channels", {"L", "R", "C", "LFE", "LSS", "RSS", "LRS", "RRS", "LTF", "RTF", "LTR", "RTR"}}}}}));
  EXPECT_EQ(main->calls_of("cpp2js_aux_name_changed")[0].argument(),
            (json{{"control_id", "aux_input_button_1"}, {"aux_name", "Synth"}}));
  EXPECT_EQ(main->calls_of("cpp2js_rendering_profile_changed")[0].argument(), (json{{"profile_index", 0}}));
  EXPECT_EQ(main->calls_of("cpp2js_gain_db_changed")[0].argument(),
            (json{{"control_id", "main_input_gain"}, {"input_gain_db", -7}}));
  // The third mute call is the main input's, still unmuted.
  EXPECT_EQ(main->calls_of("cpp2js_input_mute_changed")[2].argument(),
            (json{{"control_id", "main_input_mute"}, {"mute_status", false}}));
}

TEST_F(controller_test, settings_window_opens_once_and_announces_the_set_up) {
  start();
  main->post(click("settings_button"));
  main->post(click("settings_button"));
  // The second click finds the window open and creates no second one.
  ASSERT_EQ(platform.windows().size(), 1u);
  const auto& window = *platform.windows()[0];
  EXPECT_EQ(window.options.title, "Settings");
  EXPECT_EQ(window.options.width_pt, 530);
  EXPECT_EQ(window.options.height_pt, 740);
  EXPECT_FALSE(window.options.closable);
  // The window is transient for the main window, and focus changes move it with the application.
  EXPECT_EQ(window.options.transient_for, &platform.main_window());
  EXPECT_EQ(window.presented, 1);
  auto settings = platform.page("html/settings.html");
  ASSERT_TRUE(settings);
  EXPECT_EQ(window.content, ctl->settings_view());
  EXPECT_EQ(settings->width_pt, 530);
  EXPECT_EQ(settings->height_pt, 740);
  EXPECT_NE(settings->startup_script.find(R"("input_aux_name_1":"Aux input 1")"), std::string::npos);
  EXPECT_NE(settings->startup_script.find(R"("num_copy_channels":12)"), std::string::npos);
  settings->finish_loading();
  settings->post("js2cpp_settings_loaded", {});
  pump();
  EXPECT_EQ(settings->call_names(),
            (std::vector<std::string>{
                "cpp2js_update_buffer_sizes_list", "cpp2js_update_buffersize", "cpp2js_update_samplerate",
                "cpp2js_latency_changed", "cpp2js_update_render_device", "cpp2js_update_input_device", "cpp2js_update_copy_input_device",
                "cpp2js_passthrough_mute_changed", "cpp2js_input_channel_mapping_changed",
                "cpp2js_render_channel_mapping_changed", "cpp2js_copy_input_channel_mapping_changed",
                "cpp2js_keycommand_changed", "cpp2js_keycommand_changed", "cpp2js_keycommand_changed",
                "cpp2js_personal_hrtf_changed", "cpp2js_update_devices_list", "cpp2js_update_devices_list",
                "cpp2js_update_devices_list"}));
  EXPECT_EQ(settings->calls_of("cpp2js_update_render_device")[0].argument(),
            (json{{"selected_device", out}, {"channels_num", 2}}));
  // No copy device is chosen at start-up, so the page is told device 0 with 0 channels.
  EXPECT_EQ(settings->calls_of("cpp2js_update_copy_input_device")[0].argument(),
            (json{{"selected_device", 0}, {"channels_num", 0}}));
  // Device lists go only to the settings page.
  EXPECT_TRUE(main->calls_of("cpp2js_update_devices_list").empty());

  // The application loses and regains the focus.
  ctl->change_settings_window_status(false);
  ctl->change_settings_window_status(true);
  // Losing focus hides the window. Regaining it shows the window behind others, once each.
  EXPECT_EQ(window.hidden, 1);
  EXPECT_EQ(window.shown_behind, 1);
}

TEST_F(controller_test, cancel_restores_the_settings_and_ok_saves_them) {
  start();
  auto settings = open_settings();
  const std::string before = engine->aux_name(0);
  settings->post({{"message_type", "js2cpp_aux_name_set"}, {"aux_index", 0}, {"aux_name", "Temporary"}});
  settings->post(click("cancel_button"));
  // Checked before any pump: Cancel restores the state saved when the window opened,
  // synchronously.
  EXPECT_EQ(engine->aux_name(0), before);
  EXPECT_EQ(platform.open_window_count(), 0u);
  EXPECT_EQ(ctl->settings_view(), nullptr);
  pump();
  // The page object lives until the Cancel message has been handled, and is released only after
  // the pump.
  EXPECT_FALSE(settings->alive) << "the settings page is released once its message has been handled";
  main->take_calls();

  // Settings-page notifications while the window is closed are dropped.
  engine->switch_pass_through_mute();
  ctl->notify_sample_rate_changed(48000);
  pump();
  // Neither page receives settings notifications while the window is closed, not even the main
  // page.
  EXPECT_TRUE(settings->calls.empty());
  EXPECT_TRUE(main->calls.empty());

  // OK with no settings window open still saves.
  std::filesystem::remove(settings_path());
  engine->set_aux_name(1, "Kept");
  main->post(click("ok_button"));
  ASSERT_TRUE(std::filesystem::exists(settings_path()));
  // Parsed and re-dumped, so the check finds "Kept" whatever the file's formatting.
  EXPECT_NE(json::parse(std::ifstream(settings_path())).dump().find("Kept"), std::string::npos);

  auto again = open_settings();
  again->post(click("ok_button"));
  EXPECT_EQ(platform.open_window_count(), 0u);
  pump();
  EXPECT_FALSE(again->alive);
}

// ---- headphone compensation and latency on the settings page ----

json eq_status(const std::string& path, double preamp_db, bool on, const std::string& error) {
  // An empty path gives an empty file name, as in the page's initial status.
  return {{"file_name", std::filesystem::path(path).filename().string()},
          {"path", path},
          {"preamp_db", preamp_db},
          {"on", on},
          {"error", error}};
}

TEST_F(controller_test, headphone_eq_chosen_switched_refused_and_cleared_from_the_settings_page) {
  start();
  auto settings = open_settings();
  ASSERT_TRUE(settings);
  // A fresh settings page reports no file, preamp 0, compensation on and no error.
  EXPECT_NE(settings->startup_script.find(eq_status("", 0, true, "").dump()), std::string::npos);
  // The status the page was last told, after the chooser answered `path`.
  const auto choose = [&](const std::string& path) {
    settings->take_calls();
    settings->post(click("headphone_eq_button"));
    EXPECT_TRUE(platform.answer_file_chooser(path));
    pump();
    const auto calls = settings->calls_of("cpp2js_headphone_eq_changed");
    return calls.empty() ? json() : calls.back().argument();
  };

  const std::string good = home_->dir().file("HD 600 ParametricEQ.txt");
  std::ofstream(good) << "Preamp: -6.2 dB\nFilter 1: ON PK Fc 105 Hz Gain 4.8 dB Q 0.70\n";
  // The preamp comes from the file's "Preamp" line, and choosing the file switches it on.
  EXPECT_EQ(choose(good), eq_status(good, -6.2, true, ""));
  ASSERT_FALSE(platform.file_choices.empty());
  EXPECT_EQ(platform.file_choices.back().title, "Headphone EQ");
  EXPECT_EQ(platform.file_choices.back().filter_name, "Equaliser files");
  EXPECT_EQ(platform.file_choices.back().patterns, (std::vector<std::string>{"*.txt", "*.TXT"}));
  // The chooser is transient for the settings window, not the main one.
  auto* parent = dynamic_cast<test_support::recording_window_t*>(platform.file_choices.back().transient_for);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->record().options.title, "Settings");
  EXPECT_EQ(engine->headphone_eq_file(), good);
  EXPECT_DOUBLE_EQ(engine->headphone_eq_preamp_db(), -6.2);

  // A refused file: its name and the reason (naming the line) on the page; the good one stays.
  struct bad_case_t {
    const char* name;
    const char* text;  // nullptr: the file does not exist
    const char* reason;
  };
  const std::vector<bad_case_t> bad = {
      {"q.txt", "Preamp: -3 dB\n# cut\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q 0,7\n", "q.txt: line 3: Q \"0,7\" is not a number"},
      {"type.txt", "Filter 1: ON PK Fc 100 Hz Gain 3 dB Q 1\nFilter 2: ON HP Fc 20 Hz\n", "type.txt: line 2: "},
      {"preamp.txt", "Preamp: -100 dB\n", "preamp.txt: line 1: Preamp must be from -60 to 30 dB"},
      {"missing.txt", nullptr, "missing.txt: cannot read the file: "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const std::string path = home_->dir().file(c.name);
    if (c.text) std::ofstream(path) << c.text;
    const json status = choose(path);
    ASSERT_TRUE(status.is_object());
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(status["error"].get<std::string>().rfind(c.reason, 0), 0u) << status["error"];
    EXPECT_EQ(status["file_name"], "HD 600 ParametricEQ.txt");
    // A refused file leaves the page showing the file in force and its preamp.
    EXPECT_EQ(status["preamp_db"], -6.2);
    EXPECT_EQ(engine->headphone_eq_file(), good);
  }

  // A cancelled chooser changes nothing and tells the page nothing.
  EXPECT_TRUE(choose("").is_null());
  EXPECT_EQ(engine->headphone_eq_file(), good);

  // The switch turns the compensation off and on again; a good choice clears the reason.
  for (const bool on : {false, true}) {
    settings->take_calls();
    settings->post(click("headphone_eq_switch"));
    EXPECT_EQ(engine->headphone_eq_on(), on);
    ASSERT_EQ(settings->calls_of("cpp2js_headphone_eq_changed").size(), 1u);
    EXPECT_EQ(settings->calls_of("cpp2js_headphone_eq_changed")[0].argument()["on"], on);
  }
  // A good choice clears the error the last refused file left.
  EXPECT_EQ(choose(good)["error"], "");

  // Takes effect at once: Cancel keeps the choice, the next OK saves it.
  settings->post(click("cancel_button"));
  // Unlike the aux name, the EQ choice is applied at once and is not undone by Cancel.
  EXPECT_EQ(engine->headphone_eq_file(), good);
  auto again = open_settings();
  ASSERT_TRUE(again);
  EXPECT_NE(again->startup_script.find(eq_status(good, -6.2, true, "").dump()), std::string::npos);
  // Clearing empties the file and resets the preamp to 0. The on switch stays as it was.
  again->post(click("headphone_eq_clear_button"));
  EXPECT_EQ(engine->headphone_eq_file(), "");
  ASSERT_EQ(again->calls_of("cpp2js_headphone_eq_changed").size(), 1u);
  EXPECT_EQ(again->calls_of("cpp2js_headphone_eq_changed")[0].argument(), eq_status("", 0, true, ""));
  again->post(click("ok_button"));
  const json saved = json::parse(std::ifstream(settings_path()));
  EXPECT_EQ(saved["headphone_eq_file"], "");
  // Nothing is chosen but the switch stays on, as the page was last told.
  EXPECT_EQ(saved["headphone_eq_on"], true);
}

// The settings file keeps a refused file named, so saving does not lose it; the page must not
// show it as in force.
TEST_F(controller_test, a_headphone_eq_refused_when_the_settings_file_was_read_is_shown_as_refused) {
  // Fc 0 is refused when the settings file is read. The file and its off switch are still kept.
  const std::string bad = home_->dir().file("K371.txt");
  std::ofstream(bad) << "Preamp: -2 dB\nFilter 1: ON PK Fc 0 Hz Gain 3 dB Q 1\n";
  std::ofstream(settings_path()) << json{{"headphone_eq_file", bad}, {"headphone_eq_on", false}}.dump();
  start();
  auto settings = open_settings();
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->startup_script.find(eq_status(bad, 0, false, "K371.txt: line 2: Fc must be above 0 Hz, not 0").dump()),
            std::string::npos)
      << settings->startup_script;
  // Once the file is fixed and chosen again, it is in force.
  std::ofstream(bad) << "Preamp: -2 dB\nFilter 1: ON PK Fc 60 Hz Gain 3 dB Q 1\n";
  settings->post(click("headphone_eq_button"));
  EXPECT_TRUE(platform.answer_file_chooser(bad));
  pump();
  ASSERT_EQ(settings->calls_of("cpp2js_headphone_eq_changed").size(), 1u);
  // Chosen again after the edit, the file is in force with its -2 dB preamp. The switch stays off,
  // as the settings file had it.
  EXPECT_EQ(settings->calls_of("cpp2js_headphone_eq_changed")[0].argument(), eq_status(bad, -2, false, ""));
}

TEST_F(controller_test, a_headphone_eq_refused_after_the_settings_page_closed_is_a_warning) {
  start();
  auto settings = open_settings();
  ASSERT_TRUE(settings);
  settings->post(click("headphone_eq_button"));
  // The first chooser is still open, so the second click opens none.
  settings->post(click("headphone_eq_button"));  // one chooser at a time
  EXPECT_EQ(platform.file_choices.size(), 1u);
  // The window closes while the chooser is still open, so the refusal has no page to go to.
  settings->post(click("cancel_button"));
  EXPECT_TRUE(platform.answer_file_chooser(home_->dir().file("gone.txt")));
  pump();
  ASSERT_EQ(platform.warnings.size(), 1u);
  EXPECT_EQ(platform.warnings[0].title, "Headphone EQ");
  EXPECT_EQ(platform.warnings[0].text.rfind("gone.txt: cannot read the file: ", 0), 0u) << platform.warnings[0].text;
  // The refused file never became the engine's EQ file.
  EXPECT_EQ(engine->headphone_eq_file(), "");
}

TEST_F(controller_test, latency_follows_the_buffer_size_and_playback) {
  start();
  auto settings = open_settings();
  ASSERT_TRUE(settings);
  const auto shown = [&] {
    const auto calls = settings->calls_of("cpp2js_latency_changed");
    return calls.empty() ? json() : calls.back().argument();
  };
  // ms = frames * 1000 / sample rate. For example, 480 frames at 48000 Hz give 10.0 ms.
  const auto expected = [&] {
    const uint32_t frames = engine->render_path_latency_frames();
    return json{{"frames", frames}, {"ms", frames * 1000.0 / engine->sample_rate()}};
  };
  // Told once the page has loaded.
  settings->post("js2cpp_settings_loaded", {});
  pump();
  ASSERT_TRUE(shown().is_object());
  EXPECT_GT(shown()["frames"].get<uint32_t>(), 0u);
  EXPECT_EQ(shown(), expected());

  for (const int frames : {256, 1024}) {
    SCOPED_TRACE(frames);
    const json before = shown();
    settings->take_calls();
    settings->post({{"message_type", "js2cpp_on_popup"}, {"control_id", "buffersize_popup"}, {"value", frames}});
    pump();
    ASSERT_EQ(engine->buffer_size(), frames);
    ASSERT_TRUE(shown().is_object());
    EXPECT_EQ(shown(), expected());
    // Both sizes must change the shown latency, so a stale value cannot pass.
    EXPECT_NE(shown(), before);
  }

  // Without a render device there is no render path: 0 once playback goes on without it.
  settings->take_calls();
  // A copy device gives playback something to run once the render device is gone.
  engine->set_copy_input_device(copy);
  engine->stop_playback();
  engine->set_render_device(0);
  engine->start_playback();
  pump();
  ASSERT_TRUE(shown().is_object());
  // Without a render device, the render path reports 0 frames and 0 ms.
  EXPECT_EQ(shown(), (json{{"frames", 0}, {"ms", 0.0}}));
}

// ---- timing, throttling and the main-thread queue ----

TEST_F(controller_test, throttled_gain_updates_send_one_in_fifty_ms) {
  start();
  // At t = 1000 s this is sent. Throttling counts from the last sent update.
  ctl->notify_ui_gain_db_changed("main_input_gain", -1, true);
  now += std::chrono::milliseconds(10);
  // Only 10 ms after the last sent update, inside the 50 ms window, so it is dropped.
  ctl->notify_ui_gain_db_changed("main_input_gain", -2, true);  // dropped
  ctl->notify_ui_gain_db_changed("aux_input_gain_1", -3, false);  // never throttled
  now += std::chrono::milliseconds(40);
  // 10 + 40 = 50 ms after -1 was sent, which is enough for it to go through.
  ctl->notify_ui_gain_db_changed("main_input_gain", -4, true);  // 50 ms after the last sent
  pump();
  std::vector<json> sent;
  for (const auto& c : main->calls_of("cpp2js_gain_db_changed")) sent.push_back(c.argument()["input_gain_db"]);
  // Three gains are sent: -1, -3, -4. The unthrottled aux update is sent between the two throttled
  // ones.
  EXPECT_EQ(sent, (std::vector<json>{-1, -3, -4}));
}

// The controller's work goes through the main loop it was given, in posting order, work
// posted from inside a task after what was posted before it; what is still queued when the
// controller goes is released without running, also when posted from another thread.
TEST_F(controller_test, queued_work_runs_in_order_on_the_main_loop_and_not_after_the_controller) {
  start();
  std::vector<int> ran;
  ctl->schedule_on_main_thread([&] {
    ran.push_back(1);
    // Posted from inside a running task, so it joins the queue behind the work already there,
    // including task 2.
    ctl->schedule_on_main_thread([&] { ran.push_back(3); });
  });
  // join makes sure the other thread's post is queued before the platform runs anything.
  std::thread([&] { ctl->schedule_on_main_thread([&] { ran.push_back(2); }); }).join();
  EXPECT_TRUE(ran.empty()) << "nothing runs before the main loop does";
  platform.run_posted();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  auto kept = std::make_shared<int>(4);
  std::weak_ptr<int> released = kept;
  // `kept` is moved into the capture, so only the queued task owns the int. The weak pointer shows
  // when that task is destroyed.
  ctl->schedule_on_main_thread([&ran, kept = std::move(kept)] { ran.push_back(*kept); });
  std::thread([&] { ctl->schedule_on_main_thread([&] { ran.push_back(5); }); }).join();
  // Destroying the controller drops both queued tasks, including the one posted from the other
  // thread, before the platform gets to run them.
  ctl.reset();
  platform.run_posted();
  // Still 1, 2, 3: neither 4 nor 5 ran.
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_TRUE(released.expired()) << "the dropped work's captures are released";
}

TEST_F(controller_test, meter_location_without_waveform_members_keeps_the_waveform_placement) {
  start();
  main->post({{"message_type", "js2cpp_meter_location"}, {"top", 300}, {"left", 20}, {"waveform_top", 40},
              {"waveform_left", 8}});
  // Has no waveform members, so the waveform placement from the first message stays.
  main->post({{"message_type", "js2cpp_meter_location"}, {"top", 310.5}, {"left", 21}});
  // Has no "top", so it is dropped, logged, and leaves the previous location as it was.
  main->post({{"message_type", "js2cpp_meter_location"}, {"left", 99}});  // no "top": dropped
  const auto& at = ctl->meter_location();
  EXPECT_EQ(at.top, 310.5f);
  EXPECT_EQ(at.left, 21.0f);
  EXPECT_EQ(at.waveform_top, 40.0f);
  EXPECT_EQ(at.waveform_left, 8.0f);
  EXPECT_NE(log().find("base_gui_t::js2cpp_meter_location without numbers"), std::string::npos);
  // With 0, the main window's content becomes 500 by 430 pt.
  ctl->adjust_size(0);
  EXPECT_EQ(platform.main_window_record().content_width_pt, 500);
  EXPECT_EQ(platform.main_window_record().content_height_pt, 430);
}

TEST_F(controller_test, timer_five_waits_for_the_key_monitor_then_installs_it_once) {
  start();
  platform.fire_timers(1000);
  // While the key monitor is unavailable, timer 5 keeps running and installs nothing.
  platform.fire_timers(1000);
  EXPECT_EQ(platform.key_monitor_installs, 0);
  EXPECT_EQ(platform.running_timers().size(), 1u);
  platform.key_monitor_available = true;
  platform.fire_timers(1000);
  // Installed on the first tick after the monitor becomes available. That tick also stops the
  // timer.
  EXPECT_EQ(platform.key_monitor_installs, 1);
  EXPECT_TRUE(platform.running_timers().empty()) << "timer 5 stopped";
  platform.fire_timers(1000);
  EXPECT_EQ(platform.key_monitor_installs, 1);

  // Presses seen by the global monitor work like the window's own.
  main->post(click("keycommand_main_input_button"));
  platform.global_key_handler(c_key_a);
  main->post(click("keycommand_disable"));
  // Input mode goes to 0 (aux 1). The press below then switches it back to 2 through the stored
  // command.
  main->post(click("aux_input_button_1"));
  platform.global_key_handler(c_key_a);
  EXPECT_EQ(engine->input_mode(), 2);

  // Timer id 3 is refused. The log line's wording is the one this id produces.
  ctl->start_timer(3, 1000);
  ctl->stop_timer(3);
  EXPECT_NE(log().find("standalone_gui_t::start_timer called with invalid device type"), std::string::npos);
  ctl.reset();
  // Destroying the controller stops every timer it started.
  EXPECT_TRUE(platform.running_timers().empty());
  // A global press reaching the platform after the controller is gone has no effect.
  platform.global_key_handler(c_key_a);  // after the controller: nothing happens
}

TEST_F(controller_test, warnings_show_the_rate_in_khz_cut_to_one_decimal) {
  start();
  ctl->display_incorrect_samplerate_warning("USB DAC", 88200);
  ctl->display_incorrect_buffersize_warning();
  // Warnings are posted to the main loop, so nothing is shown before the pump.
  EXPECT_TRUE(platform.warnings.empty()) << "shown from the main loop";
  pump();
  ASSERT_EQ(platform.warnings.size(), 2u);
  EXPECT_EQ(platform.warnings[0].title, "Unsupported Samplerate");
  EXPECT_EQ(platform.warnings[0].text, "USB DAC was switched to sample rate 88.2 kHz.\n This sample rate is not supported");
  EXPECT_EQ(platform.warnings[1].title, "Unsupported Buffer Size");
  EXPECT_EQ(platform.warnings[1].text, "Impossible to find a common buffer size for selected devices");
  for (const auto& [rate, khz] : std::vector<std::pair<double, std::string>>{
           {44100, "44.1"}, {48000, "48.0"}, {88200, "88.2"}, {96000, "96.0"}, {22050, "22.0"}, {176400, "176.4"}}) {
    EXPECT_EQ(standalone_gui_t::samplerate_warning_text("D", rate),
              "D was switched to sample rate " + khz + " kHz.\n This sample rate is not supported");
  }
}

TEST_F(controller_test, engine_main_loop_on_the_platform_runs_posted_work_on_the_main_thread) {
  // A loop separate from the fixture's, built on the same platform. It needs neither engine nor
  // controller.
  platform_main_loop_t loop(platform);
  int ran = 0;
  loop.post([&] { ++ran; });
  // post only queues the work. It runs when the platform runs its posted work.
  EXPECT_EQ(ran, 0);
  platform.run_posted();
  EXPECT_EQ(ran, 1);
}

}  // namespace
