// Sample-rate and buffer-size coordination: the engine's requests, the devices' answers
// (scripted on the sim backend), refusals and the warnings the UI gets.
#include <gtest/gtest.h>

#include <algorithm>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

// Compares whole lines, so "size 512" is found only as a line of its own and never inside a longer
// one such as "sizes".
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The status of nominal_sample_rate is ignored, and r starts at 0, so a query that leaves r
// untouched reads as rate 0.
double rate_of(const std::shared_ptr<hal::sim_hal_t>& sim, hal::object_id_t id) {
  double r = 0;
  sim->nominal_sample_rate(id, r);
  return r;
}

// One device set per case: the buffer frame ranges each of the three devices accepts, the size the
// engine asks for, the sizes all three share and the size expected in use. When offered is empty,
// chosen is never read.
struct sizes_case_t {
  const char* name;
  std::vector<hal::value_range_t> input, render, copy;
  int wanted;
  std::vector<int> offered;  // empty: the warning, nothing starts
  int chosen;
};

class buffer_sizes_test : public engine_test, public ::testing::WithParamInterface<sizes_case_t> {};

TEST_P(buffer_sizes_test, common_sizes_are_offered_and_applied) {
  const sizes_case_t& c = GetParam();
  // The device starts at the smallest frame count of its first range, so every case must give each
  // device at least one range.
  auto dev = [](const char* name, std::vector<uint32_t> in, std::vector<uint32_t> out, std::vector<hal::value_range_t> r) {
    auto config = device(name, std::move(in), std::move(out));
    config.buffer_frame_ranges = r;
    config.buffer_frames = static_cast<uint32_t>(r.front().minimum);
    return config;
  };
  const auto in = add(dev("In", {12}, {}, c.input));
  const auto out = add(dev("Out", {}, {2}, c.render));
  const auto copy = add(dev("Copy", {}, {2}, c.copy));
  make_engine();
  engine->set_buffer_size(c.wanted);
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->set_copy_input_device(copy);
  // Drops the UI lines from the device selections, so the lines taken after settling come only
  // from starting playback.
  gui.take();
  engine->start_playback();
  settle();
  const auto lines = gui.take();
  // The offered list must hold only sizes that all three devices accept.
  EXPECT_EQ(engine->common_buffer_sizes(), c.offered);
  if (c.offered.empty()) {
    EXPECT_TRUE(has(lines, "size warning"));
    EXPECT_FALSE(engine->is_playing());
    return;
  }
  EXPECT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->buffer_size(), c.chosen);
  EXPECT_TRUE(has(lines, "sizes"));
  EXPECT_TRUE(has(lines, "size " + std::to_string(c.chosen)));
  // The chosen size must be applied to the input, render and copy devices alike, not only stored
  // in the engine.
  for (auto id : {in, out, copy}) {
    uint32_t frames = 0;
    sim->buffer_frame_size(id, frames);
    EXPECT_EQ(frames, static_cast<uint32_t>(c.chosen));
  }
  // The UI list has one {"size": s} object per offered size, in the same order as
  // common_buffer_sizes().
  nlohmann::json expected = nlohmann::json::array();
  for (int s : c.offered) expected.push_back({{"size", s}});
  EXPECT_EQ(engine->get_buffer_sizes_list(), expected);
}

// Traced: in "intersection" the input takes 64–4096, the render 128–1024 and the copy only 256 or
// 512, so {256, 512} is offered. The wanted 1024 is not among them, and 512 is expected. In "kept"
// the sizes from 64 to 2048 are offered and the wanted 256 stays. All three devices accept 4096 in
// "only_4096", and 14–16 frames in "below_32", yet nothing is offered in either. In "disjoint",
// 64–128 and 256–512 share no size.
INSTANTIATE_TEST_SUITE_P(
    cases, buffer_sizes_test,
    ::testing::Values(sizes_case_t{"intersection", {{64, 4096}}, {{128, 1024}}, {{256, 256}, {512, 512}}, 1024, {256, 512}, 512},
                      sizes_case_t{"kept", {{64, 4096}}, {{64, 4096}}, {{64, 4096}}, 256,
                                   {64, 128, 256, 512, 1024, 2048}, 256},
                      sizes_case_t{"only_4096", {{4096, 4096}}, {{4096, 4096}}, {{4096, 4096}}, 512, {}, 0},
                      sizes_case_t{"below_32", {{14, 16}}, {{14, 16}}, {{14, 16}}, 512, {}, 0},
                      sizes_case_t{"disjoint", {{64, 128}}, {{256, 512}}, {{64, 4096}}, 512, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The kHz figure is cut after one decimal, not rounded: 22050 gives 22.05, shown as "22.0", while
// 176400 gives "176.4".
TEST(unsupported_rate_text, cuts_the_khz_figure_after_one_decimal) {
  for (auto [rate, text] : std::vector<std::pair<double, const char*>>{
           {48000, "Dev - Different sample rate: 48.0 kHz"},
           {44100, "Dev - Different sample rate: 44.1 kHz"},
           {88200, "Dev - Different sample rate: 88.2 kHz"},
           {22050, "Dev - Different sample rate: 22.0 kHz"},
           {176400, "Dev - Different sample rate: 176.4 kHz"}}) {
    EXPECT_EQ(standalone_processor_t::create_unsupported_samplerate_string("Dev", rate), text) << rate;
  }
}

class rate_test : public engine_test {
 protected:
  // Every rate test starts from In (12 inputs) playing into Out (2 outputs) at the engine's rate,
  // optionally with Copy. Playback must be running, and the UI lines are cleared so each test sees
  // only its own.
  void start(bool with_copy = false) {
    in = add(device("In", {12}, {}));
    out = add(device("Out", {}, {2}));
    if (with_copy) copy = add(device("Copy", {}, {2}));
    make_engine();
    engine->set_input_device(in);
    engine->set_render_device(out);
    if (with_copy) engine->set_copy_input_device(copy);
    engine->start_playback();
    settle();
    ASSERT_TRUE(engine->is_playing());
    gui.take();
  }
  // The ids stay 0 until start() assigns them, and copy stays 0 unless with_copy is set.
  hal::object_id_t in = 0, out = 0, copy = 0;
};

// The parameter is a rate the render device is moved to from outside the engine.
class refused_render_rate_test : public rate_test, public ::testing::WithParamInterface<double> {};

TEST_P(refused_render_rate_test, playback_stops_with_warning_and_red_entry_until_the_device_returns) {
  const double rate = GetParam();
  start();
  // The render device moves away from the engine's 48000 on its own. The engine keeps its rate and
  // refuses the device instead of following.
  sim->change_sample_rate(out, rate);
  settle();
  EXPECT_FALSE(engine->is_playing());
  EXPECT_EQ(engine->render_state(), device_refused);
  EXPECT_EQ(engine->sample_rate(), 48000);
  // The warning carries the rate as a whole number, e.g. 44100.0 gives "rate warning Out 44100".
  EXPECT_TRUE(has(gui.take(), "rate warning Out " + std::to_string(static_cast<int>(rate))));
  const auto list = engine->get_audio_devices_list(false);
  ASSERT_EQ(list.size(), 3u);  // None, System output, Out
  EXPECT_EQ(list[2]["color"], "#FF0000");
  EXPECT_EQ(list[2]["device_name"], standalone_processor_t::create_unsupported_samplerate_string("Out", rate));

  sim->change_sample_rate(out, 48000);  // back at the engine's rate: ready again
  settle();
  EXPECT_EQ(engine->render_state(), device_ready);
  EXPECT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->get_audio_devices_list(false)[1]["color"], "#FFFFFF");
}

INSTANTIATE_TEST_SUITE_P(rates, refused_render_rate_test, ::testing::Values(44100.0, 88200.0));

// Unlike 44100 and 88200 above, a move of the render device to 96000 is taken as a lead: the
// engine adopts the rate and sets the input and copy devices to it. No warning is sent.
TEST_F(rate_test, render_device_moving_to_96000_leads_the_engine_and_the_other_devices) {
  start(true);
  sim->change_sample_rate(out, 96000);
  settle();
  EXPECT_EQ(engine->sample_rate(), 96000);
  EXPECT_EQ(rate_of(sim, in), 96000);
  EXPECT_EQ(rate_of(sim, copy), 96000);
  EXPECT_TRUE(engine->is_playing());
  // The change must have run to its end, not still be waiting on a device.
  EXPECT_EQ(engine->app_state(), app_no_sr_change_initialized);
  const auto lines = gui.take();
  EXPECT_TRUE(has(lines, "rate 96000"));
  EXPECT_FALSE(has(lines, "rate warning Out 96000"));
}

TEST_F(rate_test, render_led_change_whose_input_cannot_follow_refuses_the_input) {
  start();
  // The input is scripted to land on 44100 whatever it is asked for, so it cannot follow the
  // render device to 96000.
  sim->set_rate_policy(in, hal::sim_rate_policy_e::settle_elsewhere, 44100);
  sim->change_sample_rate(out, 96000);
  settle();
  EXPECT_EQ(engine->sample_rate(), 96000);
  EXPECT_EQ(engine->input_state(), device_refused);
  EXPECT_FALSE(engine->is_playing());
  // Entry 1 of the input list is In, since only None comes before it.
  EXPECT_EQ(engine->get_audio_devices_list(true)[1]["color"], "#FF0000");
}

TEST_F(rate_test, user_rate_change_is_render_led_and_restarts_when_all_confirm) {
  start(true);
  engine->set_sample_rate_init(96000);
  // No look at is_playing() here: the devices confirm the new rate on the notification thread,
  // which restarts playback as soon as all have, possibly before this line runs (seen on a
  // loaded CI machine).
  settle();
  EXPECT_TRUE(engine->is_playing());
  for (auto id : {in, out, copy}) EXPECT_EQ(rate_of(sim, id), 96000) << id;
  EXPECT_EQ(engine->app_state(), app_no_sr_change_initialized);

  gui.take();
  engine->set_sample_rate_init(96000);  // the same rate only refreshes the lists
  // A repeat of the current rate yields exactly the two list refreshes and nothing from a stop or
  // restart.
  EXPECT_EQ(gui.take(), (std::vector<std::string>{"list in", "list out"}));
  EXPECT_TRUE(engine->is_playing());
}

// The flags choose which roles get a device; none gets a render device. log_line is the log text
// expected to name the device that leads the change.
struct led_case_t {
  const char* name;
  bool input, copy;
  const char* log_line;
};

class led_rate_change_test : public engine_test, public ::testing::WithParamInterface<led_case_t> {};

// Without a render device the input leads; with neither render nor input device the copy leads.
TEST_P(led_rate_change_test, user_rate_change_reaches_every_device_and_settles) {
  const led_case_t& c = GetParam();
  const auto in = add(device("In", {12}, {}));
  const auto copy = add(device("Copy", {}, {2}));
  make_engine();
  if (c.input) engine->set_input_device(in);
  if (c.copy) engine->set_copy_input_device(copy);
  engine->start_playback();
  settle();
  engine->set_sample_rate_init(96000);
  settle();
  EXPECT_NE(log().find(c.log_line), std::string::npos);
  if (c.input) {
    EXPECT_EQ(rate_of(sim, in), 96000);
  }
  if (c.copy) {
    EXPECT_EQ(rate_of(sim, copy), 96000);
  }
  EXPECT_EQ(engine->app_state(), app_no_sr_change_initialized);
  // Playback is expected to resume only when both the input and the copy device are assigned; in
  // the copy-only case it stays stopped.
  EXPECT_EQ(engine->is_playing(), c.input && c.copy);
}

INSTANTIATE_TEST_SUITE_P(cases, led_rate_change_test,
                         ::testing::Values(led_case_t{"input_led", true, true, "the input device leads the change"},
                                           led_case_t{"copy_led", false, true, "the copy device leads the change"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An outside change of the input device, rather than of the render device, is refused and not
// followed.
TEST_F(rate_test, input_changed_from_outside_while_idle_is_refused) {
  start();
  sim->change_sample_rate(in, 44100);
  settle();
  EXPECT_EQ(engine->input_state(), device_refused);
  EXPECT_FALSE(engine->is_playing());
  const auto list = engine->get_audio_devices_list(true);
  // The entry's name uses the same one-decimal kHz text as the render device's warning.
  EXPECT_EQ(list[1]["device_name"], "In - Different sample rate: 44.1 kHz");
}

// The input is created at 96000 and scripted to land on 44100. The engine takes the rate the input
// reports, not the 48000 it asked for, and the copy device follows.
TEST_F(engine_test, input_that_settles_elsewhere_gives_the_engine_its_rate) {
  const auto in = add(device("In", {12}, {}, 96000));
  const auto copy = add(device("Copy", {}, {2}));
  sim->set_rate_policy(in, hal::sim_rate_policy_e::settle_elsewhere, 44100);
  make_engine();
  engine->set_input_device(in);  // asks for 48000, settles at 44100
  engine->set_copy_input_device(copy);
  settle();
  EXPECT_EQ(engine->sample_rate(), 44100);
  EXPECT_NE(log().find("Setting to System SR (I)"), std::string::npos) << log();
  EXPECT_EQ(rate_of(sim, copy), 44100);
  EXPECT_EQ(engine->copy_state(), device_ready);
  EXPECT_TRUE(engine->is_playing());
}

TEST_F(rate_test, render_channel_count_change_reselects_with_default_mapping_and_resumes) {
  start();
  // The render mapping becomes {1, -1}: the left ear takes channel 1 and the right ear is silent.
  engine->set_channel_mapping(0, 1, device_type_render);
  EXPECT_EQ(engine->render_mapping(), (std::array<int16_t, 2>{1, -1}));
  // With four output channels the device is selected again. The custom mapping is dropped in
  // favour of the default {0, 1}.
  sim->set_stream_configuration(out, hal::scope_output, {4});
  settle();
  EXPECT_EQ(engine->num_output_channels(), 4);
  EXPECT_EQ(engine->render_mapping(), (std::array<int16_t, 2>{0, 1}));
  EXPECT_TRUE(engine->is_playing());
}

// After the change to 256 frames, the render bridge's cushion follows as 2 × 256 = 512 frames.
TEST_F(rate_test, user_buffer_size_change_restarts_devices_and_keeps_audio_running) {
  start();
  engine->set_buffer_size(256);
  settle();
  EXPECT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->buffer_size(), 256);
  uint32_t frames = 0;
  sim->buffer_frame_size(out, frames);
  EXPECT_EQ(frames, 256u);
  EXPECT_EQ(engine->render_bridge_cushion(), 512u);
  const auto left = run({in, out}, out, 0, 12);
  ASSERT_EQ(left.size(), 12u * 256);
  // The last frame is 12 × 256 − 1 = 3071, so the expected value comes from input frame 3071 − 512
  // = 2559.
  EXPECT_NEAR(left.back(), 66.0f + 12 * input(0, 12 * 256 - 1 - 512), 1e-3);
}

// The window front end detaches its UI before destroying it: a device change that arrives
// afterwards must not reach the UI (it would call into a destroyed controller).
TEST_F(rate_test, a_detached_ui_hears_nothing_of_later_device_changes) {
  start();
  engine->detach_gui();
  sim->change_sample_rate(out, 44100);
  settle();
  // Nothing at all may reach the detached UI, not even the rate warning that Out's move to 44100
  // would raise.
  EXPECT_TRUE(gui.take().empty());
}

}  // namespace
}  // namespace standalone_test
