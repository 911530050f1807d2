// Device roles, routing and mappings on the sim backend in stepping mode. The fake spatial
// mixer renders left = right = the sum of its 12 inputs, so an output sample shows exactly
// which input channels reached the mixer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

// Frames per sim step, which is also the engine's buffer size in these tests.
constexpr int c_block = 512;
// The render bridge's cushion (2 × 512): the mixer renders each input block as it arrives.
constexpr int64_t c_render_delay = 1024;

// Builds a 16-slot mapping from the listed channels; every slot not listed is -1 (no channel). The
// list may hold at most 16 values.
std::array<int16_t, 16> mapping(std::initializer_list<int16_t> first) {
  std::array<int16_t, 16> m;
  m.fill(-1);
  std::copy(first.begin(), first.end(), m.begin());
  return m;
}

// The width of the input device, and the 16-slot input mapping the engine is expected to choose
// for it.
struct input_case_t {
  uint32_t channels;
  std::array<int16_t, 16> input_mapping;
};

class input_width_test : public engine_test, public ::testing::WithParamInterface<input_case_t> {};

TEST_P(input_width_test, mixer_inputs_and_aux_sources_follow_the_device_width) {
  const input_case_t& c = GetParam();
  const auto in = add(device("In", {c.channels}, {}));
  const auto out = add(device("Out", {}, {2}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->start_playback();
  settle();
  ASSERT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->input_mapping(), c.input_mapping);
  const auto left = run({in, out}, out, 0, 8);
  ASSERT_EQ(left.size(), 8u * c_block);
  for (int64_t t = 0; t < static_cast<int64_t>(left.size()); ++t) {
    float expected = 0;
    // Only the first min(channels, 12) channels reach the mixer. For 2 channels that is channels 0
    // and 1; for 16 it is channels 0–11. Each term is read one render cushion (1024 frames)
    // earlier.
    for (uint32_t ch = 0; ch < std::min(c.channels, 12u); ++ch) expected += input(ch, t - c_render_delay);
    ASSERT_NEAR(left[static_cast<size_t>(t)], expected, 1e-4) << "frame " << t;
  }
}

// The default mapping puts channel n in slot n for as many channels as the device has; the other
// slots stay -1.
INSTANTIATE_TEST_SUITE_P(widths, input_width_test,
                         ::testing::Values(input_case_t{2, mapping({0, 1})},
                                           input_case_t{16, mapping({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})}));

// Channel 3 fed slot 3 before. Moving it to slot 0 also clears slot 3, so no channel feeds two
// slots.
TEST_F(engine_test, a_channel_feeds_one_slot_only) {
  const auto in = add(device("In", {16}, {}));
  make_engine();
  engine->set_input_device(in);
  gui.take();
  engine->set_channel_mapping(0, 3, device_type_input);
  EXPECT_EQ(engine->input_mapping()[0], 3);
  EXPECT_EQ(engine->input_mapping()[3], -1);
  engine->set_channel_mapping(12, 20, device_type_input);  // a channel the device lacks: slot silent
  engine->set_channel_mapping(16, 1, device_type_input);   // no such slot: nothing changes
  EXPECT_EQ(engine->input_mapping()[12], 20);
  EXPECT_EQ(engine->input_mapping()[1], 1);
  // Each accepted change sends one line with all 16 slots. The request for slot 16 sends none, and
  // the list ends with channel 20 in slot 12.
  EXPECT_EQ(gui.take(), (std::vector<std::string>{"mapping 0 3,1,2,-1,4,5,6,7,8,9,10,11,12,13,14,15",
                                                  "mapping 0 3,1,2,-1,4,5,6,7,8,9,10,11,20,13,14,15"}));
  // An unknown device type changes nothing and only logs.
  engine->set_channel_mapping(0, 1, static_cast<e_device_type>(7));
  EXPECT_NE(log().find("standalone_processor_t::set_channel_mapping called with invalid device type"), std::string::npos);
}

TEST_F(engine_test, a_one_channel_render_device_plays_the_left_ear) {
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Mono", {}, {1}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->start_playback();
  // A one-channel device gets the left ear on its only channel; the right ear has no channel.
  EXPECT_EQ(engine->render_mapping(), (std::array<int16_t, 2>{0, -1}));
  const auto left = run({in, out}, out, 0, 6);
  // The frame is read 10 frames after the render cushion, so it traces back to input frame 10.
  EXPECT_NEAR(left[c_render_delay + 10], 66.0f + 12 * input(0, 10), 1e-3);
}

// Aux gain index 1 and input mode 1 select the second auxiliary. Channels 14 and 15 go straight to
// the left and right outputs, delayed by the input bridge's cushion.
TEST_F(engine_test, auxiliary_two_bypasses_the_mixer_sample_exact_at_minus_6_db) {
  const auto in = add(device("In", {16}, {}));
  const auto out = add(device("Out", {}, {2}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->set_aux_gain_db(1, -6.0, flag_store_in_front_end);
  engine->set_input_mode(1);
  engine->start_playback();
  std::vector<float> left, right;
  for (int i = 0; i < 6; ++i) {
    sim->step(in, 1);
    sim->step(out, 1);
    const auto l = output_channel(out, 0), r = output_channel(out, 1);
    left.insert(left.end(), l.begin(), l.end());
    right.insert(right.end(), r.begin(), r.end());
  }
  // −6 dB as a linear factor: 10^(−6/20) ≈ 0.501.
  const float g = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  const int64_t delay = engine->input_bridge_cushion();
  EXPECT_EQ(delay, 1024);
  for (int64_t t = 0; t < static_cast<int64_t>(left.size()); ++t) {
    // The samples are compared exactly, not within a tolerance: only the gain may touch them, so
    // nothing mixed can have been added.
    ASSERT_EQ(left[static_cast<size_t>(t)], input(14, t - delay) * g) << t;
    ASSERT_EQ(right[static_cast<size_t>(t)], input(15, t - delay) * g) << t;
  }
  std::vector<float> pre;
  // Every pre meter sits at the −72 dB floor, since the mixer gets no signal in this mode.
  engine->metal_load_meters(pre, 0, false);
  EXPECT_TRUE(std::all_of(pre.begin(), pre.end(), [](float db) { return db == -72.0f; }));
  // Six steps of Out ran six cycles, none more.
  EXPECT_EQ(sim->cycles_run(out), 6u);
}

TEST_F(engine_test, muted_main_input_silences_output_and_meters) {
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->switch_input_mute(2);
  // The UI is told at once, before playback starts.
  EXPECT_EQ(gui.take().back(), "mute 2 1");
  engine->start_playback();
  const auto left = run({in, out}, out, 0, 8);
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == 0.0f; }));
  // Both meter sets stay at the −72 dB floor, so the mute acts before metering.
  for (int which : {0, 1}) {
    std::vector<float> db;
    engine->metal_load_meters(db, which, true);
    EXPECT_TRUE(std::all_of(db.begin(), db.end(), [](float v) { return v == -72.0f; })) << which;
  }
}

// A slot muted in the solo/mute matrix is silent for the mixer and on the pre meter while the
// others play on, and the IO threads feeding the mixer allocate nothing.
TEST_F(engine_test, a_slot_muted_in_the_matrix_is_silent_for_the_mixer_without_allocating) {
  constexpr uint32_t c_muted = 3;
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->patch_solo_mute(static_cast<int>(c_muted), false, true);
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  // Two cycles run uncounted first, so any first-cycle sizing is outside the allocation check.
  auto left = run({in, out}, out, 0, 2);
  engine->counting = true;
  const auto counted = run({in, out}, out, 0, 6);
  engine->counting = false;
  left.insert(left.end(), counted.begin(), counted.end());
  EXPECT_EQ(engine->allocations.load(), 0u);
  for (int64_t t = 0; t < static_cast<int64_t>(left.size()); ++t) {
    float expected = 0;
    for (uint32_t ch = 0; ch < 12; ++ch) {
      // The expected sum is that of all 12 slots except the muted one, one render cushion late.
      if (ch != c_muted) expected += input(ch, t - c_render_delay);
    }
    ASSERT_NEAR(left[static_cast<size_t>(t)], expected, 1e-4) << "frame " << t;
  }
  std::vector<float> pre;
  engine->metal_load_meters(pre, 0, false);
  ASSERT_EQ(pre.size(), 12u);
  EXPECT_FLOAT_EQ(pre[c_muted], -72.0f);
  // The slot next to the muted one must still meter above the floor, so the silence is per slot.
  EXPECT_GT(pre[c_muted - 1], -72.0f);
}

// The copy device gets the unrendered input in the mixer's slot order, one copy cushion late.
TEST_F(engine_test, copy_device_receives_slots_and_pass_through_mute_applies_to_aux_only) {
  const auto in = add(device("In", {16}, {}));
  const auto out = add(device("Out", {}, {2}));
  const auto copy = add(device("Copy", {}, {4}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->set_copy_input_device(copy);
  // The input mapping is changed before start, and the copy device then follows the mixer's slots.
  engine->set_channel_mapping(0, 3, device_type_input);  // slot 0 ← channel 3, slot 3 silent
  engine->switch_pass_through_mute();
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->copy_mapping()[3], 3);
  std::vector<std::vector<float>> got(4);
  for (int i = 0; i < 6; ++i) {
    for (auto d : {in, out, copy}) sim->step(d, 1);
    for (int ch = 0; ch < 4; ++ch) {
      const auto b = output_channel(copy, ch);
      got[static_cast<size_t>(ch)].insert(got[static_cast<size_t>(ch)].end(), b.begin(), b.end());
    }
  }
  const int64_t delay = engine->copy_bridge_cushion();
  for (int64_t t = 0; t < 6 * c_block; ++t) {
    const size_t i = static_cast<size_t>(t);
    // Copy channels 0–2 carry slots 0–2, i.e. channels 3, 1 and 2, one copy cushion late. Channel
    // 3 is silent because slot 3 has no channel.
    ASSERT_EQ(got[0][i], input(3, t - delay)) << t;
    ASSERT_EQ(got[1][i], input(1, t - delay)) << t;
    ASSERT_EQ(got[2][i], input(2, t - delay)) << t;
    ASSERT_EQ(got[3][i], 0.0f) << t;
  }
  // In input mode 0 the pass-through mute switched on earlier silences the copy output; in the
  // mode playback started in, it did not.
  engine->set_input_mode(0);
  for (auto d : {in, out, copy}) sim->step(d, 1);
  const auto muted = output_channel(copy, 1);
  EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(engine_test, input_and_render_on_one_device_start_one_callback) {
  const auto both = add(device("Both", {12}, {2}));
  make_engine();
  engine->set_input_device(both);
  engine->set_render_device(both);
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  // A device in both roles gets one IO callback; stopping playback removes it.
  EXPECT_EQ(sim->io_proc_count(both), 1u);
  const auto left = run({both}, both, 0, 6);
  EXPECT_NEAR(left[c_render_delay + 100], 66.0f + 12 * input(0, 100), 1e-3);
  engine->stop_playback();
  EXPECT_EQ(sim->io_proc_count(both), 0u);
}

TEST_F(engine_test, unplugged_input_device_empties_its_role_only) {
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  gui.take();
  // Removing the input device stops playback but leaves the render device selected.
  sim->remove_device(in, false);
  settle();
  EXPECT_FALSE(engine->is_playing());
  EXPECT_EQ(engine->get_input_device_id(), 0u);
  EXPECT_EQ(engine->get_render_device_id(), out);
  const auto lines = gui.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "selected 0 0 0"), lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "selected 0 0 2"), 0);
  // The input list keeps only the None entry, since the removed device was the only input.
  EXPECT_EQ(engine->get_audio_devices_list(true).size(), 1u) << "only None is left";
}

TEST_F(engine_test, link_device_as_input_runs_no_callback_and_feeds_the_renderer) {
  const auto out = add(device("Out", {}, {2}));
  const auto link = add(device(c_sv_device_name, {}, {16}));
  make_engine();
  // The link device is found by its name when the engine is made. It appears only in the input
  // list, never in the render list.
  ASSERT_EQ(engine->get_sv_driver_device_id(), link);
  const auto list = engine->get_audio_devices_list(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["device_name"], c_sv_device_name);
  for (const auto& entry : engine->get_audio_devices_list(false)) EXPECT_NE(entry["device_name"], c_sv_device_name);

  engine->set_input_device(link);
  engine->set_render_device(out);
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->num_input_channels(), 16);
  // The sim runs no callback for the link; its audio arrives only through link_block below.
  EXPECT_EQ(engine->input_bridge_cushion(), 1024u) << "the link's blocks come in the engine's buffer size";
  EXPECT_EQ(sim->io_proc_count(link), 0u);

  std::vector<std::vector<float>> channels(16, std::vector<float>(c_block));
  std::vector<const float*> ptrs(16);
  std::vector<float> left;
  for (int block = 0; block < 24; ++block) {
    for (uint32_t c = 0; c < 16; ++c) {
      for (int i = 0; i < c_block; ++i) channels[c][static_cast<size_t>(i)] = input(c, block * c_block + i);
      ptrs[c] = channels[c].data();
    }
    kv_tavlin_driver_client_data_t data;
    data.channels = 16;
    data.frames = c_block;
    data.buffers = ptrs.data();
    // The first four blocks are not counted, so any buffers they size are outside the allocation
    // check.
    engine->counting = block >= 4;  // the first blocks may size what they need
    engine->link_block(data);
    sim->step(out, 1);
    const auto l = output_channel(out, 0);
    left.insert(left.end(), l.begin(), l.end());
  }
  EXPECT_EQ(engine->allocations.load(), 0u) << "the link's blocks and the render cycles allocate nothing";
  const int64_t delay = engine->render_bridge_cushion();
  // The loop starts at the cushion and skips the frames before the first block can arrive. Only
  // the first 12 of the link's 16 channels reach the mixer.
  for (int64_t t = delay; t < static_cast<int64_t>(left.size()); ++t) {
    float expected = 0;
    for (uint32_t ch = 0; ch < 12; ++ch) expected += input(ch, t - delay);
    ASSERT_NEAR(left[static_cast<size_t>(t)], expected, 1e-4) << t;
  }
}

// Steady state on the IO threads (and the link's block path) allocates and frees nothing,
// in main and auxiliary mode, with a copy device.
TEST_F(engine_test, io_callbacks_allocate_nothing_in_steady_state) {
  const auto in = add(device("In", {16}, {}));
  const auto out = add(device("Out", {}, {2}));
  const auto copy = add(device("Copy", {}, {12}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->set_copy_input_device(copy);
  engine->start_playback();
  ASSERT_TRUE(engine->is_playing());
  // Four cycles run uncounted first. Then 40 cycles in the starting mode, 20 in mode 0 and 20 in
  // mode 2 must together allocate nothing.
  run({in, out, copy}, out, 0, 4);
  engine->counting = true;
  run({in, out, copy}, out, 0, 40);
  engine->set_input_mode(0);
  run({in, out, copy}, out, 0, 20);
  engine->set_input_mode(2);
  run({in, out, copy}, out, 0, 20);
  EXPECT_EQ(engine->allocations.load(), 0u);
}

}  // namespace
}  // namespace standalone_test
