// The standalone engine on a stepping sim layer, with a UI that records what it is told and
// a private link (socket and region names no other run uses).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/backends/sim/sim_hal.h"
#include "standalone/standalone_processor.h"
#include "support/alloc_counter.h"
#include "support/isolated_home.h"

namespace standalone_test {

/// Records every UI call as one line of text. Thread-safe.
class recording_gui_t : public standalone_gui_it {
 public:
  void notify_selected_device_update(uint32_t id, int16_t channels, e_device_type type) override;
  void notify_channels_mapping_changed(e_device_type type, const int16_t* mapping) override;
  void notify_device_list_changed(bool input) override;
  void notify_sample_rate_changed(double rate) override;
  void notify_buffer_size_changed(int frames) override;
  void notify_buffer_sizes_changed() override;
  void display_incorrect_samplerate_warning(const std::string& device_name, double rate) override;
  void display_incorrect_buffersize_warning() override;
  void display_engine_warning(const std::string& title, const std::string& text) override;
  void notify_aux_mute_changed(int16_t index, bool muted) override;
  void notify_aux_name_changed(int16_t index, const std::string& name) override;
  void notify_passthrough_mute_changed(bool muted) override;
  void notify_headtracking_status_changed(bool on) override;
  void notify_input_mode_changed(int16_t mode) override;
  void notify_keycommand_changed(int16_t slot, const std::string& text) override;
  void notify_ui_gain_db_changed(const std::string& control, double gain_db, bool may_throttle) override;
  void notify_ui_rendering_profile_changed(int profile) override;
  void notify_ui_solo_mute_changed(const std::vector<bool>& solos, const std::vector<bool>& mutes) override;
  void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) override;

  std::vector<std::string> take();
  /// How many recorded lines start with `prefix` (kept, not taken).
  size_t count(const std::string& prefix);

 private:
  void add(std::string line);
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// The engine with its IO callbacks' allocations counted on the IO threads themselves.
class counting_engine_t : public standalone_processor_t {
 public:
  using standalone_processor_t::standalone_processor_t;
  /// As the engine's own destructor does, but before this class's part goes: no device
  /// notification may reach an object being destroyed.
  ~counting_engine_t() override { detach_gui(); }
  void process_block(audio_callback_cx_t* cx) override {
    test_support::allocation_scope_t scope;
    standalone_processor_t::process_block(cx);
    if (counting.load()) allocations.fetch_add(scope.count() + scope.frees());
  }
  /// Hands one block to the engine as the link's receive thread does.
  void link_block(const kv_tavlin_driver_client_data_t& data) {
    test_support::allocation_scope_t scope;
    process_data_block(data);
    if (counting.load()) allocations.fetch_add(scope.count() + scope.frees());
  }
  std::atomic<bool> counting{false};
  std::atomic<size_t> allocations{0};
};

hal::sim_device_config_t device(const std::string& name, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs,
                                double rate = 48000);

class engine_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Builds the engine (after the devices a test wants listed at construction).
  void make_engine();
  hal::object_id_t add(const hal::sim_device_config_t& config);
  /// Delivers every posted device event and runs what it posted to the main loop.
  void settle();
  /// Alternates one cycle of each listed device, `cycles` times; returns the render device's
  /// output channel `channel` over all its cycles.
  std::vector<float> run(const std::vector<hal::object_id_t>& order, hal::object_id_t render, int channel, int cycles);
  std::vector<float> output_channel(hal::object_id_t device, int channel);
  static float input(uint32_t channel, int64_t t) {
    return t < 0 ? 0.0f : hal::sim_hal_t::input_sample(channel, static_cast<uint64_t>(t));
  }
  std::string log() const { return home_->log(); }

  bool use_fake_mixer_ = true;  // false: the test registers the real spatial mixer itself
  std::unique_ptr<test_support::isolated_home_t> home_;
  std::shared_ptr<hal::sim_hal_t> sim;
  adm_cx_pt adm;
  main_queue_t queue;
  recording_gui_t gui;
  std::string shm_name;
  std::string socket_path;
  std::unique_ptr<counting_engine_t> engine;
};

}  // namespace standalone_test
