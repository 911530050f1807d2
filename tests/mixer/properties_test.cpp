// The mixer's answers to the component layer: every operation the render core performs, and
// the platform's status codes for wrong sizes, scopes, elements and values.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "component/channel_layout.h"
#include "mixer/render_helpers.h"
#include "mixer/spatial_mixer.h"

namespace {

using namespace au;
using namespace mixer_test;

// Each test gets a fresh processor prepared at 44.1 kHz with 256-frame slices and 12 input
// channels in the 7.1.4 layout, and then drives its mixer directly through the component-layer
// calls.
class properties_test : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any processor exists, so every mixer made here reads the
  // test configuration (tracker ports 0) rather than the user's.
  static void SetUpTestSuite() { use_config(); }
  // After prepare the unit is initialized. Cases below rely on that: changing max frames gives
  // err_initialized, and formats are only changed after unit_uninitialize.
  void SetUp() override {
    proc_ = std::make_unique<test_processor_t>();
    proc_->prepare(44100, 256, 12, layout_tag_atmos_7_1_4, 0);
    // Taken from proc_ after prepare, so it addresses the prepared mixer and is only used while
    // proc_ lives.
    unit_ = proc_->mixer();
  }
  std::unique_ptr<test_processor_t> proc_;
  unit_handle_t unit_ = nullptr;
};

// Reads back what prepare and the render core set: the 256 given to prepare comes back as max
// frames, and the 7.1.4 tag comes back as the input layout.
TEST_F(properties_test, the_render_core_configures_the_mixer_without_errors) {
  ASSERT_NE(unit_, nullptr);
  uint32_t value = 0, size = sizeof value;
  EXPECT_EQ(unit_get_property(unit_, property_maximum_frames_per_slice, scope_global, 0, &value, &size), no_err);
  EXPECT_EQ(value, 256u);
  channel_layout_t layout{};
  // The buffer is sized for a layout with no channel descriptions, since the tag alone identifies
  // 7.1.4.
  size = channel_layout_size(0);
  EXPECT_EQ(unit_get_property(unit_, property_audio_channel_layout, scope_input, 0, &layout, &size), no_err);
  EXPECT_EQ(layout.tag, layout_tag_atmos_7_1_4);
  preset_t preset{};
  size = sizeof preset;
  EXPECT_EQ(unit_get_property(unit_, property_present_preset, scope_global, 0, &preset, &size), no_err);
  EXPECT_EQ(preset.number, 0);
  EXPECT_STREQ(preset.name, "Speakers Music");
  EXPECT_EQ(proc_->get_u32(property_spatial_mixer_output_type, scope_global), output_type_headphones);
  EXPECT_EQ(proc_->get_u32(property_spatial_mixer_source_mode, scope_input), source_mode_ambience_bed);
  EXPECT_EQ(proc_->get_u32(property_spatialization_algorithm, scope_input), spatialization_use_output_type);
}

// One set_property attempt: the address (id, scope, element), a 32-bit value, the byte count
// claimed for it, and the status expected.
struct set_case_t {
  const char* what;
  uint32_t id;
  uint32_t scope;
  uint32_t element;
  uint32_t value;
  uint32_t size;
  status_t expected;
};

// All cases run in order on the same initialized unit. Worked values: output type 1 is accepted
// but 9 is not, source mode 4 is refused, algorithm 7 passes but 8 does not, and element count
// accepts only 1. Max frames 512 is refused as 2 bytes and, even at 4 bytes, because the unit is
// initialized.
TEST_F(properties_test, set_property_validates_address_size_and_value) {
  const set_case_t cases[] = {
      {"unknown property", 9999, scope_global, 0, 1, 4, err_invalid_property},
      {"element 1", property_spatial_mixer_output_type, scope_global, 1, 1, 4, err_invalid_element},
      {"output type on input scope", property_spatial_mixer_output_type, scope_input, 0, 1, 4, err_invalid_scope},
      {"source mode on global scope", property_spatial_mixer_source_mode, scope_global, 0, 3, 4, err_invalid_scope},
      {"scope 7", property_spatial_mixer_source_mode, 7, 0, 3, 4, err_invalid_scope},
      {"max frames, 2 bytes", property_maximum_frames_per_slice, scope_global, 0, 512, 2, err_invalid_property_value},
      {"max frames 0", property_maximum_frames_per_slice, scope_global, 0, 0, 4, err_invalid_property_value},
      {"max frames while initialized", property_maximum_frames_per_slice, scope_global, 0, 512, 4, err_initialized},
      {"output type 9", property_spatial_mixer_output_type, scope_global, 0, 9, 4, err_invalid_property_value},
      {"output type headphones", property_spatial_mixer_output_type, scope_global, 0, 1, 4, no_err},
      {"source mode 4", property_spatial_mixer_source_mode, scope_input, 0, 4, 4, err_invalid_property_value},
      {"algorithm 8", property_spatialization_algorithm, scope_input, 0, 8, 4, err_invalid_property_value},
      {"algorithm 7", property_spatialization_algorithm, scope_input, 0, 7, 4, no_err},
      {"element count 2", property_element_count, scope_input, 0, 2, 4, err_invalid_property_value},
      {"element count 1", property_element_count, scope_input, 0, 1, 4, no_err},
      {"head tracking without tracker", property_spatial_mixer_enable_head_tracking, scope_global, 0, 1, 4,
       err_property_not_writable},
      {"personalized HRTF without file", property_spatial_mixer_personalized_hrtf_mode, scope_global, 0, 1, 4,
       err_property_not_writable},
      {"render callback, short", property_set_render_callback, scope_input, 0, 0, 4, err_invalid_property_value},
      {"render callback on output", property_set_render_callback, scope_output, 0, 0, 16, err_invalid_scope},
  };
  // The value sits at the start of a zeroed 64-byte buffer, so cases claiming 16 bytes (the render
  // callback) read zeros past the four copied bytes.
  for (const auto& c : cases) {
    uint8_t data[64] = {};
    std::memcpy(data, &c.value, sizeof c.value);
    EXPECT_EQ(unit_set_property(unit_, c.id, c.scope, c.element, data, c.size), c.expected) << c.what;
  }
}

// Preset numbers 3 and -1 fall outside the accepted 0..2, and 4 bytes is shorter than preset_t.
// All three of 0, 1 and 2 are accepted.
TEST_F(properties_test, presets_formats_and_layouts_are_checked) {
  preset_t preset{3, nullptr};
  EXPECT_EQ(unit_set_property(unit_, property_present_preset, scope_global, 0, &preset, sizeof preset),
            err_invalid_property_value);
  preset.number = -1;
  EXPECT_EQ(unit_set_property(unit_, property_present_preset, scope_global, 0, &preset, sizeof preset),
            err_invalid_property_value);
  EXPECT_EQ(unit_set_property(unit_, property_present_preset, scope_global, 0, &preset, 4), err_invalid_property_value);
  for (int32_t n = 0; n < 3; ++n) {
    preset.number = n;
    EXPECT_EQ(unit_set_property(unit_, property_present_preset, scope_global, 0, &preset, sizeof preset), no_err);
  }

  // Formats and layouts are set on an uninitialized unit; unit_initialize at the end checks them
  // together.
  ASSERT_EQ(unit_uninitialize(unit_), no_err);
  stream_description_t format = float_non_interleaved(48000, 3);
  EXPECT_EQ(unit_set_property(unit_, property_stream_format, scope_output, 0, &format, sizeof format),
            err_format_not_supported);  // the output is stereo
  // The same three-channel format at 16 bits is refused on input too, so the bit depth is checked
  // there.
  format.bits_per_channel = 16;
  EXPECT_EQ(unit_set_property(unit_, property_stream_format, scope_input, 0, &format, sizeof format),
            err_format_not_supported);
  format = float_non_interleaved(44100, 6);
  // Twelve bytes is shorter than a stream description, so the value is refused. The same 6-channel
  // format is then refused on global scope and accepted on input.
  EXPECT_EQ(unit_set_property(unit_, property_stream_format, scope_input, 0, &format, 12), err_invalid_property_value);
  EXPECT_EQ(unit_set_property(unit_, property_stream_format, scope_global, 0, &format, sizeof format), err_invalid_scope);
  EXPECT_EQ(unit_set_property(unit_, property_stream_format, scope_input, 0, &format, sizeof format), no_err);
  channel_layout_t layout{};
  layout.tag = layout_tag_mpeg_5_1_a;
  // Eight bytes is too short for a layout, while the size of a layout with no descriptions is
  // accepted.
  EXPECT_EQ(unit_set_property(unit_, property_audio_channel_layout, scope_input, 0, &layout, 8),
            err_invalid_property_value);
  layout.number_descriptions = 6;  // says six descriptions follow, but only room for one
  EXPECT_EQ(unit_set_property(unit_, property_audio_channel_layout, scope_input, 0, &layout, channel_layout_size(0)),
            err_invalid_property_value);
  layout.number_descriptions = 0;
  EXPECT_EQ(unit_set_property(unit_, property_audio_channel_layout, scope_input, 0, &layout, channel_layout_size(0)),
            no_err);
  layout.tag = layout_tag_mpeg_5_1_a;
  // A 5.1 layout on the output is refused as an unsupported format rather than as a bad value.
  EXPECT_EQ(unit_set_property(unit_, property_audio_channel_layout, scope_output, 0, &layout, channel_layout_size(0)),
            err_format_not_supported);
  // Input and output rates must agree.
  stream_description_t out = float_non_interleaved(48000, 2);
  EXPECT_EQ(unit_set_property(unit_, property_stream_format, scope_output, 0, &out, sizeof out), no_err);
  EXPECT_EQ(unit_initialize(unit_), err_format_not_supported);
  out = float_non_interleaved(44100, 2);
  EXPECT_EQ(unit_set_property(unit_, property_stream_format, scope_output, 0, &out, sizeof out), no_err);
  // Matching rates let initialize succeed, which leaves the unit initialized again.
  EXPECT_EQ(unit_initialize(unit_), no_err);
}

// A 2-byte read of a 32-bit property is refused, and the render callback cannot be read at all.
// Head tracking reports itself unwritable here, and the unknown id 4242 is an invalid property.
TEST_F(properties_test, reads_and_parameters_are_checked) {
  uint32_t value = 0, size = 2;
  EXPECT_EQ(unit_get_property(unit_, property_spatial_mixer_output_type, scope_global, 0, &value, &size),
            err_invalid_property_value);
  size = 4;
  EXPECT_EQ(unit_get_property(unit_, property_set_render_callback, scope_input, 0, &value, &size), err_invalid_property);
  bool writable = true;
  EXPECT_EQ(unit_get_property_info(unit_, property_spatial_mixer_enable_head_tracking, scope_global, 0, &size, &writable),
            no_err);
  EXPECT_FALSE(writable);
  EXPECT_EQ(unit_get_property_info(unit_, 4242, scope_global, 0, &size, &writable), err_invalid_property);

  float gain = 0;
  // Parameter 4 is unknown, and gain lives only on input scope, element 0. A gain of -200 dB is
  // accepted but reads back as -120.
  EXPECT_EQ(unit_set_parameter(unit_, 4, scope_input, 0, 0.0f, 0), err_invalid_parameter);
  EXPECT_EQ(unit_set_parameter(unit_, parameter_gain_db, scope_global, 0, 0.0f, 0), err_invalid_scope);
  EXPECT_EQ(unit_set_parameter(unit_, parameter_gain_db, scope_input, 1, 0.0f, 0), err_invalid_element);
  EXPECT_EQ(unit_get_parameter(unit_, parameter_gain_db, scope_output, 0, &gain), err_invalid_scope);
  EXPECT_EQ(unit_set_parameter(unit_, parameter_gain_db, scope_input, 0, -200.0f, 0), no_err);
  EXPECT_EQ(unit_get_parameter(unit_, parameter_gain_db, scope_input, 0, &gain), no_err);
  EXPECT_EQ(gain, -120.0f);
}

TEST_F(properties_test, render_without_callback_or_initialisation_fails_cleanly) {
  std::vector<float> left(64), right(64);
  buffer_list_t list;
  list.number_buffers = 2;
  // Each buffer is one channel of 64 floats, 64 × 4 = 256 bytes.
  list.buffers[0] = {1, 64 * 4, left.data()};
  list.buffers[1] = {1, 64 * 4, right.data()};
  timestamp_t ts;
  uint32_t flags = 0;
  // One buffer for a stereo output gives err_param. With both buffers restored, rendering an
  // uninitialized unit gives err_uninitialized instead.
  list.number_buffers = 1;
  EXPECT_EQ(unit_render(unit_, &flags, &ts, 0, 64, &list), err_param);
  list.number_buffers = 2;
  ASSERT_EQ(unit_uninitialize(unit_), no_err);
  EXPECT_EQ(unit_render(unit_, &flags, &ts, 0, 64, &list), err_uninitialized);
}

// The personal HRTF file decides whether 3113 is offered; the render core's 2 → 1 path works.
TEST(personalized_hrtf, offered_while_the_personal_file_exists) {
  // There is no fixture here, so the test sets the configuration itself and removes personal.sofa
  // to start with the file absent.
  use_config();
  const std::string personal = config_dir() + "/personal.sofa";
  std::filesystem::remove(personal);
  {
    test_processor_t proc;
    proc.prepare(44100, 256, 6, layout_tag_mpeg_5_1_a, 0);
    EXPECT_FALSE(proc.is_hrtf_prop_writable());
    EXPECT_EQ(proc.get_u32(property_spatial_mixer_personalized_hrtf_mode, scope_global), 0u);
  }
  // copy_file without overwrite fails if the target exists; the removal above keeps this step
  // valid.
  std::filesystem::copy_file("/usr/share/libmysofa/default.sofa", personal);
  {
    test_processor_t proc;
    proc.prepare(44100, 256, 6, layout_tag_mpeg_5_1_a, 0);
    EXPECT_TRUE(proc.is_hrtf_prop_writable());
    // The render core re-asserted its stored mode (off) while preparing; a fresh mixer reports 2.
    EXPECT_EQ(proc.get_u32(property_spatial_mixer_personalized_hrtf_mode, scope_global), 0u);
  }
  {
    // This processor is never prepared: a fresh mixer reports personalized_hrtf_auto. After
    // update_hrtf_available_status the hook is told the HRTF is on, and the mode reads 1.
    test_processor_t proc;
    EXPECT_EQ(proc.get_u32(property_spatial_mixer_personalized_hrtf_mode, scope_global), personalized_hrtf_auto);
    bool notified_on = false;
    // Only the fourth flag, hrtf_on, is recorded; the others are ignored.
    proc.hooks.hrtf_available = [&](bool, bool, bool, bool hrtf_on) { notified_on = hrtf_on; };
    proc.update_hrtf_available_status();
    EXPECT_TRUE(notified_on);
    EXPECT_EQ(proc.get_u32(property_spatial_mixer_personalized_hrtf_mode, scope_global), 1u);
  }
  // Removed so later tests in this process see no personal set.
  std::filesystem::remove(personal);
}

// A malformed personal file: offered (it exists), but rendering falls back to the default set.
TEST(personalized_hrtf, a_malformed_file_falls_back_to_the_default_set) {
  use_config();
  const std::string personal = config_dir() + "/personal.sofa";
  // The file exists, so personalized HRTF is offered and can be turned on (mode 1), even though it
  // cannot be loaded.
  std::ofstream(personal) << "this is not an HDF5 file";
  test_processor_t proc;
  proc.prepare(44100, 256, 2, layout_tag_stereo, 0);
  proc.turn_on_personalized_hrtf(true);
  EXPECT_EQ(proc.read_hrtf(), 1u);
  planar_t in = silence(2, 1024);
  // A unit impulse at frame 0 on the left input, rendered in 256-frame slices. Finite, non-silent
  // output shows the default set took over.
  in[0][0] = 1.0f;
  const stereo_t out = render(proc, in, {256});
  EXPECT_GT(rms(out.left), 1e-3);
  EXPECT_TRUE(std::isfinite(rms(out.left)) && std::isfinite(rms(out.right)));
  std::filesystem::remove(personal);
}

}  // namespace
