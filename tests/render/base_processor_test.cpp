/*
 * Tests the base processor against the recording fake spatial mixer supplied by processor_fixture.
 * Each test may first make the fake fail or refuse writes for chosen calls, then prepares the
 * processor. It then checks the mixer calls in order, the values the mixer ends up holding, the
 * notices sent to the UI and the text of the log under the fixture's home. Clearing the recorded
 * calls right before prepare limits the checks to that preparation. A second fixture removes the
 * mixer before the processor is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/processor_fixture.h"

namespace {

using au::testing::fake_call_t;

// Adds nothing; the mixer, the processor, home and hrtf_notices all come from processor_fixture.
class base_processor_test : public processor_fixture {};

TEST_F(base_processor_test, preparing_configures_the_mixer_in_order) {
  mixer->clear_calls();
  prepare(12, 256);

  std::vector<std::tuple<std::string, uint32_t, uint32_t>> seen;
  for (const auto& c : mixer->calls) {
    // Only set_property, initialize and uninitialize calls are kept, so reads and parameter calls
    // in between do not shift positions against expected_prefix.
    if (c.op == "set_property" || c.op == "initialize" || c.op == "uninitialize") seen.emplace_back(c.op, c.id, c.scope);
  }
  // The mixer is uninitialized first, then every format, layout, switch, preset and frame limit is
  // set before initialize; calls after this prefix are not checked.
  const std::vector<std::tuple<std::string, uint32_t, uint32_t>> expected_prefix = {
      {"uninitialize", 0, 0},
      {"set_property", au::property_element_count, au::scope_input},
      {"set_property", au::property_stream_format, au::scope_output},
      {"set_property", au::property_audio_channel_layout, au::scope_output},
      {"set_property", au::property_stream_format, au::scope_input},
      {"set_property", au::property_audio_channel_layout, au::scope_input},
      {"set_property", au::property_spatialization_algorithm, au::scope_input},
      {"set_property", au::property_spatial_mixer_source_mode, au::scope_input},
      {"set_property", au::property_spatial_mixer_output_type, au::scope_global},
      {"set_property", au::property_spatial_mixer_enable_head_tracking, au::scope_global},
      {"set_property", au::property_spatial_mixer_personalized_hrtf_mode, au::scope_global},
      {"set_property", au::property_present_preset, au::scope_global},
      {"set_property", au::property_maximum_frames_per_slice, au::scope_global},
      {"initialize", 0, 0},
  };
  // Stops the test before indexing past the end of seen.
  ASSERT_GE(seen.size(), expected_prefix.size());
  for (size_t i = 0; i < expected_prefix.size(); ++i) EXPECT_EQ(seen[i], expected_prefix[i]) << "step " << i;

  EXPECT_EQ(mixer->input_channels, 12u);
  EXPECT_EQ(mixer->input_layout_tag, au::layout_tag_atmos_7_1_4);
  EXPECT_EQ(mixer->max_frames, 256u);
  // Only the first call of each property is checked, and the values are compared as the raw
  // numbers sent.
  EXPECT_EQ(mixer->calls_named("set_property", au::property_spatialization_algorithm)[0].value_u32, 7u);
  EXPECT_EQ(mixer->calls_named("set_property", au::property_spatial_mixer_source_mode)[0].value_u32, 3u);
  EXPECT_EQ(mixer->calls_named("set_property", au::property_spatial_mixer_output_type)[0].value_u32, 1u);
  EXPECT_EQ(mixer->calls_named("set_property", au::property_audio_channel_layout)[0].size, 32u);

  std::vector<float> pre;
  // One meter value is expected per input channel: 12 entries for 12 channels.
  processor->metal_load_meters(pre, 0, false);
  EXPECT_EQ(pre.size(), 12u);
  EXPECT_TRUE(processor->take_new_meter_data());
}

TEST_F(base_processor_test, switches_are_toggled_after_initialising_and_end_at_the_stored_state) {
  // Head tracking is stored as on before preparing, so preparation has to bring the mixer back to
  // it.
  processor->turn_on_head_tracking(true);
  mixer->clear_calls();
  prepare();
  std::vector<uint32_t> ht;
  for (const auto& c : mixer->calls_named("set_property", au::property_spatial_mixer_enable_head_tracking)) {
    ht.push_back(c.value_u32);
  }
  // Each switch is written four times during one preparation; the last write matches the stored
  // state, 1 for head tracking and 0 for the personalized set.
  EXPECT_EQ(ht, (std::vector<uint32_t>{1, 1, 0, 1}));
  std::vector<uint32_t> hrtf;
  for (const auto& c : mixer->calls_named("set_property", au::property_spatial_mixer_personalized_hrtf_mode)) {
    hrtf.push_back(c.value_u32);
  }
  EXPECT_EQ(hrtf, (std::vector<uint32_t>{0, 1, 0, 0}));
  EXPECT_TRUE(processor->head_tracking_on());
}

TEST_F(base_processor_test, one_input_channel_leaves_the_mixer_unconfigured_and_silent) {
  mixer->clear_calls();
  // With one channel and an unknown layout, the processor marks itself unable to render and never
  // sets a stream format or initializes the mixer.
  prepare(1, 64, au::layout_tag_unknown);
  EXPECT_TRUE(processor->cannot_render());
  EXPECT_TRUE(mixer->calls_named("initialize", 0).empty());
  EXPECT_TRUE(mixer->calls_named("set_property", au::property_stream_format).empty());

  // The outputs are pre-filled with 5 so the test can see that process writes zeros rather than
  // leaving them untouched; zero render calls show the mixer was never pulled.
  std::vector<float> in(64, 1.0f), left(64, 5.0f), right(64, 5.0f);
  const float* channels[] = {in.data()};
  processor->process(channels, left.data(), right.data(), 64);
  EXPECT_EQ(left, std::vector<float>(64, 0.0f));
  EXPECT_EQ(right, std::vector<float>(64, 0.0f));
  EXPECT_EQ(mixer->render_calls.load(), 0u);
}

TEST_F(base_processor_test, profile_change_keeps_the_input_gain) {
  prepare();
  // The gain is set to -6 before the profile change, and reading -6 afterwards shows the change
  // kept it; the movie profile loads preset 2.
  processor->set_input_gain_db(-6.0, flag_apply_to_mixer);
  processor->set_rendering_profile(profile_headphones_movie, flag_apply_to_mixer);
  EXPECT_EQ(mixer->preset, 2u);
  EXPECT_DOUBLE_EQ(processor->read_input_gain_db(), -6.0);

  // Telling only the UI leaves the mixer's gain unchanged, so it still reads -6.
  processor->set_input_gain_db(3.0, flag_tell_ui);  // not for the mixer
  EXPECT_DOUBLE_EQ(processor->read_input_gain_db(), -6.0);
}

TEST_F(base_processor_test, unreadable_gain_reads_minus_1000_and_is_not_restored) {
  prepare();
  // Once reading the gain fails, the read returns -1000, and the next profile change writes no
  // gain at all rather than restoring that value.
  mixer->failures[{"get_parameter", au::parameter_gain_db}] = au::err_invalid_parameter;
  EXPECT_DOUBLE_EQ(processor->read_input_gain_db(), -1000.0);
  mixer->clear_calls();
  processor->set_rendering_profile(profile_headphones_music, flag_apply_to_mixer);
  EXPECT_TRUE(mixer->calls_named("set_parameter", au::parameter_gain_db).empty());
  EXPECT_NE(home.log().find("base_processor_t::read_input_gain_db cannot read gain, err: -10878"), std::string::npos);
}

TEST_F(base_processor_test, availability_polling) {
  prepare();
  mixer->reported_hrtf_mode = au::personalized_hrtf_auto;
  processor->update_hrtf_available_status();
  // A second poll with nothing changed sends no further notice.
  processor->update_hrtf_available_status();
  ASSERT_EQ(hrtf_notices.size(), 1u);
  EXPECT_EQ(hrtf_notices[0], std::make_tuple(true, true, false, true));
  // A poll that finds the automatic mode switches it on, and the processor's mode then reads 1.
  EXPECT_EQ(mixer->reported_hrtf_mode, au::personalized_hrtf_on) << "automatic mode is switched on";
  EXPECT_EQ(processor->hrtf_mode(), 1u);

  // Making head tracking unwritable changes availability, so the next poll sends a second notice
  // whose first flag is now false.
  mixer->head_tracking_writable = false;
  processor->update_hrtf_available_status();
  ASSERT_EQ(hrtf_notices.size(), 2u);
  EXPECT_EQ(hrtf_notices[1], std::make_tuple(false, true, false, true));
}

TEST_F(base_processor_test, stored_switches_from_settings) {
  prepare();
  // Turning both switches off when they are already off is no change and sends no notice.
  processor->update_hrtf_from_settings(false, false);
  EXPECT_TRUE(hrtf_notices.empty());

  processor->update_hrtf_from_settings(true, true);
  ASSERT_EQ(hrtf_notices.size(), 1u);
  EXPECT_EQ(hrtf_notices[0], std::make_tuple(true, true, true, true));
  EXPECT_EQ(mixer->reported_head_tracking, 1u);
  EXPECT_EQ(mixer->reported_hrtf_mode, 1u);
}

// Each recorded choice is applied by the poll as soon as the mixer can take it (the personal
// set installed, a tracker sending), each on its own; a tracker going quiet gives tracking up
// without losing the choice.
TEST_F(base_processor_test, polling_applies_recorded_choices_once_the_mixer_can_take_them) {
  // Both switches are unwritable before preparing, so the choices made next can only be recorded.
  mixer->head_tracking_writable = false;
  mixer->hrtf_writable = false;
  prepare();
  processor->choose_hrtf_switches(true, true);
  processor->poll_availability();
  EXPECT_EQ(mixer->reported_head_tracking, 0u);
  EXPECT_NE(mixer->reported_hrtf_mode, au::personalized_hrtf_on);
  EXPECT_TRUE(processor->head_tracking_on());
  EXPECT_FALSE(processor->head_tracker_present());

  // Once the personalized set becomes writable, the poll applies it on its own, while head
  // tracking stays unapplied.
  mixer->hrtf_writable = true;
  processor->poll_availability();
  EXPECT_EQ(mixer->reported_hrtf_mode, au::personalized_hrtf_on);
  EXPECT_EQ(mixer->reported_head_tracking, 0u);
  ASSERT_FALSE(hrtf_notices.empty());
  EXPECT_EQ(hrtf_notices.back(), std::make_tuple(false, true, true, true));

  mixer->head_tracking_writable = true;
  processor->poll_availability();
  EXPECT_EQ(mixer->reported_head_tracking, 1u);
  EXPECT_TRUE(processor->head_tracking_applied());
  EXPECT_EQ(hrtf_notices.back(), std::make_tuple(true, true, true, true));

  // When the tracker goes quiet, tracking stops being applied, but the recorded choice stays on.
  mixer->head_tracking_writable = false;
  processor->poll_availability();
  EXPECT_FALSE(processor->head_tracking_applied());
  EXPECT_TRUE(processor->head_tracking_on());
  EXPECT_EQ(hrtf_notices.back(), std::make_tuple(false, true, true, true));
}

TEST_F(base_processor_test, head_tracking_not_writable_stores_the_flag_silently) {
  // An unwritable switch keeps the flag without writing to the mixer and without logging a
  // failure.
  mixer->head_tracking_writable = false;
  prepare();
  processor->turn_on_head_tracking(true);
  EXPECT_TRUE(processor->head_tracking_on());
  EXPECT_EQ(mixer->reported_head_tracking, 0u);
  EXPECT_EQ(home.log().find("turn_on_head_tracking - cannot set property"), std::string::npos);

  processor->update_hrtf_from_settings(false, false);  // a change, but not writable: stored only
  EXPECT_FALSE(processor->head_tracking_on());
}

TEST_F(base_processor_test, failing_calls_are_logged_and_preparation_goes_on) {
  // Four steps fail on purpose. The preparation messages log their codes in hex, while
  // turn_on_head_tracking logs in decimal.
  mixer->failures[{"set_property", au::property_stream_format}] = au::err_format_not_supported;
  mixer->failures[{"set_property", au::property_present_preset}] = au::err_invalid_property_value;
  mixer->failures[{"set_property", au::property_spatial_mixer_enable_head_tracking}] = au::err_invalid_scope;
  mixer->failures[{"initialize", 0}] = au::err_failed_initialization;
  prepare();
  processor->turn_on_head_tracking(true);
  const std::string log = home.log();
  for (const char* expected : {
           "plugin_processor_t::prepareToPlay, cannot set output stream format, err: 0xffffd58c",
           "plugin_processor_t::prepareToPlay, cannot set input stream format, err: 0xffffd58c",
           "plugin_processor_t::prepareToPlay, kAudioUnitProperty_PresentPreset cannot load preset 1, err: 0xffffd59d",
           "plugin_processor_t::prepareToPlay, AudioUnitInitialize failed err: 0xffffd585",
           "base_processor_t::turn_on_head_tracking - cannot set property, err: -10866",
       }) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // The frame-limit step comes after every failing step in the order and still reaches the mixer.
  EXPECT_EQ(mixer->max_frames, 512u) << "steps after a failure still run";
}

TEST_F(base_processor_test, the_first_instance_announces_the_logger) {
  EXPECT_NE(home.log().find("Logger created: area: fffffff, lod: dbg"), std::string::npos);
  // The instance counter is a static atomic, so at least this processor is counted.
  EXPECT_GE(base_processor_t::s_plugin_instance.load(), 1);
}

class processor_without_mixer_test : public processor_fixture {
 protected:
  // The mixer is removed before make_processor, so the constructor already finds none.
  void SetUp() override {
    au::testing::uninstall_spatial_mixer();
    make_processor();
  }
};

TEST_F(processor_without_mixer_test, logs_keeps_meters_and_renders_silence) {
  // Without a mixer, every call below still returns: the gain reads -1000 and process writes
  // silence.
  EXPECT_FALSE(processor->has_mixer());
  EXPECT_NE(home.log().find("base_processor_t::base_processor_t, cannot find kAudioUnitSubType_SpatialMixer"),
            std::string::npos);
  prepare(2, 64, au::layout_tag_stereo);
  processor->set_rendering_profile(1, flag_apply_to_mixer);
  processor->turn_on_head_tracking(true);
  processor->update_hrtf_available_status();
  EXPECT_DOUBLE_EQ(processor->read_input_gain_db(), -1000.0);

  std::vector<float> in(64, 1.0f), left(64, 5.0f), right(64, 5.0f);
  const float* channels[] = {in.data(), in.data()};
  processor->process(channels, left.data(), right.data(), 64);
  EXPECT_EQ(left, std::vector<float>(64, 0.0f));
  std::vector<float> post;
  // Meters still hold one entry per input channel: 2 for this stereo preparation.
  processor->metal_load_meters(post, 1, true);
  EXPECT_EQ(post.size(), 2u);
}

}  // namespace
