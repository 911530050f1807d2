/*
 * Runs the standalone engine without a window. run_headless first resolves the audio device
 * manager, answers --list-devices and checks the settings file. It then creates the engine with a
 * headless_gui_t that prints warnings, resolves the named devices, starts the processor and
 * applies the command-line options. The main loop runs queued main-thread work, re-selects named
 * devices when the GUI object reports a device-list change, prints a status line each second, and
 * polls a self-pipe that the signal handler writes to. On the way out the engine is destroyed
 * first, then remaining queued work runs, then the forced graph settings are released.
 */
#include "headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>

#include "devices/adm.h"
#include "link_advice.h"
#include "mixer/spatial_mixer.h"
#include "standalone/standalone_processor.h"

namespace standalone_app {

namespace {

// A type value outside the three roles prints as "?".
const char* role_name(e_device_type type) {
  switch (type) {
    case device_type_input: return "input";
    case device_type_copy_input: return "copy";
    case device_type_render: return "render";
  }
  return "?";
}

/// Prints on stderr every warning the desktop UI would show; everything else is ignored.
class headless_gui_t final : public standalone_gui_it {
 public:
  // Warns only when a role goes from a device to none, that is, when a selected device disappears;
  // a role that stays empty does not warn again.
  void notify_selected_device_update(uint32_t id, int16_t, e_device_type type) override {
    std::lock_guard lock(mutex_);
    // The modulo keeps any type value inside the three slots of selected_.
    uint32_t& last = selected_[static_cast<size_t>(type) % 3];
    if (id == 0 && last != 0) {
      std::fprintf(stderr, "warning: the %s device left the system; the %s role takes it back when it returns, unless another device is chosen\n",
                   role_name(type), role_name(type));
    }
    // Remembering the id makes the next empty notification for this role silent.
    last = id;
  }
  void display_incorrect_samplerate_warning(const std::string& name, double rate) override {
    std::fprintf(stderr,
                 "warning: render device \"%s\" switched to %.0f Hz; only 48000 and 96000 Hz are rendered, playback "
                 "stopped until it returns to the engine's rate\n",
                 name.c_str(), rate);
  }
  void display_engine_warning(const std::string&, const std::string& text) override {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
  }
  void display_incorrect_buffersize_warning() override {
    std::fprintf(stderr,
                 "warning: the selected devices share no buffer size from 32 to 2048 frames; playback not started\n");
  }
  // The remaining notifications have nothing to print without a window, so they do nothing.
  void notify_channels_mapping_changed(e_device_type, const int16_t*) override {}
  /// Main thread (the engine's device-list handling).
  void notify_device_list_changed(bool) override { list_changed_ = true; }
  /// Main thread: whether the device list changed since the last call.
  bool take_list_changed() { return std::exchange(list_changed_, false); }
  void notify_sample_rate_changed(double) override {}
  void notify_buffer_size_changed(int) override {}
  void notify_buffer_sizes_changed() override {}
  void notify_aux_mute_changed(int16_t, bool) override {}
  void notify_aux_name_changed(int16_t, const std::string&) override {}
  void notify_passthrough_mute_changed(bool) override {}
  void notify_headtracking_status_changed(bool) override {}
  void notify_input_mode_changed(int16_t) override {}
  void notify_keycommand_changed(int16_t, const std::string&) override {}
  void notify_ui_gain_db_changed(const std::string&, double, bool) override {}
  void notify_ui_rendering_profile_changed(int) override {}
  void notify_ui_solo_mute_changed(const std::vector<bool>&, const std::vector<bool>&) override {}
  void notify_ui_hrtf_available(bool, bool, bool, bool) override {}

 private:
  // Guards selected_; list_changed_ is only touched on the main thread and has no lock.
  std::mutex mutex_;
  uint32_t selected_[3] = {};
  bool list_changed_ = false;
};

// Returns null when the file cannot be opened and a discarded value when it does not parse,
// because exceptions are turned off; callers test is_discarded or is_object.
nlohmann::json read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  return nlohmann::json::parse(in, nullptr, false);
}

// A missing Link device gets the advice on how to start its daemon; any other name points to
// --list-devices.
std::string input_not_found_text(const std::string& name) {
  if (name == c_sv_device_name) return "the Sonovane Link device is not present. " + link_start_advice();
  return "no input device named \"" + name + "\" (see --list-devices)";
}

/// Input devices, or output devices without the Link device, plus the Link device as input.
uint32_t find_device(const adm_cx_pt& adm, const std::string& wanted, bool input, uint32_t link_id) {
  // The Link input and "System output" resolve to fixed ids without enumerating. Otherwise a UID
  // match wins over a name match, and the Link device is never matched by enumeration. The result
  // is 0 when nothing matches.
  if (input && wanted == c_sv_device_name) return link_id;
  if (!input && wanted == c_system_output_name) return c_system_output_device_id;
  const auto devices = adm_enum(adm, input);
  for (const auto& d : devices) {
    if (ad_instance_uid(d) == wanted && ad_name(d) != c_sv_device_name) return ad_device_id(d);
  }
  // The second pass matches display names, so it only runs when no UID matched.
  for (const auto& d : devices) {
    if (ad_name(d) == wanted && ad_name(d) != c_sv_device_name) return ad_device_id(d);
  }
  return 0;
}

/// Main thread. There is no user to choose again: a device named on the command line whose role
/// was emptied when it left (a restarted sonovane-link, an unplugged interface) takes the role
/// back once it is listed again, and playback starts again.
void reselect_named_devices(standalone_processor_t& engine, const adm_cx_pt& adm, const options_t& options) {
  // Only roles named on the command line and currently empty are looked up, so a role the engine
  // still holds is left alone.
  uint32_t input_id = 0, render_id = 0, copy_id = 0;
  if (options.input && engine.get_input_device_id() == 0)
    input_id = find_device(adm, *options.input, true, engine.get_sv_driver_device_id());
  if (options.render && engine.get_render_device_id() == 0) render_id = find_device(adm, *options.render, false, 0);
  if (options.copy && engine.get_copy_input_device_id() == 0) copy_id = find_device(adm, *options.copy, false, 0);
  // Nothing came back, so playback is left running untouched.
  if (input_id == 0 && render_id == 0 && copy_id == 0) return;
  // Devices are changed only while playback is stopped, and playback is started once after all
  // three.
  engine.stop_playback();
  if (input_id != 0) engine.set_input_device(input_id);
  if (render_id != 0) engine.set_render_device(render_id);
  if (copy_id != 0) engine.set_copy_input_device(copy_id);
  engine.start_playback();
}

// Marks the roles the settings file would give each device; a missing or unparsable file is
// treated as an empty document, so no role is marked. The map keyed by id merges a device listed
// both as input and output into one entry and sorts the output by id.
int list_devices(const adm_cx_pt& adm, const std::string& settings_path) {
  const nlohmann::json doc = read_json_file(settings_path);
  const auto roles = standalone_processor_t::find_settings_devices(adm, doc.is_discarded() ? nlohmann::json() : doc);
  std::map<uint32_t, ad_cx_pt> all;
  for (bool input : {true, false}) {
    // emplace keeps the first entry for an id, so a device present in both lists is described by
    // its input entry.
    for (const auto& d : adm_enum(adm, input)) all.emplace(ad_device_id(d), d);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, d] : all) {
    nlohmann::json role = nlohmann::json::array();
    if (id == roles.input) role.push_back("input");
    if (id == roles.render) role.push_back("render");
    if (id == roles.copy) role.push_back("copy");
    list.push_back({{"id", id},
                    {"name", ad_name(d)},
                    {"uid", ad_instance_uid(d)},
                    {"inputs", ad_num_input_channels(d)},
                    {"outputs", ad_num_output_channels(d)},
                    {"rate", ad_sample_rate(d)},
                    {"buffer_sizes", ad_buffer_sizes(d, ad_sample_rate(d))},
                    {"role", role}});
  }
  std::printf("%s\n", list.dump(2).c_str());
  return 0;
}

// "none" is reported whenever the role has no device, whatever the engine's state value says.
const char* state_name(bool has_device, int32_t state) {
  if (!has_device) return "none";
  switch (state) {
    case device_ready: return "ready";
    case device_restarting: return "restarting";
    case device_unconfirmed: return "waiting";
    case device_refused: return "refused";
  }
  return "?";
}

// Takes the loudest meter of the set (0 before rendering, 1 after, as print_status uses it); with
// no meters it reports -72 dB.
float peak_db(standalone_processor_t& engine, int which) {
  std::vector<float> peaks;
  engine.metal_load_meters(peaks, which, true);
  return peaks.empty() ? -72.0f : *std::max_element(peaks.begin(), peaks.end());
}

void print_status(standalone_processor_t& engine, bool json) {
  const char* input = state_name(engine.get_input_device_id() != 0, engine.input_state());
  const char* render = state_name(engine.get_render_device_id() != 0, engine.render_state());
  const char* copy = state_name(engine.get_copy_input_device_id() != 0, engine.copy_state());
  const float pre = peak_db(engine, 0), post = peak_db(engine, 1);
  if (json) {
    const nlohmann::json line = {{"pre_peak_db", pre}, {"post_peak_db", post},  {"rate", engine.sample_rate()},
                                 {"buffer", engine.buffer_size()}, {"input", input}, {"render", render},
                                 {"copy", copy}, {"playing", engine.is_playing()},
                                 // The rendered path's cushion, and the latency from an input block's
                                 // arrival to its sound leaving the render device.
                                 {"cushion_frames", engine.render_bridge_cushion()},
                                 {"latency_frames", engine.render_path_latency_frames()},
                                 {"latency_ms", 1000.0 * engine.render_path_latency_frames() / engine.sample_rate()},
                                 {"tracker", engine.head_tracker_present()},
                                 {"tracking", engine.head_tracking_applied()}};
    std::printf("%s\n", line.dump().c_str());
  } else {
    // "tracked": the rendering follows a tracker; "tracker": one is sending, tracking is off.
    const char* tracking = engine.head_tracking_applied() ? "tracked"
                           : engine.head_tracker_present() ? "tracker"
                                                           : "no tracker";
    std::printf("pre %6.1f dB | post %6.1f dB | %.0f Hz | %d frames | input %s | render %s | copy %s | %s | %s\n",
                pre, post, engine.sample_rate(), engine.buffer_size(), input, render, copy,
                engine.is_playing() ? "playing" : "stopped", tracking);
  }
  // Flushing makes each line appear at once when stdout is a pipe or file.
  std::fflush(stdout);
}

/// Main thread: --track and --hrtf become the user's choice, as the page's buttons make it; the
/// switch not given keeps its stored choice.
void apply_hrtf_options(standalone_processor_t& engine, const options_t& options) {
  // Neither switch given: the stored choices are left as they are. Otherwise value_or fills the
  // missing switch from the engine's current state.
  if (!options.track && !options.hrtf) return;
  engine.choose_hrtf_switches(options.track.value_or(engine.head_tracking_on()),
                              options.hrtf.value_or(engine.hrtf_mode() != 0));
}

// Exit code 2 marks a usage error.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "tavlin-standalone: %s\n", text.c_str());
  return 2;
}

// Written by the handler (on whichever thread the kernel picked), read by the main loop.
int g_stop_pipe[2] = {-1, -1};

// Only write, an async-signal-safe call, is made here. errno is saved and restored because write
// may change it under the interrupted code.
void on_stop_signal(int) {
  const int saved_errno = errno;
  const char byte = 1;
  // The write end is non-blocking, so a full pipe makes the write fail instead of blocking the
  // handler.
  [[maybe_unused]] const ssize_t n = write(g_stop_pipe[1], &byte, 1);  // a full pipe already says "stop"
  errno = saved_errno;
}

/// Main thread. Waits for SIGINT or SIGTERM up to `timeout`; true when one arrived.
bool stop_requested(std::chrono::milliseconds timeout) {
  // The byte is never read back, so after one signal every later call sees the pipe readable and
  // returns true at once.
  pollfd fd{g_stop_pipe[0], POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(timeout.count())) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace

void catch_stop_signals() {
  // O_NONBLOCK serves the handler's write; O_CLOEXEC keeps the pipe out of any child process.
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("tavlin-standalone: pipe2");
    std::exit(1);
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // SA_RESTART lets system calls interrupted by the handler on any thread resume instead of
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, a closed reader of stdout (status piped into head) makes writes fail
  // rather than end the process.
  signal(SIGPIPE, SIG_IGN);
}

// All three devices are resolved before anything changes, so a missing device returns an error
// with the engine untouched. Profile and gain changes here also carry flag_tell_ui, unlike the
// headless start-up path.
bool apply_engine_options(standalone_processor_t& engine, const adm_cx_pt& adm, const options_t& options,
                          std::string& error) {
  uint32_t input_id = 0, render_id = 0, copy_id = 0;
  if (options.input && !(input_id = find_device(adm, *options.input, true, engine.get_sv_driver_device_id()))) {
    error = input_not_found_text(*options.input);
    return false;
  }
  if (options.render && !(render_id = find_device(adm, *options.render, false, 0))) {
    error = "no output device named \"" + *options.render + "\" (see --list-devices)";
    return false;
  }
  if (options.copy && !(copy_id = find_device(adm, *options.copy, false, 0))) {
    error = "no output device named \"" + *options.copy + "\" (see --list-devices)";
    return false;
  }
  // Playback is stopped around device, rate and buffer changes and restarted only in this case.
  if (options.overrides_devices()) {
    engine.stop_playback();
    if (options.input) engine.set_input_device(input_id);
    if (options.render) engine.set_render_device(render_id);
    if (options.copy) engine.set_copy_input_device(copy_id);
    if (options.rate_hz) engine.set_sample_rate_init(*options.rate_hz);
    if (options.buffer_frames) engine.set_buffer_size(*options.buffer_frames);
  }
  const int tell_ui = flag_apply_to_mixer | flag_store_in_front_end | flag_tell_ui;
  if (options.profile) engine.set_rendering_profile(*options.profile, tell_ui);
  if (options.gain_db) engine.set_input_gain_db(*options.gain_db, tell_ui);
  // --aux 1 or 2 becomes input mode 0 or 1.
  if (options.aux) engine.set_input_mode(static_cast<int16_t>(*options.aux - 1));
  // Channels are numbered from 1 on the command line and from 0 in the engine.
  for (int channel : options.muted_channels) engine.patch_solo_mute(channel - 1, false, true);
  apply_hrtf_options(engine, options);
  if (options.overrides_devices()) engine.start_playback();
  return true;
}

int run_headless(const options_t& options) {
  // Without --settings the engine's default path is used, for listing and for running.
  const std::string settings_path = options.settings.value_or(standalone_processor_t::default_settings_path());
  adm_cx_pt adm;
  try {
    // Failing to open the device manager is a run-time failure, exit code 1.
    adm = adm_default();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavlin-standalone: cannot list the audio devices: %s\n", e.what());
    return 1;
  }
  // Listing needs no engine and returns before one is created.
  if (options.list_devices) return list_devices(adm, settings_path);

  // An explicitly named settings file must be readable; the default one may be missing.
  nlohmann::json settings_doc;
  {
    // The error_code forms keep filesystem failures from throwing; a failed exists() counts as
    // missing.
    std::error_code ec;
    const bool exists = std::filesystem::exists(settings_path, ec);
    // A directory or an unreadable file given with --settings is a usage error; a bad default file
    // is left for the engine to report.
    if (options.settings && exists && (std::filesystem::is_directory(settings_path, ec) || !std::ifstream(settings_path))) {
      return usage_error("cannot read the settings file " + settings_path);
    }
    if (exists) settings_doc = read_json_file(settings_path);
    if (options.settings && exists && (settings_doc.is_discarded() || !settings_doc.is_object())) {
      return usage_error("the settings file " + settings_path + " is not a JSON object of settings");
    }
  }

  // As every tracking front end: the head-tracker receiver runs and user sets load in the background.
  spatial_mixer_register({.head_tracking = true, .load_sets_in_background = true});
  main_queue_t queue;
  headless_gui_t gui;
  auto engine = std::make_unique<standalone_processor_t>(adm, queue, link_names_t::from_environment());
  engine->set_settings_path(settings_path);
  // Every usage error after the engine exists goes through here, so destroying the engine on
  // return does not write the settings file.
  auto fail = [&](const std::string& text) {
    engine->set_settings_path("");  // nothing was changed: leave the file as it is
    return usage_error(text);
  };

  if (options.eq_file) {
    std::string why;
    // The word "off" is taken before any file lookup, so a file named off must be given with a
    // path such as ./off.
    if (*options.eq_file == "off") {
      engine->set_headphone_eq_on(false);
    } else if (engine->set_headphone_eq_file(*options.eq_file, &why)) {
      engine->set_headphone_eq_on(true);
    } else {
      return fail("--eq " + *options.eq_file + ": " + why);
    }
  }

  // Devices are resolved before start_processor, so a missing device ends the run before the
  // engine starts.
  uint32_t input_id = 0, render_id = 0, copy_id = 0;
  if (options.input && !(input_id = find_device(adm, *options.input, true, engine->get_sv_driver_device_id()))) {
    return fail(input_not_found_text(*options.input));
  }
  if (options.render && !(render_id = find_device(adm, *options.render, false, 0))) {
    return fail("no output device named \"" + *options.render + "\" (see --list-devices)");
  }
  if (options.copy && !(copy_id = find_device(adm, *options.copy, false, 0))) {
    return fail("no output device named \"" + *options.copy + "\" (see --list-devices)");
  }

  engine->start_processor(&gui);
  // A non-empty error means the file existed but was rejected by the engine, which kept a copy
  // with a .bad suffix and uses the defaults.
  if (!engine->settings_error().empty()) {
    std::fprintf(stderr, "warning: settings file not used (%s); it was kept as %s.bad and the defaults apply\n",
                 engine->settings_error().c_str(), settings_path.c_str());
  }
  // Finds the devices the settings file names, to warn about stored roles whose device is absent.
  const auto stored = standalone_processor_t::find_settings_devices(adm, settings_doc.is_object() ? settings_doc : nlohmann::json());
  for (const auto& [key, found, given] : {std::tuple{"input_device", stored.input, options.input.has_value()},
                                          std::tuple{"render_device", stored.render, options.render.has_value()},
                                          std::tuple{"copy_input_device", stored.copy, options.copy.has_value()}}) {
    // No warning when the role was given on the command line, its stored device was found, or the
    // file has no entry for it.
    if (given || found != 0 || !settings_doc.is_object() || !settings_doc.contains(key)) continue;
    // Only a stored Link input gets the advice on starting its daemon.
    const bool link = std::string_view(key) == "input_device" && settings_input_is_link(settings_doc);
    std::fprintf(stderr, "warning: the %s \"%s\" of the settings file is not present; that role is empty%s%s\n", key,
                 settings_doc[key].value("device_name", std::string()).c_str(), link ? ". " : "",
                 link ? link_start_advice().c_str() : "");
  }

  // Same sequence as apply_engine_options, after start_processor so the command line overrides
  // what the settings loaded.
  if (options.overrides_devices()) {
    engine->stop_playback();
    if (options.input) engine->set_input_device(input_id);
    if (options.render) engine->set_render_device(render_id);
    if (options.copy) engine->set_copy_input_device(copy_id);
    if (options.rate_hz) engine->set_sample_rate_init(*options.rate_hz);
    if (options.buffer_frames) engine->set_buffer_size(*options.buffer_frames);
  }
  // flag_tell_ui is left out here, since no window shows the change.
  if (options.profile) engine->set_rendering_profile(*options.profile, flag_apply_to_mixer | flag_store_in_front_end);
  if (options.gain_db) engine->set_input_gain_db(*options.gain_db, flag_apply_to_mixer | flag_store_in_front_end);
  if (options.aux) engine->set_input_mode(static_cast<int16_t>(*options.aux - 1));
  for (int channel : options.muted_channels) engine->patch_solo_mute(channel - 1, false, true);
  apply_hrtf_options(*engine, options);
  // Playback starts unconditionally, including after the stop above.
  engine->start_playback();
  // Checked after start, once the settings and options have settled the roles; a render role is
  // not required while a copy device is set.
  if (engine->get_input_device_id() == 0) {
    std::fprintf(stderr, "warning: no input device is selected: choose one with --input (see --list-devices)\n");
  } else if (engine->get_render_device_id() == 0 && engine->get_copy_input_device_id() == 0) {
    std::fprintf(stderr, "warning: no render device is selected: choose one with --render (see --list-devices)\n");
  }

  // next_status advances by a fixed second, so status lines keep their rhythm instead of drifting
  // with loop delays.
  auto next_status = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    queue.run_pending();
    if (gui.take_list_changed()) reselect_named_devices(*engine, adm, options);
    // The 50 ms poll bounds how long queued work and device-list changes wait.
    if (stop_requested(std::chrono::milliseconds(50))) break;
    if (std::chrono::steady_clock::now() >= next_status) {
      print_status(*engine, options.json);
      next_status += std::chrono::seconds(1);
    }
  }
  // On the way out after SIGINT/SIGTERM (here, not in a signal handler): the engine stops its
  // devices and saves the settings first, then the graph settings this process forced
  // (clock.force-rate / clock.force-quantum) are given back, once.
  engine.reset();
  // Runs main-thread work queued while the engine shut down.
  queue.run_pending();
  adm_release_forced_settings(adm);
  return 0;
}

}  // namespace standalone_app
