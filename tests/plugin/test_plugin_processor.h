// A plug-in processor core without the host framework: plain parameter storage, a settable
// input channel count, and an editor that records what it is told.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugin/core/plugin_processor_core.h"

// Answers the core's host queries from public fields, so a test steers the channel count, the
// block size and the parameters by assigning members.
class test_plugin_processor_t : public plugin_processor_core_t {
 public:
  explicit test_plugin_processor_t(int family = chl2::no_family, int wrapper = chl2::wrapper_any)
      : plugin_processor_core_t(family, wrapper) {}
  ~test_plugin_processor_t() override = default;

  /// The host changed the bus layout to `channels` inputs.
  void set_layout(int channels) {
    // The count is stored before layouts_changed is called, so get_num_input_channels already
    // reports the new value during that call.
    inputs = channels;
    layouts_changed();
  }

  // Returns the block_size field, 512 unless a test changes it.
  int get_buffer_size() override { return block_size; }
  int get_num_input_channels() override { return inputs; }
  // The output is always stereo.
  int get_num_output_channels() override { return 2; }

  double gain_parameter_db() const override { return gain_param_db; }
  void store_gain_parameter_db(double gain_db) override {
    gain_param_db = gain_db;
    // Counting every store lets a test tell a repeated store of the same value apart from no store
    // at all.
    ++gain_param_stores;
  }
  int profile_parameter_index() const override { return profile_param; }
  void store_profile_parameter_index(int profile) override { profile_param = profile; }
  // Begin and end arrive as separate entries in call order.
  void parameter_gesture(int index, bool begin) override { gestures.emplace_back(index, begin); }
  void store_parameter_value(int index, float normalised) override { stored_parameters[index] = normalised; }

  // A test may assign this directly to change the count without calling layouts_changed.
  int inputs = 2;
  int block_size = 512;
  double gain_param_db = 0.0;
  int gain_param_stores = 0;
  int profile_param = 1;
  std::vector<std::pair<int, bool>> gestures;  // (parameter index, begin) as the host saw them
  std::map<int, float> stored_parameters;       // the last value the host was told, by index
};

// Each notification appends its arguments, in arrival order, to its own vector, and nothing is
// ever cleared here. A test therefore counts notices by a vector's size, reads the latest from its
// back, and clears a vector itself before the step it wants to observe.
class recording_editor_t : public plugin_editor_it {
 public:
  void notify_ui_solo_mute_changed(const bit_array_t& s, const bit_array_t& m) override { solo_mute.emplace_back(s, m); }
  // The four flags are kept in argument order.
  void notify_ui_hrtf_available(bool hta, bool hra, bool ht, bool hr) override { hrtf.push_back({hta, hra, ht, hr}); }
  void notify_ui_input_gain_db_changed(double db, bool throttle) override { gains.emplace_back(db, throttle); }
  void notify_ui_rendering_profile_changed(int p) override { profiles.push_back(p); }
  void notify_ui_au_channels_changed(const std::vector<std::string>& n, const std::vector<int>& o) override {
    au_channels.emplace_back(n, o);
  }
  void notify_ui_input_solo(int c) override { input_solos.push_back(c); }
  void send_page_message(const std::string& name, const nlohmann::json& payload) override {
    messages.emplace_back(name, payload);
  }

  std::vector<std::pair<bit_array_t, bit_array_t>> solo_mute;
  std::vector<std::vector<bool>> hrtf;
  std::vector<std::pair<double, bool>> gains;
  std::vector<int> profiles;
  std::vector<std::pair<std::vector<std::string>, std::vector<int>>> au_channels;
  std::vector<int> input_solos;
  std::vector<std::pair<std::string, nlohmann::json>> messages;
};
