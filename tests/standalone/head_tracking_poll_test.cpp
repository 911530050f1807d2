// The engine's own availability poll: head tracking chosen in the settings file before any
// tracker sends is applied once an OSC /ypr sender appears (the real mixer, its receiver on a
// private port), and given up, with the page told, when the sender goes quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <utility>

#include "mixer/head_tracker.h"
#include "mixer/mixer_test_support.h"
#include "mixer/spatial_mixer.h"
#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

constexpr int c_centre_slot = 2;  // L R C … in the 7.1.4 bed

class head_tracking_poll_test : public engine_test {
 protected:
  head_tracking_poll_test() { use_fake_mixer_ = false; }
  void SetUp() override {
    engine_test::SetUp();
    mixer_test::use_config();
    spatial_mixer_register({.head_tracking = true});
  }

  /// Runs the main loop until `condition` holds or `limit` has passed; whether it held.
  template <typename F>
  bool run_until(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      settle();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    settle();
    return condition();
  }

  /// Level of the right ear over the left, in dB, over the last half of `cycles` render cycles.
  double ild_db(hal::object_id_t in, hal::object_id_t out, int cycles) {
    std::vector<float> left, right;
    for (int i = 0; i < cycles; ++i) {
      sim->step(in, 1);
      sim->step(out, 1);
      const auto l = output_channel(out, 0), r = output_channel(out, 1);
      left.insert(left.end(), l.begin(), l.end());
      right.insert(right.end(), r.begin(), r.end());
    }
    const double l = mixer_test::rms(left, left.size() / 2), r = mixer_test::rms(right, right.size() / 2);
    EXPECT_GT(std::max(l, r), 1e-4) << "the centre source must reach the ears";
    return 20.0 * std::log10(r / l);
  }

  /// The engine (built now, reading the settings file) playing a 12-channel bed to stereo
  /// phones; the two devices.
  std::pair<hal::object_id_t, hal::object_id_t> play_bed_to_phones() {
    const auto in = add(device("Bed", {12}, {}));
    const auto out = add(device("Phones", {}, {2}));
    make_engine();
    engine->set_input_device(in);
    engine->set_render_device(out);
    engine->start_playback();
    return {in, out};
  }

  // "hrtf" lines the engine told the page since the last call.
  std::vector<std::string> hrtf_lines() {
    std::vector<std::string> out;
    for (auto& line : gui.take()) {
      if (line.rfind("hrtf ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(head_tracking_poll_test, a_stored_choice_follows_a_tracker_that_starts_after_the_engine_and_stops) {
  auto tracker = mixer::head_tracker_t::shared();
  ASSERT_GT(tracker->osc_port(), 0);
  ASSERT_TRUE(run_until([&] { return !tracker->connected(); }, std::chrono::seconds(5)));
  std::ofstream(home_->dir().file("settings.json")) << R"({"ht_on": true, "hrtf_on": false})";
  const auto [in, out] = play_bed_to_phones();
  ASSERT_TRUE(engine->is_playing());
  bit_array_t solos(standalone_processor_t::c_mixer_inputs), mutes(standalone_processor_t::c_mixer_inputs);
  solos[c_centre_slot] = true;
  engine->set_solo_mute(solos, mutes);

  // No tracker: the choice is kept, nothing follows a head, the centre stays centred.
  EXPECT_FALSE(run_until([&] { return engine->read_head_tracking(); }, std::chrono::milliseconds(1500)));
  EXPECT_TRUE(engine->head_tracking_on());
  EXPECT_FALSE(engine->head_tracker_present());
  EXPECT_FALSE(engine->head_tracking_applied());
  EXPECT_LT(std::abs(ild_db(in, out, 32)), 1.0);
  gui.take();

  // A tracker starts sending a head turned by 60°: the next polls apply the choice.
  mixer_test::ypr_sender_t sender(tracker->osc_port(), 60.0f);
  ASSERT_TRUE(run_until([&] { return engine->head_tracking_applied(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(engine->head_tracker_present());
  EXPECT_TRUE(engine->head_tracking_on());
  const auto told = hrtf_lines();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "hrtf 1010");  // tracker present, tracking on
  // The sim bed is mostly low (the channel number plus a 48 Hz ramp), where the head shadows
  // little: a few dB here; the PipeWire test plays noise and sees the full difference.
  EXPECT_GT(std::abs(ild_db(in, out, 48)), 3.0);

  // The tracker goes quiet: tracking is given up and the page told; the choice stays.
  sender.stop();
  ASSERT_TRUE(run_until([&] { return !engine->head_tracker_present(); }, std::chrono::seconds(6)));
  EXPECT_FALSE(engine->head_tracking_applied());
  EXPECT_TRUE(engine->head_tracking_on());
  const auto gone = hrtf_lines();
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back().substr(0, 6), "hrtf 0");
  ASSERT_TRUE(engine->save_settings_to_file());
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(home_->dir().file("settings.json")))["ht_on"], true);
}

// Without a recorded choice a tracker only makes head tracking available; the engine never
// switches it on by itself.
TEST_F(head_tracking_poll_test, a_tracker_alone_switches_nothing_on) {
  auto tracker = mixer::head_tracker_t::shared();
  ASSERT_TRUE(run_until([&] { return !tracker->connected(); }, std::chrono::seconds(5)));
  play_bed_to_phones();
  mixer_test::ypr_sender_t sender(tracker->osc_port(), 60.0f);
  ASSERT_TRUE(run_until([&] { return engine->head_tracker_present(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(engine->head_tracking_applied());
  EXPECT_FALSE(engine->head_tracking_on());
}

}  // namespace
}  // namespace standalone_test
