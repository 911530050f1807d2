// "System output": the render role follows the system's default output as it changes, never
// renders into the Link, and is kept in the settings file as that choice.
#include <gtest/gtest.h>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

class system_output_test : public engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    in = add(device("Bed", {12}, {}));
    speakers = add(device("Speakers", {}, {2}));
    headset = add(device("Headset", {}, {2}));
    surround = add(device("Surround", {}, {6}));
    link = add(device(c_sv_device_name, {}, {16}));
    sim->set_default_devices(hal::c_unknown_object, speakers);
    settle();
    make_engine();
    engine->set_input_device(in);
    engine->set_render_device(c_system_output_device_id);
    engine->start_playback();
    settle();
  }
  bool sound_reaches(hal::object_id_t out) {
    const auto left = run({in, out}, out, 0, 8);
    return std::any_of(left.end() - 512, left.end(), [](float v) { return v != 0.0f; });
  }
  hal::object_id_t in = 0, speakers = 0, headset = 0, surround = 0, link = 0;
};

TEST_F(system_output_test, the_render_role_follows_the_default_output_and_never_the_link) {
  EXPECT_EQ(engine->get_render_device_id(), c_system_output_device_id);
  const auto list = engine->get_audio_devices_list(false);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[1]["device_name"], c_system_output_name) << "first after None";
  EXPECT_TRUE(engine->is_playing());
  EXPECT_TRUE(sound_reaches(speakers));

  // A headset connects and the system makes it the default: the sound moves there, the render
  // stream alone (the input keeps running; the speakers stop).
  const uint64_t input_stops = sim->io_stops(in), speaker_stops = sim->io_stops(speakers);
  sim->set_default_devices(hal::c_unknown_object, headset);
  settle();
  EXPECT_TRUE(engine->is_playing());
  EXPECT_EQ(engine->get_render_device_id(), c_system_output_device_id);
  EXPECT_TRUE(sound_reaches(headset));
  EXPECT_EQ(sim->io_stops(in), input_stops) << "the input side was restarted";
  EXPECT_EQ(sim->io_stops(speakers), speaker_stops + 1);

  // A default with other channels than the render side was built for: everything restarts.
  sim->set_default_devices(hal::c_unknown_object, surround);
  settle();
  EXPECT_TRUE(engine->is_playing());
  EXPECT_TRUE(sound_reaches(surround));
  EXPECT_GT(sim->io_stops(in), input_stops);
  sim->set_default_devices(hal::c_unknown_object, headset);
  settle();
  EXPECT_TRUE(sound_reaches(headset));

  // The Link as the default would feed the engine its own sound: nothing is rendered until
  // the default is a real output again.
  sim->set_default_devices(hal::c_unknown_object, link);
  settle();
  EXPECT_FALSE(engine->is_playing());
  sim->set_default_devices(hal::c_unknown_object, speakers);
  settle();
  EXPECT_TRUE(engine->is_playing());
  EXPECT_TRUE(sound_reaches(speakers));

  // Choosing a device by name stops following.
  engine->set_render_device(headset);
  sim->set_default_devices(hal::c_unknown_object, speakers);
  settle();
  EXPECT_EQ(engine->get_render_device_id(), headset);
}

TEST_F(system_output_test, the_choice_is_kept_in_the_settings_file_not_a_device) {
  engine.reset();
  queue.run_pending();
  sim->set_default_devices(hal::c_unknown_object, headset);
  settle();
  make_engine();
  EXPECT_EQ(engine->get_render_device_id(), c_system_output_device_id);
  EXPECT_TRUE(engine->is_playing());
  EXPECT_TRUE(sound_reaches(headset));
}

}  // namespace
}  // namespace standalone_test
