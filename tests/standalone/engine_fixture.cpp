/*
 * Runs the standalone engine on a stepping sim layer for the tests and records what it tells its
 * UI. Each UI call becomes one text line under a mutex; tests either take the lines, which clears
 * them, or count the lines with a prefix. SetUp gives each test an isolated home, optionally the
 * fake mixer, a sim layer with its device manager, and link names no other test uses; make_engine
 * must come after the devices a test wants listed. settle delivers device notifications and
 * main-loop tasks, and run steps devices cycle by cycle, collecting one output channel of the
 * render device.
 */
#include "standalone/engine_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "component/testing/fake_spatial_mixer.h"

namespace standalone_test {

namespace {
// Writes the first n entries separated by commas, so {2, 3} gives "2,3".
std::string join(const int16_t* v, size_t n) {
  std::ostringstream out;
  for (size_t i = 0; i < n; ++i) out << (i ? "," : "") << v[i];
  return out.str();
}
std::string fmt(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
}  // namespace

void recording_gui_t::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}
std::vector<std::string> recording_gui_t::take() {
  std::lock_guard lock(mutex_);
  // Hands back every line recorded so far and leaves the list empty, so the next take sees only
  // later calls; count reads without clearing.
  return std::exchange(lines_, {});
}
size_t recording_gui_t::count(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}
void recording_gui_t::notify_selected_device_update(uint32_t id, int16_t channels, e_device_type type) {
  add("selected " + std::to_string(type) + " " + std::to_string(id) + " " + std::to_string(channels));
}
void recording_gui_t::notify_channels_mapping_changed(e_device_type type, const int16_t* mapping) {
  // How many entries are read from mapping depends on the role: 16 for input, 12 for copy input, 2
  // for any other type.
  const size_t n = type == device_type_input ? 16 : type == device_type_copy_input ? 12 : 2;
  add("mapping " + std::to_string(type) + " " + join(mapping, n));
}
void recording_gui_t::notify_device_list_changed(bool input) { add(std::string("list ") + (input ? "in" : "out")); }
void recording_gui_t::notify_sample_rate_changed(double rate) { add("rate " + fmt(rate)); }
void recording_gui_t::notify_buffer_size_changed(int frames) { add("size " + std::to_string(frames)); }
void recording_gui_t::notify_buffer_sizes_changed() { add("sizes"); }
void recording_gui_t::display_incorrect_samplerate_warning(const std::string& name, double rate) {
  add("rate warning " + name + " " + fmt(rate));
}
void recording_gui_t::display_incorrect_buffersize_warning() { add("size warning"); }
void recording_gui_t::display_engine_warning(const std::string& title, const std::string& text) {
  add("engine warning " + title + ": " + text);
}
void recording_gui_t::notify_aux_mute_changed(int16_t index, bool muted) {
  add("mute " + std::to_string(index) + " " + std::to_string(muted));
}
void recording_gui_t::notify_aux_name_changed(int16_t index, const std::string& name) {
  add("aux name " + std::to_string(index) + " " + name);
}
void recording_gui_t::notify_passthrough_mute_changed(bool muted) { add("pass-through " + std::to_string(muted)); }
void recording_gui_t::notify_headtracking_status_changed(bool on) { add("headtracking " + std::to_string(on)); }
void recording_gui_t::notify_input_mode_changed(int16_t mode) { add("input mode " + std::to_string(mode)); }
void recording_gui_t::notify_keycommand_changed(int16_t slot, const std::string& text) {
  add("key " + std::to_string(slot) + " " + text);
}
void recording_gui_t::notify_ui_gain_db_changed(const std::string& control, double gain_db, bool may_throttle) {
  add("gain " + control + " " + fmt(gain_db) + " " + std::to_string(may_throttle));
}
void recording_gui_t::notify_ui_rendering_profile_changed(int profile) { add("profile " + std::to_string(profile)); }
void recording_gui_t::notify_ui_solo_mute_changed(const std::vector<bool>&, const std::vector<bool>&) {
  add("solo mute");
}
void recording_gui_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) {
  // The four flags are joined without spaces, so tracker present with tracking on and both HRTF
  // flags off gives "hrtf 1010".
  add("hrtf " + std::to_string(ht_available) + std::to_string(hrtf_available) + std::to_string(ht_on) +
      std::to_string(hrtf_on));
}

hal::sim_device_config_t device(const std::string& name, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs,
                                double rate) {
  hal::sim_device_config_t c;
  c.name = name;
  c.uid = "uid-" + name;
  c.input_streams = std::move(inputs);
  c.output_streams = std::move(outputs);
  c.sample_rate = rate;
  return c;
}

void engine_test::SetUp() {
  home_ = std::make_unique<test_support::isolated_home_t>();
  if (use_fake_mixer_) au::testing::install_fake_spatial_mixer();
  sim = std::make_shared<hal::sim_hal_t>(hal::sim_options_t{true});
  adm = adm_create(sim);
  // The counter is shared by all tests in the process and the process id separates concurrent
  // runs, so every test gets its own shared-memory name.
  static std::atomic<int> serial{0};
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  shm_name = "/tavlin_standalone_test." + tag;
  socket_path = home_->dir().file("link.sock");
}

void engine_test::TearDown() {
  // The engine goes first, while the device manager and sim layer it was built on still exist.
  // Tasks still queued on the main loop are run before those two are released.
  engine.reset();
  queue.run_pending();
  adm.reset();
  sim.reset();
  ::shm_unlink(shm_name.c_str());
  if (use_fake_mixer_) au::testing::uninstall_spatial_mixer();
}

void engine_test::make_engine() {
  engine = std::make_unique<counting_engine_t>(adm, queue, link_names_t{socket_path, shm_name});
  engine->set_settings_path(home_->dir().file("settings.json"));
  engine->start_processor(&gui);
  settle();
}

hal::object_id_t engine_test::add(const hal::sim_device_config_t& config) {
  const hal::object_id_t id = sim->add_device(config);
  settle();
  return id;
}

void engine_test::settle() {
  // Four rounds let events posted while a round's tasks run be delivered too. A chain that needs
  // more rounds stays pending until the next settle.
  for (int round = 0; round < 4; ++round) {
    sim->flush_notifications();
    queue.run_pending();
  }
}

std::vector<float> engine_test::output_channel(hal::object_id_t device, int channel) {
  const auto streams = sim->last_output(device);
  std::vector<uint32_t> widths;
  sim->stream_configuration(device, hal::scope_output, widths);
  // Channel numbers run across streams, so base is the count of channels in earlier streams. With
  // widths {2, 4}, channel 3 lies in stream 1 at offset 1, read from samples 1, 5, 9 and so on.
  int base = 0;
  for (size_t s = 0; s < widths.size() && s < streams.size(); ++s) {
    const int w = static_cast<int>(widths[s]);
    if (channel < base + w) {
      std::vector<float> out;
      for (size_t i = static_cast<size_t>(channel - base); i < streams[s].size(); i += static_cast<size_t>(w)) {
        out.push_back(streams[s][i]);
      }
      return out;
    }
    base += w;
  }
  // A channel past every stream, or a device with no output yet, gives an empty vector.
  return {};
}

std::vector<float> engine_test::run(const std::vector<hal::object_id_t>& order, hal::object_id_t render, int channel,
                                    int cycles) {
  std::vector<float> out;
  for (int i = 0; i < cycles; ++i) {
    for (hal::object_id_t d : order) {
      // A failed step counts as a test failure but does not stop the loop. Only the render
      // device's blocks are collected, one block per cycle.
      EXPECT_TRUE(sim->step(d, 1));
      if (d == render) {
        const auto block = output_channel(render, channel);
        out.insert(out.end(), block.begin(), block.end());
      }
    }
  }
  return out;
}

}  // namespace standalone_test
