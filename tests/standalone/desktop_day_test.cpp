// What a desktop does to the engine in a day, one event at a time on the stepping sim layer:
// sizes the devices do not offer, values a settings file should not hold, rates the server
// refuses or never confirms, devices that leave and come back, a Link daemon that restarts.
// Each case ends in sound (checked sample by sample) or in the stated refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The fake mixer renders left = the sum of its 12 inputs; with the sim's input ramp that is
// 66 + 12 × (t mod 1000) / 1000 for an input sample time t. True when `left` is one unbroken
// stretch of that ramp: no silence, no repeated or skipped frame anywhere in it.
bool is_unbroken_render(const std::vector<float>& left) {
  if (left.empty()) return false;
  const double first = (left.front() - 66.0) / 12.0 * 1000.0;
  if (first < -0.5 || first > 999.5) return false;
  const int64_t start = static_cast<int64_t>(std::lround(first));
  for (size_t i = 0; i < left.size(); ++i) {
    const float expected = 66.0f + 12.0f * static_cast<float>((start + static_cast<int64_t>(i)) % 1000) / 1000.0f;
    if (std::abs(left[i] - expected) > 1e-3f) return false;
  }
  return true;
}

class desktop_day_test : public engine_test {
 protected:
  void select(hal::object_id_t in, hal::object_id_t out, hal::object_id_t copy = 0) {
    engine->stop_playback();
    engine->set_input_device(in);
    engine->set_render_device(out);
    engine->set_copy_input_device(copy);
    engine->start_playback();
    settle();
  }
  /// Runs input and render cycles until the cushions are full; true when the last two
  /// render cycles are unbroken sound.
  bool renders(hal::object_id_t in, hal::object_id_t out) {
    const auto left = run({in, out}, out, 0, 12);
    if (left.size() < 4) return false;
    const size_t frames = left.size() / 12;
    return is_unbroken_render(std::vector<float>(left.end() - static_cast<std::ptrdiff_t>(2 * frames), left.end()));
  }
  void write_settings(const nlohmann::json& doc) {
    std::ofstream(home_->dir().file("settings.json")) << doc.dump();
  }
};

TEST_F(desktop_day_test, a_buffer_size_no_device_offers_takes_the_nearest_and_says_so) {
  auto in_config = device("In", {12}, {});
  auto out_config = device("Out", {}, {2});
  in_config.buffer_frame_ranges = out_config.buffer_frame_ranges = {{256, 256}, {1024, 1024}, {2048, 2048}};
  const auto in = add(in_config);
  const auto out = add(out_config);
  make_engine();
  select(in, out);
  gui.take();
  engine->set_buffer_size(1000);
  settle();
  EXPECT_EQ(engine->buffer_size(), 1024);
  const auto lines = gui.take();
  EXPECT_TRUE(has_prefix(lines, "engine warning Unsupported Buffer Size: A buffer of 1000 frames is not offered by the "
                                "selected devices; using 1024 frames."));
  ASSERT_TRUE(engine->is_playing());
  EXPECT_TRUE(renders(in, out));
}

// A device that ends up at another size than the one asked for (the settings asked for 100,
// the devices only run 512): every work buffer follows the size the engine runs at.
TEST_F(desktop_day_test, work_buffers_follow_the_size_the_devices_end_up_at) {
  auto in_config = device("In", {12}, {});
  auto out_config = device("Out", {}, {2});
  in_config.buffer_frame_ranges = out_config.buffer_frame_ranges = {{512, 512}};
  const auto in = add(in_config);
  const auto out = add(out_config);
  write_settings({{"buffer_size", 100},
                  {"input_device", {{"device_uid", "uid-In"}, {"device_name", "In"}}},
                  {"render_device", {{"device_uid", "uid-Out"}, {"device_name", "Out"}}}});
  make_engine();
  ASSERT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->buffer_size(), 512);
  EXPECT_TRUE(renders(in, out));
}

struct bad_value_case_t {
  const char* name;
  const char* key;
  nlohmann::json value;
};

class settings_value_test : public desktop_day_test, public ::testing::WithParamInterface<bad_value_case_t> {};

TEST_P(settings_value_test, a_bad_value_is_dropped_with_a_warning_and_the_engine_plays) {
  const auto& c = GetParam();
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  nlohmann::json doc = {{"input_device", {{"device_uid", "uid-In"}, {"device_name", "In"}}},
                        {"render_device", {{"device_uid", "uid-Out"}, {"device_name", "Out"}}}};
  doc[c.key] = c.value;
  write_settings(doc);
  const std::string before = doc.dump();
  make_engine();
  ASSERT_EQ(engine->settings_warnings().size(), 1u);
  EXPECT_NE(engine->settings_warnings()[0].find(std::string("\"") + c.key + "\" = " + c.value.dump()), std::string::npos)
      << engine->settings_warnings()[0];
  EXPECT_TRUE(has_prefix(gui.take(), "engine warning Settings: settings: \"" + std::string(c.key)));
  EXPECT_EQ(engine->buffer_size(), 512);
  EXPECT_EQ(engine->sample_rate(), 48000);
  EXPECT_EQ(engine->rendering_profile(), 2);
  EXPECT_EQ(engine->main_input_gain(), 0);
  ASSERT_TRUE(engine->is_playing());
  EXPECT_TRUE(renders(in, out));
  std::ifstream file(home_->dir().file("settings.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), before) << "kept until the next save";
}

INSTANTIATE_TEST_SUITE_P(
    values, settings_value_test,
    ::testing::Values(bad_value_case_t{"buffer_negative", "buffer_size", -1}, bad_value_case_t{"buffer_zero", "buffer_size", 0},
                      bad_value_case_t{"buffer_one", "buffer_size", 1}, bad_value_case_t{"buffer_huge", "buffer_size", 1e8},
                      bad_value_case_t{"buffer_fraction", "buffer_size", 256.5},
                      bad_value_case_t{"buffer_text", "buffer_size", "512"},
                      bad_value_case_t{"rate_odd", "sample_rate", 12345}, bad_value_case_t{"rate_zero", "sample_rate", 0},
                      bad_value_case_t{"profile", "rendering_profile", 7},
                      bad_value_case_t{"gain_high", "main_input_gain", 300.0},
                      bad_value_case_t{"gain_text", "main_input_gain", "loud"}),
    [](const auto& info) { return std::string(info.param.name); });

struct rate_refusal_case_t {
  const char* name;
  hal::sim_rate_policy_e policy;
};

class rate_refusal_test : public desktop_day_test, public ::testing::WithParamInterface<rate_refusal_case_t> {};

// The audio server refuses the rate at once, or says yes and never runs it: either way the
// user is told, the engine is back at the rate it ran, plays again, and does not keep the
// refused rate in its settings.
TEST_P(rate_refusal_test, a_refused_rate_is_a_refusal_and_playback_resumes) {
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  make_engine();
  engine->set_rate_confirm_timeout(std::chrono::milliseconds(50));
  select(in, out);
  ASSERT_TRUE(engine->is_playing());
  sim->set_rate_policy(out, GetParam().policy);
  gui.take();
  engine->set_sample_rate_init(96000);
  settle();
  for (int i = 0; i < 100 && engine->sample_rate() != 48000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    settle();
  }
  EXPECT_EQ(engine->sample_rate(), 48000);
  const auto lines = gui.take();
  EXPECT_TRUE(has_prefix(lines, "engine warning Unsupported Samplerate: \"Out\" does not run at 96000 Hz"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("default.clock.allowed-rates") != std::string::npos; }));
  ASSERT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->render_state(), device_ready);
  EXPECT_TRUE(renders(in, out));
  ASSERT_TRUE(engine->save_settings_to_file());
  std::ifstream file(home_->dir().file("settings.json"));
  EXPECT_EQ(nlohmann::json::parse(file)["sample_rate"], 48000.0);
}

INSTANTIATE_TEST_SUITE_P(policies, rate_refusal_test,
                         ::testing::Values(rate_refusal_case_t{"refused_at_once", hal::sim_rate_policy_e::refuse},
                                           rate_refusal_case_t{"never_confirmed", hal::sim_rate_policy_e::ignore}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(desktop_day_test, the_copy_device_leaving_keeps_the_headphones_playing) {
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  const auto copy = add(device("Rec", {}, {12}));
  make_engine();
  select(in, out, copy);
  ASSERT_TRUE(engine->is_playing());
  sim->remove_device(copy, false);
  settle();
  EXPECT_EQ(engine->get_copy_input_device_id(), 0u);
  ASSERT_TRUE(engine->is_playing());
  EXPECT_TRUE(renders(in, out));
}

struct return_case_t {
  const char* name;
  bool same_rebuild;  // unplugged and plugged again before the engine sees the first list
  bool render_role;   // the render device comes and goes, else the input device
};

class returning_device_test : public desktop_day_test, public ::testing::WithParamInterface<return_case_t> {};

TEST_P(returning_device_test, a_device_that_comes_back_takes_its_role_back_with_its_mapping) {
  const auto& c = GetParam();
  const auto in_config = device("In", {12}, {});
  const auto out_config = device("Phones", {}, {4});
  auto in = add(in_config);
  auto out = add(out_config);
  make_engine();
  select(in, out);
  engine->set_channel_mapping(0, 2, device_type_render);
  engine->set_channel_mapping(1, 3, device_type_render);
  ASSERT_TRUE(engine->is_playing());
  auto& moving = c.render_role ? out : in;
  sim->remove_device(moving, false);
  if (!c.same_rebuild) {
    settle();
    EXPECT_FALSE(engine->is_playing());
  }
  moving = add(c.render_role ? out_config : in_config);  // a new id, the same UID
  settle();
  EXPECT_EQ(engine->get_input_device_id(), in);
  EXPECT_EQ(engine->get_render_device_id(), out);
  EXPECT_EQ(engine->render_mapping(), (std::array<int16_t, 2>{2, 3}));
  ASSERT_TRUE(engine->is_playing());
  const auto left = run({in, out}, out, 2, 12);
  const size_t frames = left.size() / 12;
  EXPECT_TRUE(is_unbroken_render(std::vector<float>(left.end() - static_cast<std::ptrdiff_t>(2 * frames), left.end())));
}

INSTANTIATE_TEST_SUITE_P(cases, returning_device_test,
                         ::testing::Values(return_case_t{"input_same_rebuild", true, false},
                                           return_case_t{"input_later", false, false},
                                           return_case_t{"render_same_rebuild", true, true},
                                           return_case_t{"render_later", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The user choosing for a role ends the wait for the device that left.
TEST_F(desktop_day_test, a_role_the_user_chose_again_is_not_taken_back) {
  const auto in = add(device("In", {12}, {}));
  const auto out_config = device("Phones", {}, {2});
  auto out = add(out_config);
  const auto speakers = add(device("Speakers", {}, {2}));
  make_engine();
  select(in, out);
  sim->remove_device(out, false);
  settle();
  select(in, speakers);
  out = add(out_config);
  settle();
  EXPECT_EQ(engine->get_render_device_id(), speakers);
}

// The daemon re-publishes its node (a restart, a rate change): the Link device is listed anew
// and the input role follows it.
TEST_F(desktop_day_test, a_restarted_link_daemon_keeps_the_link_as_the_input) {
  const auto out = add(device("Out", {}, {2}));
  auto link_config = device(c_sv_device_name, {}, {16});
  auto link = add(link_config);
  make_engine();
  select(link, out);
  ASSERT_TRUE(engine->is_playing());
  sim->remove_device(link, false);
  settle();  // the engine sees the Link gone before the daemon is back
  link = add(link_config);  // a new node, the same UID
  settle();
  EXPECT_EQ(engine->get_sv_driver_device_id(), link);
  EXPECT_EQ(engine->get_input_device_id(), link);
  EXPECT_TRUE(engine->is_playing());
  EXPECT_EQ(sim->io_proc_count(link), 0u) << "the Link is never opened as an ordinary device";
}

TEST_F(desktop_day_test, a_link_entry_whose_uid_names_an_ordinary_output_selects_nothing) {
  add(device("Out", {}, {2}));
  add(device(c_sv_device_name, {}, {16}));
  const auto ids = standalone_processor_t::find_settings_devices(
      adm, {{"input_device", {{"device_uid", "uid-Out"}, {"device_name", c_sv_device_name}}},
            {"render_device", {{"device_uid", "uid-" + std::string(c_sv_device_name)}, {"device_name", c_sv_device_name}}}});
  EXPECT_EQ(ids.input, 0u);
  EXPECT_EQ(ids.render, 0u) << "the Link is never a render target";
}

TEST_F(desktop_day_test, the_head_tracker_status_flag_never_switches_head_tracking) {
  make_engine();
  const bool tracking = engine->head_tracking_on();
  engine->switch_headtracking_status();
  EXPECT_TRUE(engine->headtracker_status());
  EXPECT_EQ(engine->head_tracking_on(), tracking);
  ASSERT_TRUE(engine->save_settings_to_file());
  std::ifstream file(home_->dir().file("settings.json"));
  const auto doc = nlohmann::json::parse(file);
  EXPECT_EQ(doc["headtracker_status"], true);
  EXPECT_EQ(doc["ht_on"], tracking);
}

TEST_F(desktop_day_test, settings_are_saved_into_a_missing_folder_or_the_user_is_told) {
  make_engine();
  const std::string missing = home_->dir().file("fresh/.config/com.kelvadorine.tavlin.standalone.json");
  engine->set_settings_path(missing);
  EXPECT_TRUE(engine->save_settings_to_file());
  EXPECT_TRUE(std::ifstream(missing).good());

  const std::string locked = home_->dir().file("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
  engine->set_settings_path(locked + "/settings.json");
  gui.take();
  const bool root = ::geteuid() == 0;  // root writes anywhere; a file in place of the folder fails for all
  if (root) engine->set_settings_path(missing + "/settings.json");
  EXPECT_FALSE(engine->save_settings_to_file());
  EXPECT_FALSE(engine->save_settings_to_file());
  const auto lines = gui.take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("engine warning Settings Not Saved: ", 0) == 0; }),
            1)
      << "one warning per run";
}

}  // namespace
}  // namespace standalone_test
