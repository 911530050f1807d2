// The standalone application's audio engine: an input device (or the virtual "Sonovane Link"
// device through the driver link) rendered to binaural stereo on a render device, the
// unrendered input copied to an optional copy device, two auxiliary stereo inputs that bypass
// the renderer, per-role channel mappings, one engine sample rate and buffer size kept on
// every device, a settings file and key commands.
//
// Threads: "main" is the thread that owns the engine's main loop (UI, front end). It is the
// engine's only control thread: device notifications arrive on the device manager's
// notification threads and are posted to it, and the link's broken-connection call is posted
// there too. process_block runs on each started device's IO thread and process_data_block on
// the link's "sink_thread"; both are inside the audio side only while playback runs, and
// stop_playback returns only once neither can be inside it any more.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/adm.h"
#include "devices/device_buffer2.h"
#include "link/driver_client.h"
#include "render/base_processor.h"
#include "standalone/delayed_post.h"
#include "standalone/key_commands.h"
#include "standalone/main_loop.h"
#include "standalone/standalone_gui.h"

constexpr const char* c_sv_device_name = "Sonovane Link";
extern const std::array<const char*, 2> c_default_aux_names;
extern const std::array<const char*, 3> c_input_control_names;
extern const std::array<const char*, 3> c_mute_control_names;
extern const std::array<const char*, 3> c_keycommand_control_names;

/// The sample rates the engine runs at (the settings page offers these).
constexpr std::array<double, 6> c_engine_sample_rates = {44100, 48000, 88200, 96000, 176400, 192000};
/// The engine's buffer sizes are kept within these (inclusive).
constexpr int c_min_buffer_frames = 32;
constexpr int c_max_buffer_frames = 2048;
/// The input gain's range in dB, as the pages offer it.
constexpr double c_min_input_gain_db = -120.0;
constexpr double c_max_input_gain_db = 20.0;
/// How long a device may take to confirm a sample rate the engine asked for.
constexpr int c_rate_confirm_timeout_ms = 3000;

/// Device states (input_state, render_state, copy_state).
enum device_state_e : int32_t {
  device_ready = 0,
  device_restarting = 1,
  device_unconfirmed = 2,
  device_refused = 4,
};

/// Engine states (app_state); app_copy_change is OR-ed into the others.
enum app_state_e : int32_t {
  app_shutting_down = 0,
  app_no_sr_change_initialized = 1,
  app_input_led_change = 2,
  app_render_led_change = 4,
  app_copy_change = 8,
};

/// The part of the set-up the settings view can cancel back to.
struct standalone_settings_t {
  int buffer_size = 512;
  double sample_rate = 48000;
  std::array<std::string, 2> aux_names;
  uint32_t input_device_id = 0, render_device_id = 0, copy_input_device_id = 0;
  bool mute_pass_through = false;
  std::array<key_command_t, 3> key_commands;
  std::array<int16_t, 2> render_mapping{};
  std::array<int16_t, 12> copy_mapping{};
  std::array<int16_t, 16> input_mapping{};
};

class standalone_processor_t : public base_processor_t,
                               public audio_callback_it,
                               public audio_device_change_it,
                               public kv_tavlin_driver_client_t {
 public:
  static constexpr int c_silence_frames = 4096;
  static constexpr int c_mixer_inputs = 12;
  static constexpr uint32_t c_layout_tag_atmos_7_1_4 = 0xC0000C;

  /// Main: builds lists, subscribes to `adm`, opens the link region (never connects unless
  /// the Link device is listed). `main_loop` must outlive the engine.
  standalone_processor_t(adm_cx_pt adm, main_loop_it& main_loop, link_names_t link_names = link_names_t::defaults());
  /// Main: unsubscribes (waiting for a notification in progress), stops playback, saves the
  /// settings and disconnects the link.
  ~standalone_processor_t() override;

  /// Main: how long a requested rate may stay unconfirmed before it counts as refused.
  void set_rate_confirm_timeout(std::chrono::milliseconds timeout) { rate_confirm_timeout_ = timeout; }

  // ---- start-up and playback (main) ----
  void start_processor(standalone_gui_it* gui);
  /// Main thread, before the UI is destroyed: device notifications stop (waiting for one in
  /// progress) and the engine forgets its UI, so no device thread calls into a controller
  /// that is going away. The engine keeps its devices until it is destroyed.
  void detach_gui();
  void start_playback();
  void stop_playback();
  bool is_playing() const { return playing_.load(); }

  // ---- devices (main) ----
  void set_input_device(uint32_t id);
  void set_render_device(uint32_t id);
  void set_copy_input_device(uint32_t id);
  uint32_t get_input_device_id() const;
  uint32_t get_render_device_id() const;
  uint32_t get_copy_input_device_id() const;
  uint32_t get_sv_driver_device_id() const;
  nlohmann::json get_audio_devices_list(bool input);

  // ---- mappings (main) ----
  void set_channel_mapping(uint16_t slot, int16_t channel, e_device_type type);
  void reset_channel_mappings(e_device_type type);
  void notify_ui_channel_maping_changed(e_device_type type);
  const std::array<int16_t, 16>& input_mapping() const { return input_mapping_; }
  const std::array<int16_t, 12>& copy_mapping() const { return copy_mapping_; }
  const std::array<int16_t, 2>& render_mapping() const { return render_mapping_; }

  // ---- inputs, gains, mutes (main) ----
  void set_input_gain_db(double gain_db, unsigned flags) override;
  void set_rendering_profile(int profile, unsigned flags) override;
  double read_input_gain_db() override;
  void set_aux_gain_db(int16_t index, double gain_db, unsigned flags);
  double read_aux_gain_db(int16_t index) const;
  void set_aux_name(int16_t index, const std::string& name);
  const std::string& aux_name(int16_t index) const { return aux_names_[static_cast<size_t>(index & 1)]; }
  void switch_input_mute(int16_t index);
  bool input_mute(int16_t index) const { return input_mutes_[static_cast<size_t>(index)].load(); }
  void switch_pass_through_mute();
  bool pass_through_mute() const { return mute_pass_through_.load(); }
  /// The head-tracker status flag: shown and stored, never changes head tracking itself.
  void switch_headtracking_status();
  bool headtracker_status() const { return headtracker_status_; }
  void notify_passthrough_mute_changed();
  void notify_aux_mute_changed(int16_t index);
  /// Any thread: 0 auxiliary 1, 1 auxiliary 2, 2 main (rendered) input.
  void set_input_mode(int16_t mode) { input_mode_.store(mode); }
  int16_t input_mode() const { return input_mode_.load(); }
  int rendering_profile() const { return rendering_profile_; }
  double main_input_gain() const { return main_input_gain_; }

  // ---- rate and buffer size (main) ----
  void set_sample_rate_init(double rate);
  void set_buffer_size(int frames);
  nlohmann::json get_buffer_sizes_list() const;
  bool create_common_buffersizes_vector();
  static std::string create_unsupported_samplerate_string(const std::string& name, double rate);
  double sample_rate() const { return sample_rate_.load(); }
  int buffer_size() const { return buffer_size_.load(); }
  const std::vector<int>& common_buffer_sizes() const { return common_buffer_sizes_; }
  int32_t input_state() const { return input_state_.load(); }
  int32_t render_state() const { return render_state_.load(); }
  int32_t copy_state() const { return copy_state_.load(); }
  int32_t app_state() const { return app_state_.load(); }
  int num_input_channels() const { return num_input_channels_; }
  int num_output_channels() const { return num_output_channels_; }
  int num_copy_channels() const { return num_copy_channels_; }

  // ---- settings file (main) ----
  /// ${XDG_CONFIG_HOME:-$HOME/.config}/com.kelvadorine.tavlin.standalone.json
  static std::string default_settings_path();
  void set_settings_path(std::string path) { settings_path_ = std::move(path); }
  const std::string& settings_path() const { return settings_path_; }
  /// Writes through a temporary file, fsync and rename, creating the folder when it is
  /// missing; false when it could not (then the log and the UI say so once) or the path is
  /// empty (saving switched off).
  bool save_settings_to_file();
  /// Reads and applies the file; false (and nothing applied) when it exists but cannot be
  /// read or parsed. A file that does not parse is kept beside it as "<name>.bad". Values out
  /// of range are dropped one by one with a warning naming the key (settings_warnings()).
  bool read_settings_from_file();
  /// The warnings of the last read, one line each.
  const std::vector<std::string>& settings_warnings() const { return settings_warnings_; }
  /// The devices a settings document names, found by UID then name (the Link device by UID
  /// only, among the output devices); 0 where none is found.
  struct settings_devices_t {
    uint32_t input = 0, render = 0, copy = 0;
  };
  static settings_devices_t find_settings_devices(const adm_cx_pt& adm, const nlohmann::json& doc);
  void store_current_settings();
  void load_values_from_stored_settings();
  const std::string& settings_error() const { return settings_error_; }

  // ---- key commands (main) ----
  void activate_keycommand_assign(int slot);
  void assign_or_execute_keycommand(int key_code, uint64_t modifiers);
  void notify_keycommand_changed(int16_t slot);
  void reset_keycommands();
  const key_command_t& key_command(int slot) const { return key_commands_[static_cast<size_t>(slot)]; }

  // ---- render core hooks ----
  int get_buffer_size() override { return buffer_size_.load(); }
  int get_num_input_channels() override { return c_mixer_inputs; }
  int get_num_output_channels() override { return num_output_channels_; }
  void notify_ui_headtracking_device_changed() override {}
  void notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) override;
  void notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) override;

  // ---- device manager and link ----
  /// A started device's IO thread (audio): never allocates, never blocks.
  void process_block(audio_callback_cx_t* cx) override;
  /// Notification thread: posts the list rebuild to the main loop.
  void audio_device_list_changed(adm_cx_pt adm) override;
  /// Notification thread: posts the device's rate, size and channel changes to the main loop.
  void audio_device_changed(adm_cx_pt adm, ad_cx_pt device, uint32_t flags) override;

  /// The bridges' cushions in frames (latency read-outs for tests and the front end).
  uint32_t input_bridge_cushion() const { return input_bridge_.start_level(); }
  uint32_t render_bridge_cushion() const { return render_bridge_.start_level(); }
  uint32_t copy_bridge_cushion() const { return copy_bridge_.start_level(); }

 protected:
  /// sink_thread (audio).
  void process_data_block(const kv_tavlin_driver_client_data_t& data) override;
  /// sink_thread: posts the clean-up to the main loop.
  void connection_broken_callback() override;

 private:
  // Main-thread helpers.
  /// Any thread: runs `task` on the main loop, unless the engine is gone by then.
  void schedule_on_main_thread(std::function<void()> task);
  void create_input_devices_list();
  void create_output_devices_list();
  void find_sv_driver_device();
  void handle_device_list_change();
  void handle_device_change(const ad_cx_pt& device, uint32_t flags);
  void handle_connection_broken();
  ad_cx_pt& device_of(e_device_type role);
  std::atomic<int32_t>& state_of(e_device_type role);
  void select_device(e_device_type role, uint32_t id);
  void reselect_returned_devices(bool& stopped);
  std::vector<int16_t> mapping_of(e_device_type role) const;
  void restore_mapping(e_device_type role, const std::vector<int16_t>& mapping);
  ad_cx_pt listed_device_with_uid(e_device_type role, const std::string& uid, bool link);
  void size_work_buffers();
  int nearest_offered_buffer_size(int frames) const;
  void warn(const char* title, const std::string& text);
  void on_rate_refused(const ad_cx_pt& device, double refused_rate);
  void on_rate_deadline(double requested_rate);
  void open_link_gate();
  void close_link_gate();
  void create_input_indexes();
  void create_render_indexes();
  void notify_mapping(e_device_type type);
  void prepare_to_play(double rate, int frames);
  bool is_link(const ad_cx_pt& device) const;
  void apply_rate_and_size(const ad_cx_pt& device, e_device_type role);
  void restart_role(e_device_type role);
  void handle_buffer_size_event(const ad_cx_pt& device);
  void handle_sample_rate_event(const ad_cx_pt& device);
  void handle_output_streams_event(const ad_cx_pt& device);
  void handle_input_streams_event(const ad_cx_pt& device);
  bool all_devices_ready() const;
  nlohmann::json settings_to_json();
  void apply_settings_json(const nlohmann::json& doc);
  void apply_settings_scalars(const nlohmann::json& doc);
  void wait_for_absent_devices(const std::array<const nlohmann::json*, 3>& objects, const std::array<uint32_t, 3>& found);
  void settings_warning(const char* key, const nlohmann::json& value, const char* expected);

  // Audio-thread helpers.
  void process_link_block(const kv_tavlin_driver_client_data_t& data);
  void process_input_block(const float* const* channels, int frames, int num_channels);
  void render_chunk(const float* const* channels, int frames, int num_channels);
  void populate_outputs_according_to_mapping(float* const* outputs, int num_outputs, int frames);
  void copy_inputs_according_to_mapping(float* const* outputs, int num_outputs, int frames, bool also_render);
  void meter_silence(int frames);
  static au::status_t mixer_input_callback(void* ref_con, uint32_t* action_flags, const au::timestamp_t* timestamp,
                                           uint32_t bus, uint32_t frames, au::buffer_list_t* io_data);

  adm_cx_pt adm_;
  main_loop_it& main_loop_;
  // Tasks posted to the main loop hold it weakly and do nothing once the engine is destroyed.
  // The weak copy is never written after construction, so any thread may copy it.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  const std::weak_ptr<int> life_weak_ = life_;
  standalone_gui_it* gui_ = nullptr;

  ad_cx_pt input_device_, render_device_, copy_input_device_, link_device_;
  // The same devices as plain pointers for the IO threads, which compare but never own.
  std::atomic<ad_cx_t*> io_input_{nullptr}, io_render_{nullptr}, io_copy_{nullptr}, io_link_{nullptr};

  int num_input_channels_ = 0;
  int num_output_channels_ = 0;
  int num_copy_channels_ = 0;
  std::atomic<int> buffer_size_{512};
  int rendering_profile_ = profile_headphones_movie;
  std::atomic<double> sample_rate_{48000};
  double main_input_gain_ = 0;
  std::array<std::atomic<double>, 2> aux_input_gains_{};
  std::atomic<bool> mute_pass_through_{false};
  std::array<std::atomic<bool>, 3> input_mutes_{};
  std::atomic<int16_t> input_mode_{2};
  std::array<std::string, 2> aux_names_;
  std::array<int16_t, 16> input_mapping_{};
  std::array<int16_t, 12> copy_mapping_{};
  std::array<int16_t, 2> render_mapping_{};

  device_buffer2_t input_bridge_, render_bridge_, copy_bridge_;
  std::atomic<bool> playing_{false};
  std::mutex playback_lock_;
  // The link's blocks reach the audio side only while the gate is open; stop_playback closes
  // it and waits for a block in flight (the sink thread is not stopped with playback).
  std::atomic<bool> link_gate_open_{false};
  std::atomic<int> link_blocks_in_flight_{0};

  // A role emptied because its device left the system (or named in the settings but not
  // present at start), and that device: when a device with its UID is listed again while the
  // role is still empty, it takes the role back. Saved as the role's device meanwhile; cleared
  // when the user chooses for the role.
  struct departed_t {
    std::string uid;
    std::string name;
    bool link = false;
    std::vector<int16_t> mapping;  // the role's mapping when it left, given back on return
  };
  std::array<departed_t, 3> departed_;
  std::array<departed_t, 3> stored_departed_;  // with the settings view's snapshot
  // The UID of each role's device, read when it was selected: a device that has left can no
  // longer be asked.
  std::array<std::string, 3> role_uids_;

  // A requested rate that no device has confirmed yet falls back after this long.
  std::chrono::milliseconds rate_confirm_timeout_{c_rate_confirm_timeout_ms};
  double rate_before_request_ = 0;  // the engine rate a refusal returns to
  bool headtracker_status_ = false;

  mutable std::mutex input_devices_mutex_, output_devices_mutex_;
  std::map<uint32_t, ad_cx_pt> input_devices_, output_devices_;

  std::vector<int> input_buffer_sizes_, render_buffer_sizes_, copy_buffer_sizes_, common_buffer_sizes_;
  std::atomic<int32_t> input_state_{device_unconfirmed}, render_state_{device_unconfirmed},
      copy_state_{device_unconfirmed}, app_state_{app_no_sr_change_initialized};

  // Scratch areas, re-sized only while playback is stopped, always for the engine's current
  // buffer size (size_work_buffers, the last step before anything prepares).
  std::vector<float> silence_ = std::vector<float>(c_silence_frames, 0.0f);
  std::array<const float*, c_mixer_inputs> silence_ptrs_{};
  std::vector<float> input_storage_, copy_storage_;
  std::vector<float*> input_channel_ptrs_, copy_channel_ptrs_;
  std::array<const float*, c_mixer_inputs> mixer_inputs_{};
  std::vector<float> mixer_output_storage_, rendered_storage_;
  std::array<float*, 2> mixer_outputs_{}, rendered_ptrs_{};
  std::vector<const float*> render_sources_;

  std::string settings_path_;
  std::string settings_error_;
  std::vector<std::string> settings_warnings_;
  bool save_failure_reported_ = false;
  standalone_settings_t stored_settings_;

  std::array<key_command_t, 3> key_commands_;
  std::array<bool, 3> assign_flags_{};

  // Last: its thread posts to the main loop and must end before anything it reaches.
  delayed_post_t rate_deadline_{main_loop_};
};
