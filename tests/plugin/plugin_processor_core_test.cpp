/*
 * Tests the plug-in processor core against a fake spatial mixer and a recording editor, covering
 * parameters, block rendering, saved state, availability polling and bypass. The fixture installs
 * the fake mixer, points the XDG state and config variables at a temporary directory, and builds
 * processors on the test's thread. That thread plays the message thread, and extra threads play
 * the host's audio thread. Tests drive the processor through parameter_value_changed,
 * process_block and restore_state. They read the results back from the fake mixer's recorded
 * state, the editor's recorded notifications and the processor's accessors.
 */
#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/testing/fake_spatial_mixer.h"
#include "host_block.h"
#include "support/alloc_counter.h"
#include "support/lock_probe.h"
#include "support/temp_dir.h"
#include "test_plugin_processor.h"

namespace {

// Waveform sink that only records what the processor hands it: the layout from reset, the block
// size from pre_heat, and per block a counter, the channel count and the first sample of channel
// 0.
class recording_waveform_t : public meter_slot_waveform_it {
 public:
  void reset(int c, double rate) override {
    channels = c;
    sample_rate = rate;
  }
  void pre_heat(int block) override { block_size = block; }
  void process_waveform(const float* const* data, int c, int frames) override {
    ++blocks;
    last_channels = c;
    // A zero-frame block has no sample to read, so 0 is recorded instead of touching data[0][0].
    first_of_lane0 = frames > 0 ? data[0][0] : 0;
  }
  int channels = 0, block_size = 0, blocks = 0, last_channels = 0;
  double sample_rate = 0;
  float first_of_lane0 = 0;
};

// Fixture shared by every test; each test gets a fresh fake mixer from SetUp and its own temporary
// home directory.
class PluginProcessor : public ::testing::Test {
 protected:
  // SetUp runs before each test body, so every processor made in a test talks to this freshly
  // installed fake and its state starts from the fake's defaults.
  void SetUp() override { mixer = au::testing::install_fake_spatial_mixer(); }

  // Builds a processor with the editor and waveform attached, sets the bus to the given number of
  // channels and prepares it at 48 kHz with 256-frame blocks; defaults are a 12-channel bus with
  // no family.
  std::unique_ptr<test_plugin_processor_t> make(int channels = 12, int family = chl2::no_family) {
    auto p = std::make_unique<test_plugin_processor_t>(family, chl2::wrapper_any);
    // The processor keeps the editor's address, so the later reassignment of editor still reaches
    // the same object.
    p->add_editor(&editor, waveform);
    p->set_layout(channels);
    p->prepare(48000, 256);
    // Clears whatever the editor recorded during setup, so every test counts only the
    // notifications caused by its own steps.
    editor = recording_editor_t{};
    return p;
  }

  // Declared before the two environment guards so the directory exists before they point at it,
  // and is removed only after they have restored the variables.
  test_support::temp_dir_t home;
  test_support::scoped_env_t state_home{"XDG_STATE_HOME", home.path()};
  test_support::scoped_env_t config_home{"XDG_CONFIG_HOME", home.path()};
  // Shared handle on the fake mixer's recorded gain, preset, property writes and calls, read by
  // the tests after driving the processor.
  std::shared_ptr<au::testing::fake_mixer_state_t> mixer;
  recording_editor_t editor;
  std::shared_ptr<recording_waveform_t> waveform = std::make_shared<recording_waveform_t>();
};

// ---- parameters -------------------------------------------------------------------------

TEST_F(PluginProcessor, ParameterIdsAndNamesFollowTheChannelNumbers) {
  // 27 parameters: indices 0 to 2 are single controls, then solo and mute alternate per channel,
  // solo of channel n at 3 + 2 * (n - 1) and mute at 4 + 2 * (n - 1), over 12 channels (3 + 24 =
  // 27).
  EXPECT_EQ(plugin_params::c_num_parameters, 27);
  EXPECT_EQ(plugin_params::solo_mute_id(3), "solo_01");
  EXPECT_EQ(plugin_params::solo_mute_id(4), "mute_01");
  EXPECT_EQ(plugin_params::solo_mute_id(26), "mute_12");
  EXPECT_EQ(plugin_params::solo_mute_name(25), "Solo 12 (Top Rear Right)");
}

// Values above one half turn a mute on and values below turn it off; a repeated value that changes
// nothing must not notify the editor again.
TEST_F(PluginProcessor, MuteParameterFollowsTheHalfwayPoint) {
  auto p = make();
  const int fifth_mute = 4 + 2 * 4;  // host channel 5: the rear left, mixer slot 6
  p->parameter_value_changed(fifth_mute, 0.7f);
  EXPECT_TRUE(p->solo_mute().second[6]);
  ASSERT_EQ(editor.solo_mute.size(), 1u);
  p->parameter_value_changed(fifth_mute, 0.7f);  // no change, no notification
  EXPECT_EQ(editor.solo_mute.size(), 1u);
  p->parameter_value_changed(fifth_mute, 0.3f);
  EXPECT_FALSE(p->solo_mute().second[4]);
  p->parameter_value_changed(3 + 2 * 11, 1.0f);  // solo of channel 12
  EXPECT_TRUE(p->solo_mute().first[11]);
}

// On a two-channel bus, mute of channel 6 (index 14) lies past the bus: the visible matrix keeps
// its two entries unset and the editor hears nothing.
TEST_F(PluginProcessor, SoloMuteParametersBeyondTheBusAreIgnored) {
  auto p = make(2);
  p->parameter_value_changed(4 + 2 * 5, 1.0f);
  EXPECT_EQ(p->solo_mute().second, (bit_array_t{false, false}));
  EXPECT_TRUE(editor.solo_mute.empty());
}

// The gain parameter maps 0..1 linearly onto -120..+20 dB, so 0.5 gives 0.5 * 140 - 120 = -50 dB;
// it reaches the mixer at once, and the editor's entry is marked throttled.
TEST_F(PluginProcessor, GainParameterReachesMixerAndThrottledEditors) {
  auto p = make();
  p->parameter_value_changed(plugin_params::index_input_gain, 0.5f);
  EXPECT_FLOAT_EQ(mixer->gain_db.load(), -50.0f);
  ASSERT_EQ(editor.gains.size(), 1u);
  EXPECT_DOUBLE_EQ(editor.gains[0].first, -50.0);
  EXPECT_TRUE(editor.gains[0].second);
  // The end of a drag shows the final value unthrottled.
  p->gain_param_db = -50.0;
  p->parameter_gesture_changed(plugin_params::index_input_gain, false);
  ASSERT_EQ(editor.gains.size(), 2u);
  EXPECT_FALSE(editor.gains[1].second);
}

// Loading a preset may reset the mixer's gain, so the check that the gain stays -6 dB after
// profile value 1.0 (preset 2) covers the processor setting it back.
TEST_F(PluginProcessor, RenderingProfileParameterLoadsThePresetAndKeepsTheGain) {
  auto p = make();
  p->set_input_gain_db(-6.0, flag_apply_to_mixer);
  p->parameter_value_changed(plugin_params::index_rendering_profile, 1.0f);
  EXPECT_EQ(mixer->preset, 2u);
  EXPECT_FLOAT_EQ(mixer->gain_db.load(), -6.0f);
  EXPECT_EQ(editor.profiles, (std::vector<int>{2}));
}

// Renderer mode values 0, 1/3, 2/3 and 1 select neither switch, HRTF only, head tracking only, and
// both. The stored choice follows the mode even where the mixer refuses the property, and only
// writable properties reach the mixer. Each case builds a new processor after setting the fake's
// writability and clearing its reported values.
TEST_F(PluginProcessor, RendererModeTurnsTheSwitchesWhereTheMixerAllows) {
  struct case_t {
    float value;
    bool ht_writable, hrtf_writable;
    bool ht_on, hrtf_on;
  };
  for (const case_t c : {case_t{1.0f, true, true, true, true}, case_t{1.0f / 3, true, true, false, true},
                         case_t{2.0f / 3, false, true, true, false}, case_t{0.0f, true, false, false, false}}) {
    mixer->head_tracking_writable = c.ht_writable;
    mixer->hrtf_writable = c.hrtf_writable;
    mixer->reported_head_tracking = 0;
    mixer->reported_hrtf_mode = 0;
    auto p = make();
    p->parameter_value_changed(plugin_params::index_renderer_mode, c.value);
    EXPECT_EQ(p->head_tracking_on(), c.ht_on) << c.value;
    EXPECT_EQ(p->hrtf_mode() != 0, c.hrtf_on) << c.value;
    EXPECT_EQ(mixer->reported_head_tracking != 0, c.ht_on && c.ht_writable) << c.value;
    EXPECT_EQ(mixer->reported_hrtf_mode != 0, c.hrtf_on && c.hrtf_writable) << c.value;
    ASSERT_EQ(editor.hrtf.size(), 1u);
    // Entries 2 and 3 of the editor's HRTF notification carry the head-tracking and HRTF choices.
    EXPECT_EQ(editor.hrtf[0][2], c.ht_on);
    EXPECT_EQ(editor.hrtf[0][3], c.hrtf_on);
  }
}

// The processor was built on this test's thread, which stands in for the message thread;
// another thread stands in for the host's audio thread.
TEST_F(PluginProcessor, ChangesOffTheMessageThreadWaitWithoutAllocatingAndApplyLater) {
  // Profile, renderer mode and solo/mute changes from another thread are queued without allocating
  // and take effect only in apply_pending_parameter_changes on this thread.
  auto p = make();
  const uint32_t preset_before = mixer->preset;
  size_t allocations = 0;
  std::thread([&] {
    // Counts heap allocations made on this thread while the scope lives; the whole burst must make
    // none.
    test_support::allocation_scope_t scope;
    for (float v : {0.0f, 0.5f, 1.0f}) p->parameter_value_changed(plugin_params::index_rendering_profile, v);
    p->parameter_value_changed(plugin_params::index_renderer_mode, 1.0f);
    p->parameter_value_changed(4 + 2 * 2, 1.0f);   // mute channel 3
    p->parameter_value_changed(3 + 2 * 11, 1.0f);  // solo channel 12
    // The solo goes on and off before anything is applied, so after the apply solo 12 is off and
    // the editor gets a single solo/mute notification, the one for the mute.
    p->parameter_value_changed(3 + 2 * 11, 0.0f);  // … and off again before anything applied
    allocations = scope.count();
  }).join();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(mixer->preset, preset_before);
  EXPECT_FALSE(p->solo_mute().second[2]);
  EXPECT_FALSE(p->head_tracking_on());
  EXPECT_TRUE(editor.profiles.empty() && editor.solo_mute.empty() && editor.hrtf.empty());
  EXPECT_TRUE(p->has_pending_parameter_changes());

  // Applies the queued burst: only the last profile value (1.0, preset 2) is loaded and reported,
  // once.
  p->apply_pending_parameter_changes();
  EXPECT_FALSE(p->has_pending_parameter_changes());
  EXPECT_EQ(mixer->preset, 2u);
  EXPECT_EQ(editor.profiles, (std::vector<int>{2}));  // the last of the burst, once
  EXPECT_TRUE(p->solo_mute().second[2]);
  EXPECT_FALSE(p->solo_mute().first[11]);
  EXPECT_EQ(editor.solo_mute.size(), 1u);
  EXPECT_TRUE(p->head_tracking_on());
  EXPECT_NE(p->hrtf_mode(), 0u);
  ASSERT_EQ(editor.hrtf.size(), 1u);
  // A second apply finds the queue empty, so the editor's profile list stays at one entry.
  p->apply_pending_parameter_changes();  // nothing left
  EXPECT_EQ(editor.profiles.size(), 1u);
}

// Gain from another thread reaches the mixer at once, unlike the queued changes, but the editor
// hears of it only on the next apply.
TEST_F(PluginProcessor, GainOffTheMessageThreadReachesTheMixerAtOnceAndTheEditorsLater) {
  auto p = make();
  std::thread([&] {
    p->parameter_value_changed(plugin_params::index_input_gain, 0.5f);
    p->parameter_gesture_changed(plugin_params::index_input_gain, false);
  }).join();
  EXPECT_FLOAT_EQ(mixer->gain_db.load(), -50.0f);
  EXPECT_TRUE(editor.gains.empty());
  p->gain_param_db = -50.0;
  p->apply_pending_parameter_changes();
  // The automated value (throttled), then the end of the drag (unthrottled).
  EXPECT_EQ(editor.gains, (std::vector<std::pair<double, bool>>{{-50.0, true}, {-50.0, false}}));
}

// A state restore clears queued automation, so the mute of channel 2 and profile 0 queued from the
// other thread are dropped. The restored mute of channel 1 and profile 2 stay in force after a
// later apply.
TEST_F(PluginProcessor, StateRestoredAfterPendingAutomationWins) {
  auto p = make(2);
  std::thread([&] {
    p->parameter_value_changed(4 + 2 * 1, 1.0f);  // mute channel 2
    p->parameter_value_changed(plugin_params::index_rendering_profile, 0.0f);
  }).join();
  const std::string state =
      R"({"input_gain_db":0.0,"ht_on":false,"hrtf_on":false,"solo_mute":{"solos":[false,false],"mutes":[true,false]},"rendering_profile":2})";
  ASSERT_TRUE(p->restore_state(state.data(), state.size()));
  EXPECT_FALSE(p->has_pending_parameter_changes());
  p->apply_pending_parameter_changes();
  EXPECT_EQ(p->solo_mute().second, (bit_array_t{true, false}));
  EXPECT_EQ(mixer->preset, 2u);
  EXPECT_EQ(p->profile_param, 2);
}

// Gain automation on the audio thread while the message thread changes the profile, between
// reading the gain and setting it again after the preset (the fake mixer resets its gain on
// a preset, as a mixer may): the newer gain is in force once the changes are applied.
TEST_F(PluginProcessor, GainAutomatedDuringAProfileChangeEndsInForce) {
  // Subclass that runs a hook once, right after the gain is read, letting the test squeeze another
  // thread's gain automation between the read and the re-application of the gain after the preset.
  class interleaving_processor_t : public test_plugin_processor_t {
   public:
    double read_input_gain_db() override {
      const double gain_db = test_plugin_processor_t::read_input_gain_db();
      // std::exchange clears the hook before running it, so the nested parameter_value_changed, or
      // any later read, cannot run it again.
      if (auto during = std::exchange(after_reading_gain, nullptr)) during();
      return gain_db;
    }
    std::function<void()> after_reading_gain;
  };
  interleaving_processor_t p;
  p.set_layout(12);
  p.prepare(48000, 256);
  p.gain_param_db = -6.0;
  p.set_input_gain_db(-6.0, flag_apply_to_mixer);
  // Normalised value for -3 dB under the -120..+20 dB mapping: (-3 + 120) / 140.
  const float minus_3_db = (120.0f - 3.0f) / 140.0f;
  p.after_reading_gain = [&] {
    std::thread([&] {
      p.gain_param_db = -3.0;  // the host framework holds the new value before telling listeners
      p.parameter_value_changed(plugin_params::index_input_gain, minus_3_db);
    }).join();
  };
  // The profile change runs on this thread and loads preset 2 at once; the gain set afterwards
  // must not undo the -3 dB that arrived meanwhile.
  p.parameter_value_changed(plugin_params::index_rendering_profile, 1.0f);
  EXPECT_EQ(mixer->preset, 2u);
  p.apply_pending_parameter_changes();
  EXPECT_FLOAT_EQ(mixer->gain_db.load(), -3.0f);
}

// Gain, profile and mute of channel 1 (index 4) each get NaN from this thread and from another:
// nothing is queued, the mixer keeps 0 dB and its preset, and the mute stays off.
TEST_F(PluginProcessor, ANotANumberParameterValueChangesNothing) {
  auto p = make();
  const uint32_t preset_before = mixer->preset;
  for (int index : {plugin_params::index_input_gain, plugin_params::index_rendering_profile, 4}) {
    p->parameter_value_changed(index, std::numeric_limits<float>::quiet_NaN());
    std::thread([&] { p->parameter_value_changed(index, std::numeric_limits<float>::quiet_NaN()); }).join();
  }
  EXPECT_FALSE(p->has_pending_parameter_changes());
  EXPECT_FLOAT_EQ(mixer->gain_db.load(), 0.0f);
  EXPECT_EQ(mixer->preset, preset_before);
  EXPECT_FALSE(p->solo_mute().second[0]);
}

// flag_store_in_front_end writes the gain parameter only when the value differs; gain_param_stores
// counts those writes.
TEST_F(PluginProcessor, StoringTheGainSkipsAnUnchangedParameter) {
  auto p = make();
  p->gain_param_db = -6.0;
  p->set_input_gain_db(-6.0, flag_store_in_front_end);
  EXPECT_EQ(p->gain_param_stores, 0);
  // A float parameter gives -6 dB back a rounding step off; reading the mixer's -6 keeps it.
  p->gain_param_db = -5.9999995;
  p->set_input_gain_db(-6.0, flag_apply_to_mixer | flag_store_in_front_end);
  EXPECT_DOUBLE_EQ(p->read_input_gain_db(), -5.9999995);
  EXPECT_EQ(p->gain_param_stores, 0);
  // A real change of -7.5 dB is stored once and the parameter then holds it.
  p->set_input_gain_db(-7.5, flag_store_in_front_end);
  EXPECT_EQ(p->gain_param_stores, 1);
  EXPECT_DOUBLE_EQ(p->gain_param_db, -7.5);
}

// ---- block processing -------------------------------------------------------------------

TEST_F(PluginProcessor, MonoInputIsNeverRenderedAndOutputsSilence) {
  // A one-channel bus cannot be rendered: the processor writes silence over every channel of the
  // block, here 2, and never calls the mixer.
  auto p = make(1);
  EXPECT_TRUE(p->cannot_render());
  host_block_t block(2, 64);
  block.fill_with_channel_numbers();
  p->process_block(block.data(), block.channels(), block.frames, false);
  for (const auto& channel : block.storage) {
    for (float s : channel) ASSERT_EQ(s, 0.0f);
  }
  EXPECT_EQ(mixer->render_calls.load(), 0u);
}

// The fake sums all inputs onto both ears: with channel values 1..12 every frame of outputs 1 and
// 2 is 78, and outputs 3..12 are cleared.
TEST_F(PluginProcessor, A714BusRendersTwelveChannelsIntoTheFirstPair) {
  auto p = make(12);
  host_block_t block(12, 256);
  block.fill_with_channel_numbers();
  p->process_block(block.data(), block.channels(), block.frames, false);
  EXPECT_FLOAT_EQ(block.storage[0][0], 78.0f);  // the fake mixes all twelve: 1 + 2 + … + 12
  EXPECT_FLOAT_EQ(block.storage[1][255], 78.0f);
  for (int c = 2; c < 12; ++c) EXPECT_EQ(block.storage[static_cast<size_t>(c)][0], 0.0f) << c;
  // The sample clock advances by the frames processed, 256 here, and the block leaves new meter
  // data to take.
  EXPECT_EQ(p->sample_time(), 256u);
  EXPECT_TRUE(p->take_new_meter_data());
}

// Buffer channel c carries the value c + 1: a mute takes exactly the value of the channel the
// routing sends to the muted mixer slot out of the fake's sum, whatever the family's order,
// and the render entry feeding the mixer allocates nothing with the mute in force.
TEST_F(PluginProcessor, MutedChannelsAreSilentForTheMixer) {
  // Run once without a family and once with the Pro Tools family, whose channel order may route
  // buffer channels to different mixer slots.
  for (const int family : {static_cast<int>(chl2::no_family), static_cast<int>(chl2::family_pro_tools)}) {
    auto p = make(12, family);
    const std::shared_ptr<channel_remap_t> remap = p->mixer_remap();
    // Returns the buffer channel whose value reaches a mixer slot: the position of the slot in the
    // remap's map, or the slot itself when there is no remap.
    const auto channel_feeding = [&](int slot) {
      if (!remap) return slot;
      const std::vector<int>& map = remap->map();
      return static_cast<int>(std::find(map.begin(), map.end(), slot) - map.begin());
    };
    host_block_t block(12, 256);
    // Channels 1, 5, 7 and 12: for each, mute it, render twice, check the sum and unmute it before
    // the next.
    for (const int n : {1, 5, 7, 12}) {
      SCOPED_TRACE("family " + std::to_string(family) + ", mute " + std::to_string(n));
      p->parameter_value_changed(4 + 2 * (n - 1), 1.0f);
      const int slot = p->mixer_slot_of_channel(n - 1);
      ASSERT_GE(slot, 0);
      block.fill_with_channel_numbers();
      // The first block takes up the new solo/mute snapshot; only the second one is measured.
      p->process_block(block.data(), block.channels(), block.frames, false);  // takes up the new snapshot
      block.fill_with_channel_numbers();
      size_t allocations = 0;
      {
        test_support::allocation_scope_t scope;
        p->process_block(block.data(), block.channels(), block.frames, false);
        // Frees count too, so a snapshot released during the block would also fail the check.
        allocations = scope.count() + scope.frees();
      }
      // Example: if slot s is fed by buffer channel 4, whose value is 5, the muted block yields 78
      // - 5 = 73.
      EXPECT_FLOAT_EQ(block.storage[0][0], 78.0f - static_cast<float>(channel_feeding(slot) + 1));
      EXPECT_EQ(allocations, 0u);
      p->parameter_value_changed(4 + 2 * (n - 1), 0.0f);
    }
  }
}

TEST_F(PluginProcessor, WaveformsGetDawOrderedInputExceptOffline) {
  // prepare passed the layout, rate and block size to the waveform through reset and pre_heat.
  auto p = make(12, chl2::family_pro_tools);
  EXPECT_EQ(waveform->channels, 12);
  EXPECT_EQ(waveform->sample_rate, 48000.0);
  EXPECT_EQ(waveform->block_size, 256);
  host_block_t block(12, 256);
  block.fill_with_channel_numbers();
  // Offline blocks (fourth argument true) are not sent to the waveform.
  p->process_block(block.data(), block.channels(), block.frames, true);
  EXPECT_EQ(waveform->blocks, 0);
  block.fill_with_channel_numbers();
  p->process_block(block.data(), block.channels(), block.frames, false);
  EXPECT_EQ(waveform->blocks, 1);
  EXPECT_EQ(waveform->last_channels, 12);
  // Channel 0 of the waveform's input carries value 1, the value of host channel 1, even with the
  // Pro Tools family.
  EXPECT_EQ(waveform->first_of_lane0, 1.0f);
  // With the editor removed the waveform gets no more blocks.
  p->remove_editor(&editor);
  p->process_block(block.data(), block.channels(), block.frames, false);
  EXPECT_EQ(waveform->blocks, 1);
}

TEST_F(PluginProcessor, SteadyStateProcessingAllocatesNothing) {
  // Puts a solo/mute snapshot, a user reorder and an input solo in force, then warms up with a
  // 256-frame and a 1000-frame block before counting allocations.
  auto p = make(12, chl2::family_logic);
  p->parameter_value_changed(4 + 2 * 3, 1.0f);  // a solo/mute snapshot in use
  p->update_user_channel_reorder({1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false);
  p->set_input_solo(2);
  host_block_t block(12, 256);
  host_block_t long_block(12, 1000);
  p->process_block(block.data(), block.channels(), block.frames, false);  // first block may size scratch
  p->process_block(long_block.data(), long_block.channels(), long_block.frames, false);  // and a longer one
  test_support::allocation_scope_t scope;
  // Fifty blocks alternating offline and realtime.
  for (int i = 0; i < 50; ++i) p->process_block(block.data(), block.channels(), block.frames, i % 2 == 0);
  // Bypass and its cross-fades, in blocks both shorter and longer than prepare's.
  for (int i = 0; i < 20; ++i) {
    host_block_t& b = i % 3 == 0 ? long_block : block;
    // Bypass is on for i = 0, 1, 4, 5, … and off for the others, and every third block is 1000
    // frames, so fades start, run on and reverse across both block lengths.
    p->process_block(b.data(), b.channels(), b.frames, false, (i / 2) % 2 == 0);
  }
  EXPECT_EQ(scope.count(), 0u);
}

// Hosts restore the state before they prepare (the framework then reports a block size of 0)
// and may prepare again for longer blocks: the first block after either allocates nothing.
TEST_F(PluginProcessor, FirstBlockAfterAStateRestoreAllocatesNothing) {
  // A 12-channel state with only the mute of channel 4 set.
  const std::string state =
      R"({"input_gain_db":0.0,"ht_on":false,"hrtf_on":false,"solo_mute":{"solos":)"
      R"([false,false,false,false,false,false,false,false,false,false,false,false],"mutes":)"
      R"([false,false,false,true,false,false,false,false,false,false,false,false]}})";
  auto p = std::make_unique<test_plugin_processor_t>(chl2::no_family, chl2::wrapper_any);
  // Mimics a host that restores before preparing, when the block size reads 0.
  p->block_size = 0;
  p->set_layout(12);
  ASSERT_TRUE(p->restore_state(state.data(), state.size()));
  // Prepares at 256 frames, then again at 1024, longer than the scratch sized so far; each time
  // the first block must not allocate and the restored mute must hold.
  for (const int frames : {256, 1024}) {
    SCOPED_TRACE(frames);
    p->block_size = frames;
    p->prepare(48000, frames);
    host_block_t block(12, frames);
    block.fill_with_channel_numbers();
    size_t allocations = 0;
    {
      test_support::allocation_scope_t scope;
      p->process_block(block.data(), block.channels(), block.frames, false);
      allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(p->solo_mute().second[3], true);
    ASSERT_TRUE(p->restore_state(state.data(), state.size()));  // again at this size
  }
}

// The render callback takes the routing lock, the solo/mute matrix's lock and the snapshot's
// mutex every block: routing and matrix changes on the message thread never allocate or free
// while holding them.
TEST_F(PluginProcessor, RoutingAndMatrixChangesNeverAllocateUnderTheAudioThreadsLocks) {
  // The probe runs process_block as the audio side while the watched lambda makes routing and
  // matrix changes on this thread.
  auto p = make(12, chl2::family_logic);
  host_block_t block(12, 256);
  block.fill_with_channel_numbers();
  test_support::lock_probe_t probe([&] { p->process_block(block.data(), block.channels(), block.frames, false); });
  probe.watch([&] {
    p->update_user_channel_reorder({1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false);
    // On the thread that built the processor the mute applies at once rather than being queued.
    p->parameter_value_changed(4 + 2 * 3, 1.0f);  // mute channel 4, applied at once here
    p->remake_channel_remap(10);                    // the matrix shrinks ...
    p->remake_channel_remap(100);                   // ... grows past the storage it had ...
    p->remake_channel_remap(12);                    // ... and comes back
    (void)p->solo_mute();
  });
  // More than five probes must have run, and none may have been held up.
  EXPECT_GT(probe.probes(), 5);
  EXPECT_EQ(probe.stalls(), 0);
}

TEST_F(PluginProcessor, ReleaseResetsMetersAndUninitializesTheMixer) {
  auto p = make(12);
  // Clears the fake's call log and takes any pending meter data so the checks below see only what
  // release does.
  mixer->clear_calls();
  (void)p->take_new_meter_data();
  p->release();
  EXPECT_EQ(mixer->calls_named("uninitialize", 0).size(), 1u);
  // After release there is fresh meter data to take, from the meter reset.
  EXPECT_TRUE(p->take_new_meter_data());
}

// ---- saved state ------------------------------------------------------------------------

TEST_F(PluginProcessor, StateRoundTripsIntoAFreshInstance) {
  auto p = make(12, chl2::family_pro_tools);
  // Sets every stored value to something other than its default so the round trip proves each one
  // is saved and restored.
  p->set_input_gain_db(-6.5, flag_apply_to_mixer | flag_store_in_front_end);
  p->set_rendering_profile(2, flag_apply_to_mixer | flag_store_in_front_end);
  p->parameter_value_changed(plugin_params::index_renderer_mode, 1.0f);
  // Solo of channel 3 (3 + 2 * 2) and mute of channel 8 (4 + 2 * 7).
  p->parameter_value_changed(3 + 2 * 2, 1.0f);
  p->parameter_value_changed(4 + 2 * 7, 1.0f);
  p->update_user_channel_reorder({2, 0, 1, 4, 5, 6, 7, 3, 8, 9, 10, 11}, false);
  p->set_input_solo(5);
  const std::string saved = p->save_state();
  // The saved text is compact JSON: no line breaks and no space after a colon.
  EXPECT_EQ(saved.find('\n'), std::string::npos);
  EXPECT_EQ(saved.find(": "), std::string::npos);  // compact

  // Zeroes the fake's gain so the -6.5 dB check below can only pass if the restore sets it.
  mixer->gain_db = 0;
  auto q = make(12, chl2::family_pro_tools);
  ASSERT_TRUE(q->restore_state(saved.data(), saved.size()));
  EXPECT_DOUBLE_EQ(q->gain_param_db, -6.5);
  EXPECT_FLOAT_EQ(mixer->gain_db.load(), -6.5f);
  EXPECT_EQ(q->profile_param, 2);
  EXPECT_TRUE(q->head_tracking_on());
  EXPECT_NE(q->hrtf_mode(), 0u);
  EXPECT_EQ(q->solo_mute(), p->solo_mute());
  EXPECT_EQ(q->user_channel_reorder(), p->user_channel_reorder());
  EXPECT_EQ(q->mixer_remap()->map(), p->mixer_remap()->map());
  EXPECT_EQ(q->input_solo(), 5);
  // Saving the restored instance reproduces the same text byte for byte.
  EXPECT_EQ(q->save_state(), saved);
  // The editor was reset by make for q, so these entries come from q's restore: one input solo
  // notification and one reorder message.
  EXPECT_EQ(editor.input_solos, (std::vector<int>{5}));
  ASSERT_EQ(editor.messages.size(), 1u);
  EXPECT_EQ(editor.messages[0].first, "cpp2js_user_channel_reorder");
}

TEST_F(PluginProcessor, StateKeysThatAreAbsentKeepTheCurrentValues) {
  // Changes the reorder and the profile away from what the state below leaves out, to show that
  // absent keys keep them.
  auto p = make(2);
  p->update_user_channel_reorder({1, 0}, false);
  p->set_rendering_profile(0, flag_store_in_front_end);
  const std::string state =
      R"({"version":1,"input_gain_db":0.0,"ht_on":false,"hrtf_on":0,"solo_mute":{"solos":[false,false],"mutes":[false,false]}})";
  ASSERT_TRUE(p->restore_state(state.data(), state.size()));
  EXPECT_EQ(p->user_channel_reorder(), (std::vector<int>{1, 0}));
  EXPECT_EQ(p->profile_param, 0);
  EXPECT_EQ(p->input_solo(), -1);
  // The restored gain equals the current 0 dB, so no gain notification is sent; the HRTF and
  // solo/mute values are unchanged too.
  EXPECT_TRUE(editor.gains.empty());  // the same gain sends no change
  EXPECT_TRUE(editor.hrtf.empty());
  EXPECT_TRUE(editor.solo_mute.empty());
  // An empty state is accepted and changes nothing.
  EXPECT_TRUE(p->restore_state("", 0));
}

TEST_F(PluginProcessor, BrokenStateStopsWhereItBreaksAndKeepsWhatWasApplied) {
  struct case_t {
    const char* name;
    std::string text;
    bool gain_applied;  // the gain step ran before the fault
    bool solo_applied = false;  // so did the solo/mute step
  };
  // A complete, valid two-channel state: -9 dB, both switches, solo of channel 1, mute of channel
  // 2, profile 2, input solo 1, swapped reorder.
  const std::string good =
      R"({"version":1,"input_gain_db":-9.0,"ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[true,false],"mutes":[false,true]},"rendering_profile":2,"input_solo":1,"user_channel_reorder":[1,0]})";
  // From the table, the restore fails before the gain step when the text or its gain or solo_mute
  // is bad; it fails after the gain and before solo/mute when ht_on or hrtf_on is; and it fails
  // after both when the profile or reorder is. In every case the reorder and input solo stay at
  // their defaults.
  const case_t cases[] = {
      {"not json", "this is not json", false},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"binary", std::string("\x00\xff\xfe{\x01", 5), false},
      {"not an object", "[1,2,3]", false},
      {"no gain", R"({"ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[],"mutes":[]}})", false},
      {"gain as text", R"({"input_gain_db":"-9","ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[],"mutes":[]}})", false},
      {"no solo_mute", R"({"input_gain_db":-9.0,"ht_on":true,"hrtf_on":true})", false},
      {"solos not booleans", R"({"input_gain_db":-9.0,"ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[1,"x"],"mutes":[false,false]}})", false},
      {"solos and mutes differ", R"({"input_gain_db":-9.0,"ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[true],"mutes":[false,true]}})", false},
      {"no ht_on", R"({"input_gain_db":-9.0,"hrtf_on":true,"solo_mute":{"solos":[true,false],"mutes":[false,true]}})", true},
      {"hrtf_on as text", R"({"input_gain_db":-9.0,"ht_on":true,"hrtf_on":"yes","solo_mute":{"solos":[true,false],"mutes":[false,true]}})", true},
      {"profile as text", R"({"input_gain_db":-9.0,"ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[true,false],"mutes":[false,true]},"rendering_profile":"2"})", true, true},
      {"profile out of range", R"({"input_gain_db":-9.0,"ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[true,false],"mutes":[false,true]},"rendering_profile":7})", true, true},
      {"reorder of strings", R"({"input_gain_db":-9.0,"ht_on":true,"hrtf_on":true,"solo_mute":{"solos":[true,false],"mutes":[false,true]},"user_channel_reorder":["a","b"]})", true, true},
  };
  for (const auto& c : cases) {
    mixer->gain_db = 0;
    auto p = make(2);
    EXPECT_FALSE(p->restore_state(c.text.data(), c.text.size())) << c.name;
    EXPECT_DOUBLE_EQ(p->gain_param_db, c.gain_applied ? -9.0 : 0.0) << c.name;
    EXPECT_TRUE(p->user_channel_reorder() == (std::vector<int>{0, 1})) << c.name;
    EXPECT_EQ(p->input_solo(), -1) << c.name;
    // Still renders.
    host_block_t block(2, 64);
    block.fill_with_channel_numbers();
    p->process_block(block.data(), block.channels(), block.frames, false);
    // Channels carry 1 and 2: mixed they give 3, and with the solo on channel 1 alone gives 1.
    const float mixed = c.solo_applied ? 1.0f : 3.0f;  // the solo keeps channel 1 alone
    // -9 dB is a linear factor of 10^(-9/20) ≈ 0.35481339, so an applied gain with the solo gives
    // about 0.3548.
    EXPECT_FLOAT_EQ(block.storage[0][0], mixed * (c.gain_applied ? 0.35481339f : 1.0f)) << c.name;
  }
}

// A reorder naming channels 5 and 9 on a two-channel bus is refused, yet restore_state still
// succeeds and the later input_solo 1 is applied.
TEST_F(PluginProcessor, ABadReorderInStateIsRefusedAndTheRestContinues) {
  auto p = make(2);
  const std::string state =
      R"({"input_gain_db":0.0,"ht_on":false,"hrtf_on":false,"solo_mute":{"solos":[false,false],"mutes":[false,false]},"user_channel_reorder":[5,9],"input_solo":1})";
  EXPECT_TRUE(p->restore_state(state.data(), state.size()));
  EXPECT_EQ(p->user_channel_reorder(), (std::vector<int>{0, 1}));
  EXPECT_EQ(p->input_solo(), 1);
}


// Solo N and Mute N act on the speaker host channel N carries on a 7.1.4 bus (the order of
// 7.1.4 files), whatever order the format's wrapper gives the plug-in its channels in: the
// matrix (mixer slots L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr) has that speaker's bit set.
TEST_F(PluginProcessor, SoloAndMuteNActOnTheSpeakerOfHostChannelN) {
  // Mixer slot of each host channel on a 7.1.4 bus: host channels 5 and 6 go to slots 6 and 7,
  // host channels 7 and 8 to slots 4 and 5, and the others keep their position.
  constexpr std::array<int, 12> slot_of_host_channel{0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};
  for (const int wrapper : {static_cast<int>(chl2::wrapper_vst3), static_cast<int>(chl2::wrapper_lv2)}) {
    auto p = std::make_unique<test_plugin_processor_t>(chl2::no_family, wrapper);
    p->set_layout(12);
    p->prepare(48000, 256);
    for (int n = 1; n <= 12; ++n) {
      for (const bool solo : {true, false}) {
        SCOPED_TRACE("wrapper " + std::to_string(wrapper) + (solo ? " solo " : " mute ") + std::to_string(n));
        // Solo of channel n sits at 3 + 2 * (n - 1), mute at the next index.
        const int index = (solo ? 3 : 4) + 2 * (n - 1);
        p->parameter_value_changed(index, 1.0f);
        const auto [solos, mutes] = p->solo_mute();
        bit_array_t expected(12, false);
        expected[static_cast<size_t>(slot_of_host_channel[static_cast<size_t>(n - 1)])] = true;
        EXPECT_EQ(solo ? solos : mutes, expected);
        // channel_of_mixer_slot inverts the mapping, giving back host channel n - 1.
        EXPECT_EQ(p->channel_of_mixer_slot(slot_of_host_channel[static_cast<size_t>(n - 1)]), n - 1);
        // Switched off again so each check sees a single bit set.
        p->parameter_value_changed(index, 0.0f);
      }
    }
  }
}

// ---- state keeps every channel, checks its numbers and its version ------------------------

TEST_F(PluginProcessor, StateOnAStereoBusKeepsAllTwelveSolosAndMutes) {
  // On a two-channel bus the matrix shows two entries, but the parameters of all 12 channels are
  // kept.
  auto p = make(2);
  p->parameter_value_changed(4 + 2 * 0, 1.0f);   // Mute 01: on the bus
  p->parameter_value_changed(4 + 2 * 6, 1.0f);   // Mute 07: beyond it
  p->parameter_value_changed(3 + 2 * 11, 1.0f);  // Solo 12: beyond it
  EXPECT_EQ(p->solo_mute().second, (bit_array_t{true, false}));
  const std::string saved = p->save_state();
  // The saved state holds all 12 mutes, including the mute of channel 7, which lies beyond this
  // bus.
  EXPECT_NE(saved.find(R"("mutes":[true,false,false,false,false,false,true,false,false,false,false,false])"),
            std::string::npos)
      << saved;

  auto q = make(2);
  ASSERT_TRUE(q->restore_state(saved.data(), saved.size()));
  EXPECT_EQ(q->solo_mute().second, (bit_array_t{true, false}));
  EXPECT_EQ(q->save_state(), saved);
  // The host widens the bus: the choices made for channels it did not have apply now.
  q->set_layout(12);
  const auto [solos, mutes] = q->solo_mute();
  ASSERT_EQ(mutes.size(), 12u);
  EXPECT_TRUE(mutes[0]);
  EXPECT_TRUE(mutes[4]);  // host channel 7 carries the side left: mixer slot 4
  EXPECT_TRUE(solos[11]);
}

// Numbers in the state are checked against their ranges before conversion to integers. A profile
// of 1e300, -1 or 1.5 makes the restore fail, but 2.0 is accepted as profile 2. Reorder entries of
// 1e300 or -5 fail the restore. An input solo that is too large or past the bus is dropped, and
// the restore still succeeds.
TEST_F(PluginProcessor, StateNumbersAreRangeCheckedBeforeConversion) {
  const std::string base = R"({"version":1,"input_gain_db":-3.0,"ht_on":false,"hrtf_on":false,)"
                           R"("solo_mute":{"solos":[false,false],"mutes":[false,false]})";
  struct case_t {
    const char* name;
    std::string extra;
    bool restored;
    int profile, input_solo;
    std::vector<int> reorder;
  };
  const case_t cases[] = {
      {"profile 1e300", R"(,"rendering_profile":1e300})", false, 1, -1, {0, 1}},
      {"profile -1", R"(,"rendering_profile":-1})", false, 1, -1, {0, 1}},
      {"profile 1.5", R"(,"rendering_profile":1.5})", false, 1, -1, {0, 1}},
      {"profile 2.0", R"(,"rendering_profile":2.0})", true, 2, -1, {0, 1}},
      {"reorder entry 1e300", R"(,"user_channel_reorder":[1e300,0]})", false, 1, -1, {0, 1}},
      {"reorder entry -5", R"(,"user_channel_reorder":[-5,0]})", false, 1, -1, {0, 1}},
      {"reorder swapped", R"(,"user_channel_reorder":[1,0]})", true, 1, -1, {1, 0}},
      {"input solo 3e9", R"(,"input_solo":3e9})", true, 1, -1, {0, 1}},
      {"input solo 3000000000", R"(,"input_solo":3000000000})", true, 1, -1, {0, 1}},
      {"input solo beyond the bus", R"(,"input_solo":5})", true, 1, -1, {0, 1}},
      {"input solo on the bus", R"(,"input_solo":1})", true, 1, 1, {0, 1}},
  };
  for (const auto& c : cases) {
    auto p = make(2);
    // Clears any input solo so only the state can set one.
    p->set_input_solo(-1);
    const std::string text = base + c.extra;
    EXPECT_EQ(p->restore_state(text.data(), text.size()), c.restored) << c.name;
    EXPECT_EQ(p->profile_param, c.profile) << c.name;
    EXPECT_EQ(p->input_solo(), c.input_solo) << c.name;
    EXPECT_EQ(p->user_channel_reorder(), c.reorder) << c.name;
  }
  // Gains beyond the parameter's -120..+20 dB range, such as 21, fail the restore and leave the
  // gain parameter at 0 dB.
  for (const char* gain : {"1e300", "-1e300", "21"}) {
    auto p = make(2);
    const std::string text = std::string(R"({"input_gain_db":)") + gain +
                             R"(,"ht_on":false,"hrtf_on":false,"solo_mute":{"solos":[],"mutes":[]}})";
    EXPECT_FALSE(p->restore_state(text.data(), text.size())) << gain;
    EXPECT_DOUBLE_EQ(p->gain_param_db, 0.0) << gain;
  }
}

// Input solo on channel 10 of a 12-channel bus does not survive narrowing to two channels and is
// reset to -1.
TEST_F(PluginProcessor, StaleInputSoloIsDroppedWhenTheBusNarrows) {
  auto p = make(12);
  p->set_input_solo(9);
  p->set_layout(2);
  EXPECT_EQ(p->input_solo(), -1);
}

// A version of 2, 1e300 or a string refuses the state before anything is applied: gain 0, profile
// 1 and no mutes. Versions 1 and 1.5 are accepted and restore every value.
TEST_F(PluginProcessor, StateOfANewerMajorVersionIsRefusedWhole) {
  const std::string rest = R"("input_gain_db":-9.0,"ht_on":true,"hrtf_on":true,)"
                           R"("solo_mute":{"solos":[false,false],"mutes":[true,true]},"rendering_profile":2})";
  struct case_t {
    const char* version;
    bool restored;
  };
  for (const case_t c : {case_t{"2", false}, case_t{"1e300", false}, case_t{"\"1\"", false}, case_t{"1.5", true},
                         case_t{"1", true}}) {
    auto p = make(2);
    const std::string text = std::string(R"({"version":)") + c.version + "," + rest;
    EXPECT_EQ(p->restore_state(text.data(), text.size()), c.restored) << c.version;
    EXPECT_DOUBLE_EQ(p->gain_param_db, c.restored ? -9.0 : 0.0) << c.version;
    EXPECT_EQ(p->profile_param, c.restored ? 2 : 1) << c.version;
    EXPECT_EQ(p->solo_mute().second, (bit_array_t{c.restored, c.restored})) << c.version;
  }
}

// ---- availability polling ----------------------------------------------------------------

TEST_F(PluginProcessor, PollingAppliesAStoredChoiceOnceTheMixerAllowsIt) {
  // Both properties start unwritable, so the renderer mode choice is stored but cannot reach the
  // mixer.
  mixer->head_tracking_writable = false;
  mixer->hrtf_writable = false;
  auto p = make();
  p->parameter_value_changed(plugin_params::index_renderer_mode, 1.0f);  // "Headtracking Personalized"
  EXPECT_EQ(mixer->reported_head_tracking, 0u);
  // Polling while the mixer still refuses keeps the choice stored and reports nothing.
  p->poll_availability();
  EXPECT_TRUE(p->head_tracking_on());  // still the user's choice, not yet the mixer's
  EXPECT_EQ(mixer->reported_head_tracking, 0u);

  mixer->head_tracking_writable = true;  // the tracker started sending
  mixer->hrtf_writable = true;
  // Once both properties are writable, polling applies the stored choices: head tracking on and
  // the personalized HRTF mode.
  p->poll_availability();
  EXPECT_EQ(mixer->reported_head_tracking, 1u);
  EXPECT_EQ(mixer->reported_hrtf_mode, au::personalized_hrtf_on);
  EXPECT_TRUE(p->head_tracking_on());
  ASSERT_FALSE(editor.hrtf.empty());
  // The editor's latest HRTF notification has all four flags set.
  EXPECT_EQ(editor.hrtf.back(), (std::vector<bool>{true, true, true, true}));

  // When the property becomes unwritable again, the choice stays stored and is still saved as
  // ht_on true.
  mixer->head_tracking_writable = false;  // the tracker went quiet: the choice stays stored
  p->poll_availability();
  EXPECT_TRUE(p->head_tracking_on());
  EXPECT_NE(p->save_state().find(R"("ht_on":true)"), std::string::npos);
}

// Without a stored choice, polling must not write the head-tracking property even though it has
// become writable.
TEST_F(PluginProcessor, PollingLeavesTheMixerAloneWithoutAChoice) {
  mixer->head_tracking_writable = false;
  auto p = make();
  mixer->head_tracking_writable = true;
  mixer->clear_calls();
  p->poll_availability();
  EXPECT_TRUE(mixer->calls_named("set_property", au::property_spatial_mixer_enable_head_tracking).empty());
}

// ---- bypass ------------------------------------------------------------------------------

// The fake mixer renders the sum of its inputs on both ears; bypassed, outputs 1-2 carry the
// bus's left and right (here channels 1 and 2, values 1 and 2), the rest stay silent, and
// each change cross-fades linearly over c_bypass_fade_s.
TEST_F(PluginProcessor, BypassPassesTheBusLeftAndRightWithACrossFade) {
  auto p = make(12);
  // Length of the bypass cross-fade in frames at the prepared 48 kHz.
  const int fade = static_cast<int>(plugin_processor_core_t::c_bypass_fade_s * 48000);
  const float rendered = 78.0f;
  // Renders one block with the given bypass flag on channel values 1..12, checks that outputs
  // 3..12 are silent and returns all channels.
  auto run = [&](bool bypassed, int frames) {
    host_block_t block(12, frames);
    block.fill_with_channel_numbers();
    p->process_block(block.data(), block.channels(), block.frames, false, bypassed);
    for (int c = 2; c < 12; ++c) EXPECT_EQ(block.storage[static_cast<size_t>(c)][0], 0.0f) << c;
    return block.storage;
  };
  auto out = run(false, 256);
  EXPECT_FLOAT_EQ(out[0][0], rendered);
  out = run(true, 256);  // shorter than prepare's block: the fade runs on in the next ones
  for (int i = 0; i < 256; ++i) {
    // The dry share grows by 1 / fade per frame from the first frame of the fade, reaching 1 at
    // frame fade - 1 and staying there.
    const float dry = std::min(1.0f, static_cast<float>(i + 1) / static_cast<float>(fade));
    // Output 1 blends the rendered 78 toward the bus's left value 1, and output 2 toward its right
    // value 2.
    ASSERT_NEAR(out[0][static_cast<size_t>(i)], rendered + dry * (1.0f - rendered), 1e-3f) << i;
    ASSERT_NEAR(out[1][static_cast<size_t>(i)], rendered + dry * (2.0f - rendered), 1e-3f) << i;
  }
  // A 1024-frame block, longer than the prepared 256, ends fully bypassed with outputs 1 and 2
  // carrying exactly the bus's left and right.
  out = run(true, 1024);  // longer than prepare's block
  EXPECT_EQ(out[0][1023], 1.0f);
  EXPECT_EQ(out[1][1023], 2.0f);
  EXPECT_EQ(out[0][1], 1.0f);
  // Leaving bypass fades back: the first frame is still almost dry, and from frame fade on both
  // outputs carry the rendered 78 again.
  out = run(false, 512);
  EXPECT_GT(out[0][0], 1.0f);
  EXPECT_LT(out[0][0], 2.0f);
  EXPECT_FLOAT_EQ(out[0][fade], rendered);
  EXPECT_FLOAT_EQ(out[1][511], rendered);
}

// The bus's left and right are what the mixer takes as left and right, the user's channel
// reorder included.
TEST_F(PluginProcessor, BypassTakesLeftAndRightWhereTheMixerFindsThem) {
  auto p = make(12);
  // Swaps the first two channels in the user reorder, so the mixer takes channel 2 as left and
  // channel 1 as right.
  p->update_user_channel_reorder({1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false);
  const int fade = static_cast<int>(plugin_processor_core_t::c_bypass_fade_s * 48000);
  // The block is longer than the fade, so frame fade is past it and carries the dry signal only.
  host_block_t block(12, fade + 16);
  block.fill_with_channel_numbers();
  p->process_block(block.data(), block.channels(), block.frames, false, true);
  // Bypassed output 1 carries value 2 and output 2 carries value 1: the swapped left and right.
  EXPECT_EQ(block.storage[0][static_cast<size_t>(fade)], 2.0f);
  EXPECT_EQ(block.storage[1][static_cast<size_t>(fade)], 1.0f);
}

}  // namespace
