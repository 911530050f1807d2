// A simulated desktop day on the stepping sim layer: thousands of random events (devices
// unplugged and plugged again, rates forced from outside and refused, buffer sizes, Link
// daemon restarts, settings saved and read back, the user choosing devices and cancelling
// the settings view), each followed by the invariants a user relies on:
// - every role is empty, ready, waiting for its device's rate, or refused and shown in red;
// - the engine plays exactly when its input and an output role are ready;
// - while it plays, the headphones get unbroken sound (the fake mixer's sum of the input
//   ramp, no gap, repeat or silence) and the IO callbacks allocate nothing;
// - at the end no descriptor or thread is left over.
// The seed is fixed, so a failure names the event that broke an invariant and replays.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

size_t count_entries(const char* folder) {
  size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

/// The open descriptors, as "number=target" words, leaving out the process-wide log file
/// (opened by the first line logged, kept for the process).
std::string open_descriptors(const std::string& log_path) {
  std::string out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) {
      char target[512] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || target == log_path) continue;
      if (std::string(target).rfind("/proc/", 0) == 0) continue;  // this listing's own
      out += std::string(e->d_name) + "=" + target + " ";
    }
    ::closedir(dir);
  }
  return out;
}

// Left = 66 + 12 × (t mod 1000) / 1000 for an unbroken stretch of the sim's input ramp.
bool is_unbroken_render(const float* left, size_t frames) {
  const double first = (left[0] - 66.0) / 12.0 * 1000.0;
  if (frames == 0 || first < -0.5 || first > 999.5) return false;
  const int64_t start = static_cast<int64_t>(std::lround(first));
  for (size_t i = 0; i < frames; ++i) {
    const float expected = 66.0f + 12.0f * static_cast<float>((start + static_cast<int64_t>(i)) % 1000) / 1000.0f;
    if (std::abs(left[i] - expected) > 1e-3f) return false;
  }
  return true;
}

enum class event_e {
  unplug_input, plug_input, unplug_render, plug_render, unplug_copy, plug_copy, outside_render_rate, outside_input_rate,
  refused_rate, user_rate, user_buffer_size, link_restart, save_and_restart, user_chooses_devices, settings_cancelled,
  ui_reads, count
};

const char* name_of(event_e e) {
  static const char* names[] = {"unplug input", "plug input", "unplug render", "plug render", "unplug copy",
                                "plug copy", "outside render rate", "outside input rate", "refused rate",
                                "user rate", "user buffer size", "link restart", "save and restart",
                                "user chooses devices", "settings cancelled", "ui reads"};
  return names[static_cast<int>(e)];
}

struct soak_device_t {
  hal::sim_device_config_t config;
  hal::object_id_t id = 0;
  bool present = false;
};

class desktop_day_soak : public engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    input_ = {device("Interface", {12}, {}), 0, false};
    render_ = {device("Phones", {}, {2}), 0, false};
    copy_ = {device("Recorder", {}, {4}), 0, false};
    link_ = {device(c_sv_device_name, {}, {16}), 0, false};
    for (soak_device_t* d : {&input_, &render_, &copy_, &link_}) plug(*d);
    fds_before_ = open_descriptors(home_->log_path());
    threads_before_ = count_entries("/proc/self/task");
    make_engine();
    choose(&input_, &render_, &copy_);
  }

  void plug(soak_device_t& d) {
    if (d.present) return;
    d.id = add(d.config);
    d.present = true;
  }
  void unplug(soak_device_t& d) {
    if (!d.present) return;
    sim->remove_device(d.id, false);
    d.present = false;
  }
  /// As the settings page does: stop, select, start (a device not present selects none).
  void choose(soak_device_t* in, soak_device_t* out, soak_device_t* copy) {
    auto id = [](soak_device_t* d) { return d != nullptr && d->present ? d->id : 0; };
    auto kept = [](soak_device_t* d) { return d != nullptr && d->present ? d : nullptr; };
    engine->stop_playback();
    engine->set_input_device(id(in));
    engine->set_render_device(id(out));
    engine->set_copy_input_device(id(copy));
    engine->start_playback();
    intended_ = {kept(in), kept(copy), kept(out)};
  }
  double other_rate(double rate) { return rate == 48000 ? 96000 : 48000; }

  void apply(event_e e) {
    switch (e) {
      case event_e::unplug_input: unplug(input_); break;
      case event_e::plug_input: plug(input_); break;
      case event_e::unplug_render: unplug(render_); break;
      case event_e::plug_render: plug(render_); break;
      case event_e::unplug_copy: unplug(copy_); break;
      case event_e::plug_copy: plug(copy_); break;
      case event_e::outside_render_rate:
        if (render_.present) sim->change_sample_rate(render_.id, pick({44100.0, 48000.0, 96000.0}));
        break;
      case event_e::outside_input_rate:
        if (input_.present) sim->change_sample_rate(input_.id, pick({44100.0, 48000.0, 96000.0}));
        break;
      case event_e::refused_rate:
        if (!render_.present) break;
        sim->set_rate_policy(render_.id, hal::sim_rate_policy_e::refuse);
        engine->set_sample_rate_init(other_rate(engine->sample_rate()));
        settle();
        sim->set_rate_policy(render_.id, hal::sim_rate_policy_e::accept);
        break;
      case event_e::user_rate: engine->set_sample_rate_init(pick({48000.0, 96000.0})); break;
      case event_e::user_buffer_size: engine->set_buffer_size(pick({100, 256, 512, 1000, 1024, 2048})); break;
      case event_e::link_restart:
        unplug(link_);
        if (random_() % 2 == 0) settle();  // sometimes the engine sees the Link gone first
        plug(link_);
        break;
      case event_e::save_and_restart:
        engine->counting = false;
        engine->save_settings_to_file();
        engine.reset();
        queue.run_pending();
        make_engine();
        break;
      case event_e::user_chooses_devices: {
        soak_device_t* in = random_() % 3 == 0 ? &link_ : &input_;
        soak_device_t* out = random_() % 5 != 0 ? &render_ : nullptr;
        soak_device_t* copy = random_() % 2 == 0 ? &copy_ : nullptr;
        choose(in, out, copy);
        break;
      }
      case event_e::settings_cancelled:
        engine->store_current_settings();
        engine->set_buffer_size(pick({256, 1024}));
        settle();
        engine->load_values_from_stored_settings();
        break;
      case event_e::ui_reads:
        engine->get_audio_devices_list(true);
        engine->get_audio_devices_list(false);
        engine->get_buffer_sizes_list();
        engine->switch_headtracking_status();
        engine->switch_pass_through_mute();
        engine->switch_pass_through_mute();
        break;
      case event_e::count: break;
    }
  }

  template <typename T>
  T pick(std::initializer_list<T> values) {
    return *(values.begin() + static_cast<std::ptrdiff_t>(random_() % values.size()));
  }

  /// A role's device, its state and how the UI shows it. A role holds the device the user chose
  /// for it whenever that device is present (it comes back after an unplug, a daemon restart,
  /// a restart of the engine), and nothing while it is not.
  void check_roles(const std::string& where) {
    const std::array<uint32_t, 3> held = {engine->get_input_device_id(), engine->get_copy_input_device_id(),
                                          engine->get_render_device_id()};
    for (size_t r = 0; r < 3; ++r) {
      const soak_device_t* chosen = intended_[r];
      const uint32_t expected = chosen != nullptr && chosen->present ? chosen->id : 0;
      ASSERT_EQ(held[r], expected) << where << ": role " << r << " ("
                                   << (chosen != nullptr ? chosen->config.name : std::string("none")) << ")";
    }
    const std::array<std::pair<uint32_t, int32_t>, 3> roles = {
        std::pair{engine->get_input_device_id(), engine->input_state()},
        std::pair{engine->get_render_device_id(), engine->render_state()},
        std::pair{engine->get_copy_input_device_id(), engine->copy_state()}};
    for (size_t r = 0; r < roles.size(); ++r) {
      const auto [id, state] = roles[r];
      if (id == 0) continue;
      ASSERT_TRUE(state == device_ready || state == device_restarting || state == device_unconfirmed ||
                  state == device_refused)
          << where << ": role " << r << " in state " << state;
      if (state != device_refused) continue;
      bool red = false;
      for (const auto& entry : engine->get_audio_devices_list(r == 0)) {
        red |= entry["device_id"] == id && entry.value("color", "") == "#FF0000";
      }
      ASSERT_TRUE(red) << where << ": refused role " << r << " not shown in red";
    }
  }

  bool ready(uint32_t id, int32_t state) const { return id != 0 && state == device_ready; }

  void check_playing(const std::string& where) {
    const bool input = ready(engine->get_input_device_id(), engine->input_state());
    const bool render = ready(engine->get_render_device_id(), engine->render_state());
    const bool copy = ready(engine->get_copy_input_device_id(), engine->copy_state());
    const bool all_set_ready = (engine->get_render_device_id() == 0 || render) &&
                               (engine->get_copy_input_device_id() == 0 || copy);
    const bool should_play = input && (render || copy) && all_set_ready;
    ASSERT_EQ(engine->is_playing(), should_play)
        << where << ": input " << engine->input_state() << " render " << engine->render_state() << " copy "
        << engine->copy_state() << " rate " << engine->sample_rate();
  }

  /// While playing with the headphones set: unbroken sound and no allocation on the IO threads.
  void check_sound(const std::string& where) {
    const uint32_t in = engine->get_input_device_id();
    const uint32_t out = engine->get_render_device_id();
    if (!engine->is_playing() || out == 0) return;
    const bool from_link = in == engine->get_sv_driver_device_id();
    const uint32_t copy = engine->get_copy_input_device_id();
    std::vector<std::vector<float>> channels(16);
    std::vector<const float*> ptrs(16);
    std::vector<float> left;
    engine->allocations = 0;
    // Enough cycles to fill both cushions (the Link's input cushion is the largest), then two
    // cycles to look at.
    const int cushion_cycles = static_cast<int>((engine->input_bridge_cushion() + engine->render_bridge_cushion()) /
                                                static_cast<uint32_t>(engine->buffer_size()));
    const int c_cycles = cushion_cycles + 6;
    for (int cycle = 0; cycle < c_cycles; ++cycle) {
      engine->counting = cycle >= 4;
      if (from_link) {
        const uint32_t frames = static_cast<uint32_t>(engine->buffer_size());
        for (uint32_t c = 0; c < 16; ++c) {
          channels[c].resize(frames);
          for (uint32_t i = 0; i < frames; ++i) channels[c][i] = input(c, static_cast<int64_t>(link_time_ + i));
          ptrs[c] = channels[c].data();
        }
        link_time_ += frames;
        kv_tavlin_driver_client_data_t data;
        data.channels = 16;
        data.frames = frames;
        data.buffers = ptrs.data();
        engine->link_block(data);
      } else {
        ASSERT_TRUE(sim->step(in, 1)) << where;
      }
      if (copy != 0 && copy != in && copy != out) {
        ASSERT_TRUE(sim->step(copy, 1)) << where;
      }
      ASSERT_TRUE(sim->step(out, 1)) << where;
      if (cycle >= c_cycles - 2) {
        const auto block = output_channel(out, 0);
        left.insert(left.end(), block.begin(), block.end());
      }
    }
    engine->counting = false;
    ++sound_checks_;
    ASSERT_EQ(engine->allocations.load(), 0u) << where << ": the IO callbacks allocated";
    ASSERT_TRUE(is_unbroken_render(left.data(), left.size()))
        << where << ": broken sound, first samples " << left[0] << " " << left[1] << ", buffer "
        << engine->buffer_size() << ", from the Link " << from_link << ", copy device " << (copy != 0);
  }

  void run_day(uint32_t seed, int events) {
    random_.seed(seed);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      const auto e = static_cast<event_e>(pick_event(random_));
      const std::string where = "seed " + std::to_string(seed) + ", event " + std::to_string(i) + " (" + name_of(e) + ")";
      if (std::getenv("TAVLIN_SOAK_TRACE") != nullptr) std::printf("%s\n", where.c_str());
      apply(e);
      settle();
      ASSERT_NO_FATAL_FAILURE(check_roles(where));
      ASSERT_NO_FATAL_FAILURE(check_playing(where));
      ASSERT_NO_FATAL_FAILURE(check_sound(where));
      invariant_checks_ += 3;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("desktop day: seed %u, %d events, %zu invariant checks (%zu with sound), %.1f s, %.0f events/s\n", seed,
                events, invariant_checks_, sound_checks_, seconds, events / seconds);
  }

  void TearDown() override {
    engine.reset();
    queue.run_pending();
    // The engine's own threads (timer, link) and descriptors are gone; the sim layer's stay.
    EXPECT_EQ(open_descriptors(home_->log_path()), fds_before_) << "a descriptor is left over";
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before_) << "a thread is left over";
    engine_test::TearDown();
  }

  std::mt19937 random_;
  // Devices come back more often than they go, so that most of the day is spent playing.
  std::discrete_distribution<int> pick_event{{1, 3, 1, 3, 1, 2, 1, 1, 1, 2, 2, 1, 1, 3, 1, 2}};
  soak_device_t input_, render_, copy_, link_;
  std::array<soak_device_t*, 3> intended_{};  // by role: input, copy, render
  uint64_t link_time_ = 0;
  size_t invariant_checks_ = 0, sound_checks_ = 0;
  std::string fds_before_;
  size_t threads_before_ = 0;
};

// The seed that found the link region's descriptor left open by every engine.
// TAVLIN_SOAK_SEED=n replays another day.
TEST_F(desktop_day_soak, a_day_of_random_events_keeps_every_invariant) {
  const char* seed = std::getenv("TAVLIN_SOAK_SEED");
  run_day(seed != nullptr ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261214u, 4000);
}

}  // namespace
}  // namespace standalone_test
