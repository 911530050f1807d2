// The standalone application's audio engine: an input device (or the virtual "Sonovane Link"
// device through the driver link) rendered to binaural stereo on a render device, the
// unrendered input copied to an optional copy device, two auxiliary stereo inputs that bypass
// the renderer, per-role channel mappings, one engine sample rate and buffer size kept on
// every device, a settings file and key commands.
//
// Two parts: this class is the control part (the role table of engine_roles.h, selection,
// rate and size coordination, settings, key commands), and engine_router_t is the audio side
// it owns (bridges, work buffers, mappings, the paths the audio threads run). The control part
// rebuilds the router only while playback is stopped.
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
#include "foundation/lifetime_token.h"
#include "foundation/main_loop.h"
#include "link/driver_client.h"
#include "render/base_processor.h"
#include "standalone/delayed_post.h"
#include "standalone/engine_roles.h"
#include "standalone/engine_router.h"
#include "standalone/key_commands.h"
#include "standalone/standalone_gui_it.h"

constexpr const char* c_sv_device_name = "Sonovane Link";
/// The render list's first entry: whatever output the system uses by default (headphones
/// plugged in, a Bluetooth headset connecting), followed as it changes.
constexpr const char* c_system_output_name = "System output";
constexpr uint32_t c_system_output_device_id = 0xFFFFFF00u;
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
/// How often the engine looks whether a head tracker is sending and a personal set present.
constexpr int c_availability_poll_ms = 1000;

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
                               public kv_tavlin_driver_client_t,
                               private engine_router_t::render_it {
 public:
  static constexpr int c_mixer_inputs = engine_router_t::c_mixer_inputs;

  /// Main: builds lists, subscribes to `adm`, opens the link region (never connects unless
  /// the Link device is listed). `main_loop` must outlive the engine.
  standalone_processor_t(adm_cx_pt adm, main_loop_it& main_loop, link_names_t link_names = link_names_t::defaults());
  /// Main: unsubscribes (waiting for a notification in progress), stops playback, saves the
  /// settings and disconnects the link.
  ~standalone_processor_t() override;

  /// Main: how long a requested rate may stay unconfirmed before it counts as refused.
  void set_rate_confirm_timeout(std::chrono::milliseconds timeout) { rate_confirm_timeout_ = timeout; }

  // ---- start-up and playback (main) ----
  /// Main: reads the settings, starts playback and the availability poll.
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
  /// c_system_output_device_id while the render role follows the system's default output.
  uint32_t get_render_device_id() const;
  bool render_follows_system_output() const { return follow_system_output_; }
  /// The device the render role plays on (the system output's device while following it).
  uint32_t render_device_in_use_id() const {
    const ad_cx_pt& d = role(device_type_render).device;
    return d ? ad_device_id(d) : 0;
  }
  uint32_t get_copy_input_device_id() const;
  uint32_t get_sv_driver_device_id() const;
  nlohmann::json get_audio_devices_list(bool input);

  // ---- mappings (main) ----
  void set_channel_mapping(uint16_t slot, int16_t channel, e_device_type type);
  void reset_channel_mappings(e_device_type type);
  void notify_ui_channel_maping_changed(e_device_type type);
  const std::array<int16_t, 16>& input_mapping() const { return router_.input_mapping(); }
  const std::array<int16_t, 12>& copy_mapping() const { return router_.copy_mapping(); }
  const std::array<int16_t, 2>& render_mapping() const { return router_.render_mapping(); }

  // ---- inputs, gains, mutes (main) ----
  void set_input_gain_db(double gain_db, unsigned flags) override;
  void set_rendering_profile(int profile, unsigned flags) override;
  double read_input_gain_db() override;
  void set_aux_gain_db(int16_t index, double gain_db, unsigned flags);
  double read_aux_gain_db(int16_t index) const;
  void set_aux_name(int16_t index, const std::string& name);
  const std::string& aux_name(int16_t index) const { return aux_names_[static_cast<size_t>(index & 1)]; }
  void switch_input_mute(int16_t index);
  bool input_mute(int16_t index) const { return router_.controls.input_mutes[static_cast<size_t>(index)].load(); }
  void switch_pass_through_mute();
  bool pass_through_mute() const { return router_.controls.mute_pass_through.load(); }
  /// The head-tracker status flag: shown and stored, never changes head tracking itself.
  void switch_headtracking_status();
  bool headtracker_status() const { return headtracker_status_; }
  void notify_passthrough_mute_changed();
  void notify_aux_mute_changed(int16_t index);
  /// Any thread: 0 auxiliary 1, 1 auxiliary 2, 2 main (rendered) input.
  void set_input_mode(int16_t mode) { router_.controls.input_mode.store(mode); }
  int16_t input_mode() const { return router_.controls.input_mode.load(); }
  int rendering_profile() const { return rendering_profile_; }
  double main_input_gain() const { return main_input_gain_; }

  // ---- headphone compensation (main) ----
  /// Reads an equaliser file for the headphones (empty: none). False, with the reason naming
  /// the line, when it cannot be used: the previous compensation stays.
  bool set_headphone_eq_file(const std::string& path, std::string* error);
  void set_headphone_eq_on(bool on);
  const std::string& headphone_eq_file() const { return headphone_eq_file_; }
  bool headphone_eq_on() const { return router_.headphone_eq.enabled(); }
  double headphone_eq_preamp_db() const { return headphone_eq_preamp_db_; }

  // ---- rate and buffer size (main) ----
  void set_sample_rate_init(double rate);
  void set_buffer_size(int frames);
  nlohmann::json get_buffer_sizes_list() const;
  bool create_common_buffersizes_vector();
  static std::string create_unsupported_samplerate_string(const std::string& name, double rate);
  double sample_rate() const { return sample_rate_.load(); }
  int buffer_size() const { return buffer_size_.load(); }
  const std::vector<int>& common_buffer_sizes() const { return common_buffer_sizes_; }
  int32_t input_state() const { return role(device_type_input).state.load(); }
  int32_t render_state() const { return role(device_type_render).state.load(); }
  int32_t copy_state() const { return role(device_type_copy_input).state.load(); }
  int32_t app_state() const { return app_state_.load(); }
  int num_input_channels() const { return role(device_type_input).channels; }
  int num_output_channels() const { return role(device_type_render).channels; }
  int num_copy_channels() const { return role(device_type_copy_input).channels; }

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
  int get_num_output_channels() override { return num_output_channels(); }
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
  uint32_t input_bridge_cushion() const { return router_.input_cushion(); }
  uint32_t render_bridge_cushion() const { return router_.render_cushion(); }
  uint32_t copy_bridge_cushion() const { return router_.copy_cushion(); }
  /// Main: frames from an input block's arrival to its rendered sound leaving the render device:
  /// the render bridge's cushion and one render block (a playback stream's buffer goes out in
  /// the cycle after it is filled); 0 without a render device. The render core's own delay to
  /// an impulse's peak (a few dozen frames, HRTF-dependent) comes on top.
  uint32_t render_path_latency_frames() const;

 protected:
  /// sink_thread (audio).
  void process_data_block(const kv_tavlin_driver_client_data_t& data) override;
  /// sink_thread: posts the clean-up to the main loop.
  void connection_broken_callback() override;

 private:
  // Main-thread helpers.
  /// Any thread: runs `task` on the main loop, unless the engine is gone by then.
  void schedule_on_main_thread(std::function<void()> task);
  /// Main: the next availability poll, one period from now.
  void arm_availability_poll();
  role_t& role(e_device_type type) { return roles_[static_cast<size_t>(type)]; }
  const role_t& role(e_device_type type) const { return roles_[static_cast<size_t>(type)]; }
  void create_input_devices_list();
  void create_output_devices_list();
  void find_sv_driver_device();
  void handle_device_list_change();
  void handle_device_change(const ad_cx_pt& device, uint32_t flags);
  void handle_connection_broken();
  void follow_default_output();
  bool render_on_default_output();
  bool move_render_alone(const ad_cx_pt& output);
  ad_cx_pt default_output_to_render() const;
  void select_device(e_device_type type, uint32_t id);
  void attach_role_device(role_t& r);
  void reselect_returned_devices(bool& stopped);
  void restore_mapping(e_device_type type, const std::vector<int16_t>& mapping);
  ad_cx_pt listed_device_with_uid(e_device_type type, const std::string& uid, bool link);
  bool listed(e_device_type type, const ad_cx_pt& device);
  void size_work_buffers();
  int nearest_offered_buffer_size(int frames) const;
  void warn(const char* title, const std::string& text);
  void on_rate_refused(const ad_cx_pt& device, double refused_rate);
  void on_rate_deadline(double requested_rate);
  void open_link_gate();
  void close_link_gate();
  void notify_mapping(e_device_type type);
  void notify_device_lists();
  void prepare_to_play(double rate, int frames);
  bool is_link(const ad_cx_pt& device) const;
  bool shares_earlier_device(e_device_type type) const;
  void apply_rate_and_size(role_t& r);
  void apply_buffer_size(role_t& r, int frames);
  void restart_role(e_device_type type);
  void restart_for_rate(e_device_type type, double rate);
  void settle_followers(e_device_type leader, double rate);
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

  // The render core for the router (audio threads).
  bool can_render() const override;
  void render_stereo(const float* const* inputs, float* left, float* right, int frames) override;
  void meter(const float* const* output, const float* const* inputs, int frames) override;
  /// sink_thread (audio).
  void process_link_block(const kv_tavlin_driver_client_data_t& data);

  adm_cx_pt adm_;
  main_loop_it& main_loop_;
  // Tasks posted to the main loop do nothing once the engine is destroyed.
  shared::lifetime_token_t life_;
  standalone_gui_it* gui_ = nullptr;

  roles_t roles_{{{device_type_input, "input", "input_device"},
                  {device_type_copy_input, "copy", "copy_input_device"},
                  {device_type_render, "render", "render_device"}}};
  ad_cx_pt link_device_;
  std::atomic<ad_cx_t*> io_link_{nullptr};  // for the link's receive thread, which compares but never owns

  std::atomic<int> buffer_size_{512};
  int rendering_profile_ = profile_headphones_movie;
  std::atomic<double> sample_rate_{48000};
  double main_input_gain_ = 0;
  std::array<std::string, 2> aux_names_;

  engine_router_t router_{roles_, *this};
  std::atomic<bool> playing_{false};
  std::mutex playback_lock_;
  // The link's blocks reach the audio side only while the gate is open; stop_playback closes
  // it and waits for a block in flight (the sink thread is not stopped with playback).
  std::atomic<bool> link_gate_open_{false};
  std::atomic<int> link_blocks_in_flight_{0};

  // A requested rate that no device has confirmed yet falls back after this long.
  std::chrono::milliseconds rate_confirm_timeout_{c_rate_confirm_timeout_ms};
  double rate_before_request_ = 0;  // the engine rate a refusal returns to
  bool headtracker_status_ = false;
  bool follow_system_output_ = false;  // the render role follows the default output
  std::string headphone_eq_file_;
  double headphone_eq_preamp_db_ = 0;

  mutable std::mutex input_devices_mutex_, output_devices_mutex_;
  std::map<uint32_t, ad_cx_pt> input_devices_, output_devices_;

  std::vector<int> common_buffer_sizes_;
  std::atomic<int32_t> app_state_{app_no_sr_change_initialized};

  std::string settings_path_;
  std::string settings_error_;
  std::vector<std::string> settings_warnings_;
  bool save_failure_reported_ = false;
  standalone_settings_t stored_settings_;

  std::array<key_command_t, 3> key_commands_;
  std::array<bool, 3> assign_flags_{};

  // Last: their threads post to the main loop and must end before anything they reach.
  delayed_post_t rate_deadline_{main_loop_};
  // The head-tracking / personalized-HRTF availability poll, re-armed by each run while the
  // engine lives; the engine owns it so that a front end without a page follows a tracker too.
  delayed_post_t availability_poll_{main_loop_};
};
