// The settings file: defaults, round trip, finding devices again, bounds, damaged files and
// the atomic write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

// Reads the whole file as raw bytes, so written files compare byte for byte.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class settings_test : public engine_test {
 protected:
  // The settings file lives in the test's own home directory.
  std::string path() const { return home_->dir().file("settings.json"); }
  // The temporary stream is flushed and closed at the end of the statement, before the engine is
  // made.
  void write(const std::string& text) { std::ofstream(path(), std::ios::binary) << text; }
  /// Destroys the engine (which saves) and builds a new one that reads the file.
  void restart() {
    // Destroying the engine saves the settings. The queued work is run and the UI lines dropped
    // before the new engine reads the file.
    engine.reset();
    queue.run_pending();
    gui.take();
    make_engine();
  }
};

TEST_F(settings_test, first_run_has_the_defaults_and_no_devices) {
  add(device("In", {12}, {}));
  add(device("Out", {}, {2}));
  make_engine();
  EXPECT_EQ(engine->aux_name(0), "Aux input 1");
  EXPECT_EQ(engine->aux_name(1), "Aux Input 2");
  EXPECT_EQ(engine->buffer_size(), 512);
  EXPECT_EQ(engine->sample_rate(), 48000);
  EXPECT_EQ(engine->rendering_profile(), 2);
  EXPECT_EQ(engine->get_input_device_id(), 0u);
  EXPECT_EQ(engine->get_render_device_id(), 0u);
  EXPECT_TRUE(engine->settings_error().empty());
  // The default path is the config directory's parent joined with the file name.
  EXPECT_EQ(standalone_processor_t::default_settings_path(),
            home_->config_dir().substr(0, home_->config_dir().rfind('/')) +
                "/com.kelvadorine.tavlin.standalone.json");
}

TEST_F(settings_test, every_value_written_is_read_back_unchanged) {
  const auto in = add(device("In", {16}, {}));
  const auto out = add(device("Out", {}, {4}));
  const auto copy = add(device("Copy", {}, {6}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->set_copy_input_device(copy);
  engine->set_buffer_size(256);
  engine->set_input_gain_db(-3.5, flag_store_in_front_end);
  engine->set_aux_gain_db(0, 1.25, flag_store_in_front_end);
  engine->set_aux_gain_db(1, -7.75, flag_store_in_front_end);
  engine->set_aux_name(0, "Turntable");
  engine->set_aux_name(1, "Mic \"2\" ü");
  engine->set_rendering_profile(1, flag_store_in_front_end);
  engine->switch_pass_through_mute();
  engine->switch_input_mute(1);
  engine->set_channel_mapping(0, 5, device_type_input);
  engine->set_channel_mapping(1, 3, device_type_render);
  engine->set_channel_mapping(11, 2, device_type_copy_input);
  bit_array_t solos(12), mutes(12);
  solos[4] = true;
  mutes[9] = true;
  engine->set_solo_mute(solos, mutes);
  engine->activate_keycommand_assign(2);
  // Slot 2 is put in assign mode, so this key and these modifiers are stored there; -1 then leaves
  // assign mode.
  engine->assign_or_execute_keycommand(46, c_modifier_command | c_modifier_shift);
  engine->activate_keycommand_assign(-1);
  ASSERT_TRUE(engine->save_settings_to_file());
  const std::string text = slurp(path());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "written without indentation";
  // The mappings are kept as the engine holds them and compared after the restart.
  const auto saved_input = engine->input_mapping();
  const auto saved_render = engine->render_mapping();
  const auto saved_copy = engine->copy_mapping();

  restart();
  EXPECT_EQ(engine->get_input_device_id(), in);
  EXPECT_EQ(engine->get_render_device_id(), out);
  EXPECT_EQ(engine->get_copy_input_device_id(), copy);
  EXPECT_EQ(engine->buffer_size(), 256);
  EXPECT_EQ(engine->main_input_gain(), -3.5);
  EXPECT_EQ(engine->read_aux_gain_db(0), 1.25);
  EXPECT_EQ(engine->read_aux_gain_db(1), -7.75);
  EXPECT_EQ(engine->aux_name(0), "Turntable");
  EXPECT_EQ(engine->aux_name(1), "Mic \"2\" ü");
  EXPECT_EQ(engine->rendering_profile(), 1);
  EXPECT_TRUE(engine->pass_through_mute());
  EXPECT_TRUE(engine->input_mute(1));
  EXPECT_FALSE(engine->input_mute(2));
  EXPECT_EQ(engine->input_mapping(), saved_input);
  EXPECT_EQ(engine->render_mapping(), saved_render);
  EXPECT_EQ(engine->copy_mapping(), saved_copy);
  EXPECT_EQ(engine->solo_mute(), std::make_pair(solos, mutes));
  EXPECT_EQ(engine->key_command(2), (key_command_t{46, c_modifier_command | c_modifier_shift}));
  // Slots that were never assigned stay empty.
  EXPECT_EQ(engine->key_command(0), key_command_t{});
  EXPECT_TRUE(engine->is_playing());
  // The save made while the engine was destroyed must give exactly the bytes of the explicit save.
  EXPECT_EQ(slurp(path()), text) << "the destructor's save wrote the same state";
}

// stored is the JSON object for one device; found says whether the engine should pick that device
// up from it.
struct lookup_case_t {
  const char* name;
  const char* stored;  // the device object's JSON
  bool input;          // stored as input device (else render)
  bool found;
};

class device_lookup_test : public settings_test, public ::testing::WithParamInterface<lookup_case_t> {};

TEST_P(device_lookup_test, devices_are_found_by_uid_then_name) {
  const lookup_case_t& c = GetParam();
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  const auto link = add(device(c_sv_device_name, {}, {16}));
  // E.g. "input_by_uid" writes
  // {"sample_rate":48000,"input_device":{"device_uid":"uid-In","device_name":"Renamed"}}.
  write(std::string(R"({"sample_rate":48000,")") + (c.input ? "input_device" : "render_device") + "\":" + c.stored + "}");
  make_engine();
  const uint32_t got = c.input ? engine->get_input_device_id() : engine->get_render_device_id();
  const std::string name = c.name;
  // Not found means 0. A case whose name contains "link" expects the link device; any other
  // expects In or Out by role.
  const uint32_t want = !c.found ? 0 : name.find("link") != std::string::npos ? link : c.input ? in : out;
  EXPECT_EQ(got, want);
}

// The uid wins over the name ("Renamed" still finds In). The name is used when the uid is unknown
// or its key is missing. An output device is never taken as an input, and the link device is found
// only by uid.
INSTANTIATE_TEST_SUITE_P(
    cases, device_lookup_test,
    ::testing::Values(
        lookup_case_t{"input_by_uid", R"({"device_uid":"uid-In","device_name":"Renamed"})", true, true},
        lookup_case_t{"input_by_name", R"({"device_uid":"old-uid","device_name":"In"})", true, true},
        lookup_case_t{"render_by_uid", R"({"device_uid":"uid-Out","device_name":"x"})", false, true},
        lookup_case_t{"render_by_name", R"({"device_uid":"gone","device_name":"Out"})", false, true},
        lookup_case_t{"render_missing_uid_key", R"({"device_name":"Out"})", false, true},
        lookup_case_t{"render_unknown", R"({"device_uid":"gone","device_name":"Gone"})", false, false},
        lookup_case_t{"input_not_among_outputs", R"({"device_uid":"uid-Out","device_name":"Out"})", true, false},
        lookup_case_t{"link_by_uid", R"({"device_uid":"uid-Sonovane Link","device_name":"Sonovane Link"})", true, true},
        lookup_case_t{"link_never_by_name", R"({"device_uid":"old","device_name":"Sonovane Link"})", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(settings_test, a_stored_mapping_beyond_the_devices_channels_becomes_none) {
  const auto in = add(device("In", {4}, {}));
  add(device("Out", {}, {2}));
  write(R"({"input_device":{"device_uid":"uid-In","device_name":"In","channel_mapping":[7,1,2,3,0,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]},)"
        R"("render_device":{"device_uid":"uid-Out","device_name":"Out","channel_mapping":[1,5]}})");
  make_engine();
  ASSERT_EQ(engine->get_input_device_id(), in);
  // Channel 7 does not exist on a 4-channel device, so slot 0 gets no channel while slot 4 keeps
  // channel 0.
  EXPECT_EQ(engine->input_mapping()[0], -1);
  EXPECT_EQ(engine->input_mapping()[4], 0);
  // Render channel 5 does not exist on Out's two channels either, so the right ear gets none.
  EXPECT_EQ(engine->render_mapping(), (std::array<int16_t, 2>{1, -1}));
  EXPECT_EQ(gui.count("mapping 0 -1,1,2,3,0"), 1u) << "the loaded mapping reaches the UI";
}

TEST_F(settings_test, wrong_json_types_count_as_missing) {
  // Each value of the wrong type is skipped and its default used, while the well-typed
  // aux_input_gain_1 still loads. None of this counts as a damaged file.
  write(R"({"buffer_size":"1024","sample_rate":true,"aux_name_1":5,"main_input_gain":"-3",)"
        R"("aux_input_gain_1":-2.5,"rendering_profile":1.5,"mute_pass_through":1,"input_mutes":[true,"x"],)"
        R"("keycommands":{"keys":[12,"a",3],"modifiers":[-1,0,256]},"render_device":[1,2]})");
  make_engine();
  EXPECT_TRUE(engine->settings_error().empty());
  EXPECT_EQ(engine->buffer_size(), 512);
  EXPECT_EQ(engine->sample_rate(), 48000);
  EXPECT_EQ(engine->aux_name(0), "Aux input 1");
  EXPECT_EQ(engine->main_input_gain(), 0);
  EXPECT_EQ(engine->read_aux_gain_db(0), -2.5);
  EXPECT_EQ(engine->rendering_profile(), 2);
  EXPECT_FALSE(engine->pass_through_mute());
  // Only the boolean true is taken from [true, "x"]; the string leaves mute 1 unset.
  EXPECT_TRUE(engine->input_mute(0));
  EXPECT_FALSE(engine->input_mute(1));
  // Slot 0 keeps key 12 but is expected with modifier 0, not the stored -1. The string "a" leaves
  // slot 1 empty, and slot 2 keeps both 3 and 256.
  EXPECT_EQ(engine->key_command(0), (key_command_t{12, 0}));
  EXPECT_EQ(engine->key_command(1), key_command_t{});
  EXPECT_EQ(engine->key_command(2), (key_command_t{3, 256}));
  EXPECT_EQ(engine->get_render_device_id(), 0u);
}

// A file that does not parse is kept as ".bad" before any save can overwrite it.
class damaged_file_test : public settings_test, public ::testing::WithParamInterface<std::string> {};

TEST_P(damaged_file_test, is_kept_aside_and_the_defaults_apply) {
  const std::string damaged = GetParam();
  write(damaged);
  make_engine();
  EXPECT_FALSE(engine->settings_error().empty());
  // The error text names the file that failed to load.
  EXPECT_NE(engine->settings_error().find(path()), std::string::npos);
  EXPECT_EQ(engine->buffer_size(), 512);
  // The damaged text is kept aside byte for byte before anything is saved.
  EXPECT_EQ(slurp(path() + ".bad"), damaged);
  ASSERT_TRUE(engine->save_settings_to_file());
  EXPECT_TRUE(nlohmann::json::parse(slurp(path())).is_object());
  // A later save writes a new object to the main file and leaves the ".bad" copy alone.
  EXPECT_EQ(slurp(path() + ".bad"), damaged);
}

// A truncated object, text that is not JSON, a JSON array instead of an object, and an empty file.
INSTANTIATE_TEST_SUITE_P(files, damaged_file_test,
                         ::testing::Values(std::string("{\"buffer_size\":256,\"aux_name_1\":\"Tur"),  // truncated
                                           std::string("not json at all"), std::string("[1,2,3]"),
                                           std::string("")));

TEST_F(settings_test, a_failed_save_leaves_the_previous_file_and_no_temporary) {
  make_engine();
  engine->set_aux_name(0, "First");
  ASSERT_TRUE(engine->save_settings_to_file());
  const std::string before = slurp(path());
  // A folder in the file's place: writing the temporary works, the rename cannot replace it.
  const std::string blocked = home_->dir().file("blocked.json");
  std::filesystem::create_directory(blocked);
  engine->set_settings_path(blocked);
  EXPECT_FALSE(engine->save_settings_to_file());
  // Even a failed save leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
  engine->set_settings_path(path());
  EXPECT_EQ(slurp(path()), before);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(settings_test, cancelling_the_settings_view_restores_buffer_size_and_render_device) {
  const auto in = add(device("In", {12}, {}));
  const auto out = add(device("Out", {}, {2}));
  const auto other = add(device("Other", {}, {2}));
  make_engine();
  engine->set_input_device(in);
  engine->set_render_device(out);
  engine->start_playback();
  // The snapshot is taken while In plays into Out at 512 frames.
  engine->store_current_settings();
  engine->set_buffer_size(1024);
  engine->stop_playback();
  engine->set_render_device(other);
  engine->start_playback();
  settle();
  // Loading the snapshot restores the buffer size and the render device, and playback goes on with
  // them.
  engine->load_values_from_stored_settings();
  settle();
  EXPECT_EQ(engine->buffer_size(), 512);
  EXPECT_EQ(engine->get_render_device_id(), out);
  EXPECT_TRUE(engine->is_playing());
}

}  // namespace
}  // namespace standalone_test
