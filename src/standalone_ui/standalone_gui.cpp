/*
 * Acts as the controller between the standalone engine and two web pages: the main page, built in
 * the constructor, and a settings page opened on demand. Messages from a page (js2cpp_*) are
 * checked and then passed to the standalone_processor_t engine. Engine notifications (notify_*)
 * mostly go back through schedule_on_main_thread, so the page call runs on the UI thread and reads
 * engine state at that moment. Opening the settings window snapshots the engine's settings; OK
 * writes the settings file, while Cancel or a close request restores the snapshot. Personal HRTF
 * checks run on a detached worker that reports through a mutex-guarded shared job, and file
 * choosers and the key monitor hold a life token so late callbacks do nothing.
 */
#include "standalone_ui/standalone_gui.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "component/channel_names.h"
#include "foundation/lgr.h"
#include "foundation/rate_text.h"
#include "foundation/utils.h"
#include "meters/meter_view.h"
#include "mixer/personal_hrtf.h"
#include "standalone/key_commands.h"
#include "ui/control_id.h"
#include "ui/gain_throttle.h"

namespace {

using ui::control_hash;

// These are the same dB bounds used when the settings file is read. js2cpp_input_gain clamps page
// gains into them.
constexpr double c_min_gain_db = -120.0;
constexpr double c_max_gain_db = 20.0;
// A gain set from the page is applied to the mixer, stored in the front end and reported back to
// the UI.
constexpr unsigned c_page_gain_flags = flag_apply_to_mixer | flag_store_in_front_end | flag_tell_ui;

// True for 0..count-1; notifications with an index outside that range are dropped.
bool valid_index(int16_t index, int16_t count) { return index >= 0 && index < count; }

}  // namespace

// Built once, on the first call, from the 12 bed_7_1_4 page names; a function-local static is
// initialised only once even with concurrent callers. Each character passes through unsigned char
// before toupper, which avoids undefined behaviour for negative char values.
const std::array<std::string, 12>& standalone_gui_t::atmos_channels() {
  static const std::array<std::string, 12> labels = [] {
    std::array<std::string, 12> upper;
    for (size_t c = 0; c < upper.size(); ++c) {
      for (const char* p = chn::bed_7_1_4()[c].page_name; *p != '\0'; ++p) {
        upper[c] += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
      }
    }
    return upper;
  }();
  return labels;
}

// Joins the device name and the rate as formatted by shared::khz_text.
// display_incorrect_samplerate_warning builds this text before posting it.
std::string standalone_gui_t::samplerate_warning_text(const std::string& device_name, double rate) {
  return device_name + " was switched to sample rate " + shared::khz_text(rate) + " kHz" +
         ".\n This sample rate is not supported";
}

// ---- construction ----

struct standalone_gui_t::personal_hrtf_job_t {
  // The job is shared with a detached worker through a shared_ptr, so it outlives whichever of the
  // two finishes last. owner becomes nullptr once the controller is being destroyed.
  std::mutex mutex;  // held while the worker posts its outcome, and to clear `owner`
  standalone_gui_t* owner = nullptr;
};

// The meter view is created here but attached only in js2cpp_page_loaded, once the page exists.
// The key-monitor timer keeps retrying the global key monitor until it installs.
standalone_gui_t::standalone_gui_t(ui_platform_it& platform, standalone_processor_t& processor,
                                   main_loop_it& main_loop)
    : base_gui_t(processor, main_loop), platform_(platform), engine_(processor),
      personal_job_(std::make_shared<personal_hrtf_job_t>()) {
  personal_job_->owner = this;
  web_view_ = std::make_shared<web_view_t>(platform_.create_web_view_backend(),
                                           platform_.html_path("html/standalone.html"), c_main_view_width_pt,
                                           c_main_view_height_pt, std::initializer_list<web_view_named_cb_t>{},
                                           main_startup_object());
  register_common_handlers(*web_view_);
  // Meters over the page: stripes and text (no waveform), attached once the page has loaded.
  meter_view_ = std::make_shared<meter_view_t>(c_meter_view_width_pt, c_meter_view_initial_height_pt,
                                               metal_meter_stream_descriptors(standalone_processor_t::c_mixer_inputs, 0, 0),
                                               &processor,
                                               std::vector{metal_rendering_slot_stripes, metal_rendering_slot_text});
  platform_.main_window().set_content(*web_view_);
  adjust_size(engine_.get_num_input_channels());
  // Head-tracking and personal-set availability is the engine's own poll (it tells this
  // controller through notify_ui_hrtf_available), so a page never races it.
  start_timer(c_timer_key_monitor, c_timer_period_ms);
  platform_.main_window().set_key_press_handler([this](const ui_key_press_t& key) { on_key_press(key); });
}

standalone_gui_t::~standalone_gui_t() {
  {
    // An install still running finishes on its own; its outcome is not posted any more.
    std::lock_guard lock(personal_job_->mutex);
    // Because owner is cleared under the mutex, a worker has either finished posting before this
    // point or will see nullptr and post nothing.
    personal_job_->owner = nullptr;
  }
  platform_.main_window().set_meter_view(nullptr);  // it reads the engine, which goes after us
  platform_.main_window().set_key_press_handler({});
  // The settings window is released before its view.
  settings_window_.reset();
  settings_view_.reset();
  while (!timers_.empty()) stop_timer(timers_.begin()->first);
}

// Initial values handed to the main page when its view is created.
nlohmann::json standalone_gui_t::main_startup_object() {
  return {{"hrtf_on", engine_.read_hrtf()},
          {"solo_mute", solos_mutes(engine_)},
          {"plugin_version", tavlin_version_string()},
          {"num_input_channels", standalone_processor_t::c_mixer_inputs},
          {"allow_context_menu", false},
          {"ht_writable", engine_.is_ht_prop_writable()},
          {"hrtf_writable", engine_.is_hrtf_prop_writable()},
          {"head_tracking_on", engine_.read_head_tracking()},
          {"main_input_gain_db", engine_.read_input_gain_db()},
          {"num_input_device_channels", engine_.num_input_channels()},
          {"aux_input_gain_db_1", engine_.read_aux_gain_db(0)},
          {"aux_input_gain_db_2", engine_.read_aux_gain_db(1)}};
}

nlohmann::json standalone_gui_t::settings_startup_object() {
  // The channel counts are fixed here: 2 aux, 12 copy, 12 input and 2 render. The 12 matches the
  // bed channels, and the 2 render channels match out_L and out_R in channel_control_ids.
  return {{"num_aux_channels", 2},
          {"num_copy_channels", 12},
          {"num_input_channels", 12},
          {"num_render_channels", 2},
          {"input_aux_name_1", engine_.aux_name(0)},
          {"input_aux_name_2", engine_.aux_name(1)},
          {"personal_hrtf", personal_hrtf_status()},
          {"headphone_eq", headphone_eq_status()}};
}

// ---- platform hooks ----

void standalone_gui_t::start_timer(int id, int period_ms) {
  // The key-monitor timer is the only timer. Any other id is logged and ignored, and starting a
  // timer that is already running does nothing.
  if (id != c_timer_key_monitor) {
    lgr_err(lgr_area_ui_timers, "standalone_gui_t::start_timer called with invalid device type");
    return;
  }
  if (timers_.count(id) != 0) return;
  // Whole seconds, as the timers have always run; never below one second.
  const int interval_ms = std::max(1, period_ms / 1000) * 1000;
  const uint64_t handle = platform_.start_repeating_timer(interval_ms, [this] { check_accessability_status(); });
  timers_[id] = handle;
}

void standalone_gui_t::stop_timer(int id) {
  if (id != c_timer_key_monitor) {
    lgr_err(lgr_area_ui_timers, "standalone_gui_t::start_timer called with invalid device type");
    return;
  }
  const auto it = timers_.find(id);
  // Stopping a timer that is not running does nothing.
  if (it == timers_.end()) return;
  platform_.stop_repeating_timer(it->second);
  timers_.erase(it);
}

void standalone_gui_t::set_size(int width_pt, int height_pt) {
  base_gui_t::set_size(width_pt, height_pt);
  platform_.main_window().set_content_size(width_pt, height_pt);
}

void standalone_gui_t::hide_pointer_and_remember_position() { platform_.hide_pointer_and_remember_position(); }
void standalone_gui_t::restore_pointer_position_and_show() { platform_.restore_pointer_position_and_show(); }

// ---- key commands ----

void standalone_gui_t::check_accessability_status() {
  // Runs on each timer tick until a monitor is installed, then stops its own timer. While the
  // platform offers no global monitor, each tick returns at once. The life token makes key presses
  // that arrive after this controller is gone do nothing.
  if (key_monitor_installed_ || !platform_.global_key_monitor_available()) return;
  const bool installed = platform_.install_global_key_monitor([this, alive = life_token()](const ui_key_press_t& key) {
    if (alive.lock()) on_key_press(key);
  });
  if (!installed) return;
  key_monitor_installed_ = true;
  stop_timer(c_timer_key_monitor);
}

void standalone_gui_t::assign_keycommand(int slot) {
  // Slots 0 to 2 enter assignment mode. -1 (the disable button) or any other value leaves it, and
  // the engine is told the slot in every case.
  assigning_keycommand_ = slot >= 0 && slot <= 2;
  engine_.activate_keycommand_assign(slot);
}

namespace {

// Keys the settings page keeps while a field waits for a combination: Escape and Tab leave the
// field, and a modifier pressed alone is the start of a combination, not one.
bool stays_with_the_page(uint32_t keyval) {
  constexpr uint32_t c_escape = 0xff1b, c_tab = 0xff09, c_left_tab = 0xfe20;
  constexpr uint32_t c_first_modifier = 0xffe1, c_last_modifier = 0xffee;  // Shift_L … Hyper_R
  constexpr uint32_t c_first_iso_modifier = 0xfe01, c_last_iso_modifier = 0xfe13;  // ISO_Lock … Level5_Lock
  // Any key outside these values is taken for the assignment by capture_key_to_assign.
  return keyval == c_escape || keyval == c_tab || keyval == c_left_tab ||
         (keyval >= c_first_modifier && keyval <= c_last_modifier) ||
         (keyval >= c_first_iso_modifier && keyval <= c_last_iso_modifier);
}

}  // namespace

bool standalone_gui_t::capture_key_to_assign(const ui_key_press_t& key) {
  // true tells the window the key is taken. Outside assignment mode, and for the keys
  // stays_with_the_page keeps, false lets the page handle the key.
  if (!assigning_keycommand_ || stays_with_the_page(key.keyval)) return false;
  on_key_press(key);
  return true;
}

void standalone_gui_t::on_key_press(const ui_key_press_t& key) {
  // Presses that key_command_from_gdk turns into no command are ignored. The engine decides
  // whether a command is assigned or executed.
  const auto command = key_command_from_gdk(gdk_key_event_t{key.hardware_keycode, key.keyval, key.state});
  if (command) engine_.assign_or_execute_keycommand(command->key_code, command->modifiers);
}

// ---- queued page calls ----

void standalone_gui_t::queue_main(std::string name, nlohmann::json arg) {
  // The name and argument are moved into the task, so the page call runs later on the main thread
  // with its own copies.
  schedule_on_main_thread([this, name = std::move(name), arg = std::move(arg)] { call_page(name, arg); });
}

void standalone_gui_t::queue_settings(std::string name, nlohmann::json arg) {
  schedule_on_main_thread([this, name = std::move(name), arg = std::move(arg)] {
    // If the settings view has closed before the task runs, the call is dropped.
    if (settings_view_) settings_view_->call_js_fn(name, arg);
  });
}

// ---- main page messages ----

void standalone_gui_t::reset_default_aux_names() {
  engine_.set_aux_name(0, c_default_aux_names[0]);
  engine_.set_aux_name(1, c_default_aux_names[1]);
}

void standalone_gui_t::js2cpp_on_click(const nlohmann::json& message) {
  const std::string id = ui::json_string(message, "control_id");
  // Case labels are control_hash values of literals, so two ids with the same hash would fail to
  // compile as duplicate cases. The engine numbers the inputs as aux 1 = 0, aux 2 = 1 and main =
  // 2.
  switch (control_hash(id)) {
    case control_hash("main_input_mute"): engine_.switch_input_mute(2); break;
    case control_hash("aux_input_mute_1"): engine_.switch_input_mute(0); break;
    case control_hash("aux_input_mute_2"): engine_.switch_input_mute(1); break;
    case control_hash("main_input_button"): engine_.set_input_mode(2); break;
    case control_hash("aux_input_button_1"): engine_.set_input_mode(0); break;
    case control_hash("aux_input_button_2"): engine_.set_input_mode(1); break;
    case control_hash("passthrough_mute_button"): engine_.switch_pass_through_mute(); break;
    case control_hash("btn_headtracker"): engine_.switch_headtracking_status(); break;
    case control_hash("keycommand_main_input_button"): assign_keycommand(2); break;
    case control_hash("keycommand_aux_input_1_button"): assign_keycommand(0); break;
    case control_hash("keycommand_aux_input_2_button"): assign_keycommand(1); break;
    case control_hash("keycommand_disable"): assign_keycommand(-1); break;
    case control_hash("keycommands_reset_button"): engine_.reset_keycommands(); break;
    case control_hash("input_device_channel_reset_button"):
      // Resetting the input mapping also restores the default aux names.
      reset_default_aux_names();
      engine_.reset_channel_mappings(device_type_input);
      break;
    case control_hash("copy_input_device_channel_reset_button"):
      engine_.reset_channel_mappings(device_type_copy_input);
      break;
    case control_hash("render_device_channel_reset_button"): engine_.reset_channel_mappings(device_type_render); break;
    case control_hash("reset_all_button"):
      engine_.reset_keycommands();
      reset_default_aux_names();
      engine_.reset_channel_mappings(device_type_input);
      engine_.reset_channel_mappings(device_type_render);
      engine_.reset_channel_mappings(device_type_copy_input);
      break;
    case control_hash("settings_button"): activate_settings_view(); break;
    case control_hash("personal_hrtf_button"): choose_personal_hrtf(); break;
    case control_hash("headphone_eq_button"): choose_headphone_eq(); break;
    case control_hash("headphone_eq_clear_button"): use_headphone_eq_file(""); break;
    case control_hash("headphone_eq_switch"):
      engine_.set_headphone_eq_on(!engine_.headphone_eq_on());
      send_headphone_eq_status();
      break;
    case control_hash("ok_button"):
      // OK closes the window first and then writes the file; save_settings_to_file reports a
      // failed save itself.
      close_settings_window();
      engine_.save_settings_to_file();
      break;
    // Cancel restores the snapshot taken when the window opened.
    case control_hash("cancel_button"): cancel_settings(); break;
    // Ids not handled here go to base_gui_t.
    default: base_gui_t::js2cpp_on_click(message); break;
  }
}

void standalone_gui_t::js2cpp_input_gain(const nlohmann::json& message) {
  const auto it = message.find("val_db");
  if (it == message.end() || !it->is_number()) {
    lgr_err(lgr_area_ui, "standalone_gui_t::js2cpp_input_gain without a number \"val_db\"");
    return;
  }
  // Out-of-range values are clamped rather than refused: 30 becomes 20 and -200 becomes -120.
  const double gain_db = std::clamp(it->get<double>(), c_min_gain_db, c_max_gain_db);
  const std::string id = ui::json_string(message, "control_id");
  switch (control_hash(id)) {
    case control_hash("main_input_gain"): engine_.set_input_gain_db(gain_db, c_page_gain_flags); break;
    case control_hash("aux_input_gain_1"): engine_.set_aux_gain_db(0, gain_db, c_page_gain_flags); break;
    case control_hash("aux_input_gain_2"): engine_.set_aux_gain_db(1, gain_db, c_page_gain_flags); break;
    // An unknown control id is ignored without a log entry.
    default: break;
  }
}

void standalone_gui_t::js2cpp_page_loaded(const nlohmann::json& message) {
  base_gui_t::js2cpp_page_loaded(message);
  // The meters are attached only now that the page exists.
  if (meter_view_) platform_.main_window().set_meter_view(meter_view_);
  for (int16_t index = 0; index < 3; ++index) engine_.notify_aux_mute_changed(index);
  engine_.notify_ui_headtracking_device_changed();
  notify_aux_name_changed(0, engine_.aux_name(0));
  notify_aux_name_changed(1, engine_.aux_name(1));
  nlohmann::json labels = nlohmann::json::array();
  for (const std::string& label : atmos_channels()) labels.push_back(label);
  call_page("cpp2js_au_channels_changed", {{"layout", {{"au_channels", labels}}}});
  queue_main("cpp2js_headtracking_changed", {{"headtracking_status", engine_.head_tracking_on()}});
  notify_ui_rendering_profile_changed(engine_.rendering_profile());
  notify_ui_gain_db_changed("main_input_gain", engine_.read_input_gain_db(), false);
  notify_ui_gain_db_changed("aux_input_gain_1", engine_.read_aux_gain_db(0), false);
  notify_ui_gain_db_changed("aux_input_gain_2", engine_.read_aux_gain_db(1), false);
}

// ---- settings window ----

void standalone_gui_t::activate_settings_view() {
  // A second click while the window is open does nothing. The snapshot is taken before the page
  // exists, so Cancel returns to the state before any change made in the window.
  if (settings_view_) return;
  engine_.store_current_settings();
  settings_view_ = std::make_shared<web_view_t>(
      platform_.create_web_view_backend(), platform_.html_path("html/settings.html"), c_settings_width_pt,
      c_settings_height_pt,
      std::initializer_list<web_view_named_cb_t>{
          {"js2cpp_on_click", [this](const nlohmann::json& m) { js2cpp_on_click(m); }},
          {"js2cpp_on_popup", [this](const nlohmann::json& m) { js2cpp_on_popup(m); }},
          {"js2cpp_aux_name_set", [this](const nlohmann::json& m) { js2cpp_aux_name_set(m); }},
          {"js2cpp_settings_loaded", [this](const nlohmann::json& m) { js2cpp_settings_loaded(m); }},
          {"js2cpp_channel_selected", [this](const nlohmann::json& m) { js2cpp_channel_selected(m); }},
      },
      settings_startup_object());
  ui_window_options_t options;
  options.title = "Settings";
  options.width_pt = c_settings_width_pt;
  options.height_pt = c_settings_height_pt;
  options.closable = false;
  options.transient_for = &platform_.main_window();
  settings_window_ = platform_.open_window(*settings_view_, options);
  // If no window could be opened, no handlers are installed and nothing is shown.
  if (!settings_window_) return;
  settings_window_->set_key_press_handler([this](const ui_key_press_t& key) { on_key_press(key); });
  // The field waiting for a combination would keep the key for itself (it cancels every key
  // so that the page does nothing else with it): the window takes it first.
  settings_window_->set_key_capture_handler([this](const ui_key_press_t& key) { return capture_key_to_assign(key); });
  // Closed from the window manager: the user leaves without OK, which is Cancel.
  settings_window_->set_close_request_handler([this] { cancel_settings(); });
  settings_window_->present();
}

void standalone_gui_t::cancel_settings() {
  // Values are restored before the window closes; close_settings_window then also ends any key
  // assignment in progress.
  engine_.load_values_from_stored_settings();
  close_settings_window();
}

void standalone_gui_t::close_settings_window() {
  // Assignment mode is left first, so the engine does not keep waiting for a key after the field
  // is gone.
  if (assigning_keycommand_) assign_keycommand(-1);
  settings_window_.reset();
  if (!settings_view_) return;
  // OK and Cancel arrive through the settings page itself: its web view (and the page engine
  // that is delivering the message) must outlive the handler, so it is released from the
  // main loop afterwards.
  platform_.post_to_main_thread([view = std::move(settings_view_)] {});
  // The explicit reset leaves settings_view_ empty whatever state the move left it in.
  settings_view_.reset();
}

void standalone_gui_t::change_settings_window_status(bool active) {
  if (!settings_window_) return;
  // Active puts the window behind others, and inactive hides it; without a window nothing happens.
  if (active) {
    settings_window_->show_behind();
  } else {
    settings_window_->hide();
  }
}

// ---- settings page messages ----

void standalone_gui_t::restart_playback_with(void (standalone_processor_t::*set)(uint32_t), uint32_t id) {
  // The device changes only while playback is stopped.
  engine_.stop_playback();
  (engine_.*set)(id);
  engine_.start_playback();
}

void standalone_gui_t::js2cpp_on_popup(const nlohmann::json& message) {
  const std::string id = ui::json_string(message, "control_id");
  const auto value_it = message.find("value");
  // value must be a number from 0 to UINT32_MAX. A fractional number in that range passes and is
  // converted toward zero, so 512.7 becomes 512.
  const bool has_value = value_it != message.end() && value_it->is_number() && value_it->get<double>() >= 0 &&
                         value_it->get<double>() <= static_cast<double>(UINT32_MAX);
  const uint32_t value = has_value ? value_it->get<uint32_t>() : 0;
  const uint32_t hash = control_hash(id);
  const bool known = hash == control_hash("samplerate_popup") || hash == control_hash("buffersize_popup") ||
                     hash == control_hash("render_device_popup") || hash == control_hash("input_device_popup") ||
                     hash == control_hash("copy_input_device_popup");
  // An unknown id is logged before the value check, so the log names that reason rather than a
  // missing value.
  if (!known) {
    lgr_err(lgr_area_ui, "standalone_gui_t::js2cpp_on_popup called with invalid control ID: %s", id.c_str());
    return;
  }
  if (!has_value) {
    lgr_err(lgr_area_ui, "standalone_gui_t::js2cpp_on_popup without an unsigned \"value\" for %s", id.c_str());
    return;
  }
  switch (hash) {
    // Sample rate and buffer size go straight to the engine; only device changes restart playback
    // here.
    case control_hash("samplerate_popup"): engine_.set_sample_rate_init(value); break;
    case control_hash("buffersize_popup"): engine_.set_buffer_size(static_cast<int>(value)); break;
    case control_hash("render_device_popup"):
      restart_playback_with(&standalone_processor_t::set_render_device, value);
      break;
    case control_hash("input_device_popup"): restart_playback_with(&standalone_processor_t::set_input_device, value); break;
    case control_hash("copy_input_device_popup"):
      restart_playback_with(&standalone_processor_t::set_copy_input_device, value);
      break;
    default: break;
  }
}

void standalone_gui_t::js2cpp_aux_name_set(const nlohmann::json& message) {
  const auto index = message.find("aux_index");
  const auto name = message.find("aux_name");
  if (index == message.end() || !index->is_number_integer() || name == message.end() || !name->is_string()) {
    lgr_err(lgr_area_ui, "standalone_gui_t::js2cpp_aux_name_set without \"aux_index\" and \"aux_name\"");
    return;
  }
  const int64_t aux_index = index->get<int64_t>();
  if (aux_index < 0 || aux_index > 1) return;  // the engine has two auxiliary inputs
  engine_.set_aux_name(static_cast<int16_t>(aux_index), name->get<std::string>());
}

namespace {

// Records where a mapping control's choice goes: the channel index in that role's table, and the
// role.
struct mapped_channel_t {
  uint16_t channel;
  e_device_type type;
};

// control_id hash → mapped channel, for the ids of the three mapping tables.
const std::map<uint32_t, mapped_channel_t>& channel_control_ids() {
  static const std::map<uint32_t, mapped_channel_t> ids = [] {
    std::map<uint32_t, mapped_channel_t> m;
    // Bed channel c maps to "in_<name>" and "copy_<name>" at index c. Input channels 12 to 15 use
    // "in_Ch13" to "in_Ch16" (c + 1), and render has out_L at 0 and out_R at 1. That gives 16
    // input, 12 copy and 2 render entries.
    for (uint16_t c = 0; c < 12; ++c) {
      const char* name = chn::bed_7_1_4()[c].page_name;
      m[control_hash(std::string("in_") + name)] = {c, device_type_input};
      m[control_hash(std::string("copy_") + name)] = {c, device_type_copy_input};
    }
    for (uint16_t c = 12; c < 16; ++c) {
      m[control_hash("in_Ch" + std::to_string(c + 1))] = {c, device_type_input};
    }
    m[control_hash("out_L")] = {0, device_type_render};
    m[control_hash("out_R")] = {1, device_type_render};
    return m;
  }();
  return ids;
}

}  // namespace

void standalone_gui_t::js2cpp_channel_selected(const nlohmann::json& message) {
  const std::string id = ui::json_string(message, "control_id");
  const auto found = channel_control_ids().find(control_hash(id));
  if (found == channel_control_ids().end()) {
    lgr_err(lgr_area_ui, "standalone_gui_t::js2cpp_channel_selected was called with invalid control_id: %s",
            id.c_str());
    return;
  }
  const auto value = message.find("value");
  // The value must be an integer within int16_t, so -1 passes and 40000 is refused before the
  // narrowing cast below.
  if (value == message.end() || !value->is_number_integer() || value->get<int64_t>() < INT16_MIN ||
      value->get<int64_t>() > INT16_MAX) {
    lgr_err(lgr_area_ui, "standalone_gui_t::js2cpp_channel_selected without an integer \"value\" for %s",
            id.c_str());
    return;
  }
  engine_.set_channel_mapping(found->second.channel, static_cast<int16_t>(value->get<int>()), found->second.type);
}

void standalone_gui_t::js2cpp_settings_loaded(const nlohmann::json&) {
  // Sends the page everything it shows. Most of these are queued calls that read engine state when
  // they run.
  notify_buffer_sizes_changed();
  notify_buffer_size_changed(engine_.get_buffer_size());
  notify_sample_rate_changed(engine_.sample_rate());
  notify_latency_changed();
  notify_selected_device_update(engine_.get_render_device_id(), static_cast<int16_t>(engine_.num_output_channels()),
                                device_type_render);
  notify_selected_device_update(engine_.get_input_device_id(), static_cast<int16_t>(engine_.num_input_channels()),
                                device_type_input);
  notify_selected_device_update(engine_.get_copy_input_device_id(),
                                static_cast<int16_t>(engine_.num_copy_channels()), device_type_copy_input);
  engine_.notify_passthrough_mute_changed();
  // The engine rebuilds its lists from its own device manager; the argument is not read.
  engine_.audio_device_list_changed(adm_cx_pt{});
  engine_.notify_ui_channel_maping_changed(device_type_input);
  engine_.notify_ui_channel_maping_changed(device_type_render);
  engine_.notify_ui_channel_maping_changed(device_type_copy_input);
  for (int16_t slot = 0; slot < 3; ++slot) engine_.notify_keycommand_changed(slot);
  // After the calls queued above, like every other answer to the page's loading.
  schedule_on_main_thread([this] { send_personal_hrtf_status(); });
}

// ---- personal HRTF set ----

namespace {
// A check needs a render rate; before any device has set one, the rate devices default to.
constexpr double c_default_check_rate = 48000;
}  // namespace

void standalone_gui_t::choose_personal_hrtf() {
  // A second click while a chooser is open or a check is running does nothing. The chooser's
  // callback reaches install_personal_hrtf only while this controller lives.
  if (choosing_personal_hrtf_ || checking_personal_hrtf_) return;
  choosing_personal_hrtf_ = true;
  ui_file_choice_t choice;
  choice.title = "Personal HRTF set";
  choice.filter_name = "SOFA files";
  choice.patterns = {"*.sofa", "*.SOFA"};
  choice.transient_for = settings_window_.get();
  platform_.choose_file(choice, [this, alive = life_token()](const std::string& path) {
    if (alive.lock()) install_personal_hrtf(path);
  });
}

void standalone_gui_t::install_personal_hrtf(const std::string& source) {
  choosing_personal_hrtf_ = false;
  // An empty path, from a cancelled chooser, ends here with only the choosing flag cleared.
  if (source.empty() || checking_personal_hrtf_) return;
  checking_personal_hrtf_ = true;
  personal_hrtf_error_.clear();
  // The page shows the check as running before it starts.
  send_personal_hrtf_status();
  const std::string target = mixer::personal_sofa_path();
  // A rate of 0 or less falls back to c_default_check_rate.
  const double rate = engine_.sample_rate() > 0 ? engine_.sample_rate() : c_default_check_rate;
  lgr_msg(lgr_area_ui, "standalone_gui_t: checking %s as the personal HRTF set %s", source.c_str(), target.c_str());
  try {
    // Reading and checking a set takes long (a crafted one far longer): never on this thread.
    std::thread([job = personal_job_, source, target, rate] {
      shared::set_thread_name("personal_hrtf");
      std::string error;
      const bool ok = mixer::install_personal_sofa(source, target, rate, &error);
      std::lock_guard lock(job->mutex);
      if (job->owner == nullptr) return;
      job->owner->schedule_on_main_thread([owner = job->owner, ok, error] { owner->personal_hrtf_installed(ok, error); });
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when no thread can be started; that is reported at once
    // as a refused set.
    personal_hrtf_installed(false, std::string("cannot start the check: ") + e.what());
  }
}

// Runs on the main thread. On success the engine is told the set changed. The outcome goes to the
// settings page when it is open; with the page closed, a failure shows a dialog and a success
// stays silent.
void standalone_gui_t::personal_hrtf_installed(bool ok, const std::string& error) {
  checking_personal_hrtf_ = false;
  personal_hrtf_error_ = ok ? std::string() : error;
  if (ok) {
    lgr_msg(lgr_area_ui, "standalone_gui_t: personal HRTF set installed");
    engine_.personal_hrtf_set_changed();
  } else {
    lgr_err(lgr_area_ui, "standalone_gui_t: personal HRTF set refused: %s", error.c_str());
  }
  if (settings_view_) {
    send_personal_hrtf_status();
  } else if (!ok) {
    platform_.show_warning("Personal HRTF set", error);
  }
}

nlohmann::json standalone_gui_t::personal_hrtf_status() const {
  // The displayed name is derived from the installed set's path on each call.
  return {{"set_name", mixer::personal_sofa_display_name(mixer::personal_sofa_path())},
          {"checking", checking_personal_hrtf_},
          {"error", personal_hrtf_error_}};
}

void standalone_gui_t::send_personal_hrtf_status() {
  if (settings_view_) settings_view_->call_js_fn("cpp2js_personal_hrtf_changed", personal_hrtf_status());
}

// ---- headphone compensation ----

void standalone_gui_t::choose_headphone_eq() {
  // Ignored while a chooser is open; the callback clears the flag only while this controller
  // lives.
  if (choosing_headphone_eq_) return;
  choosing_headphone_eq_ = true;
  ui_file_choice_t choice;
  choice.title = "Headphone EQ";
  choice.filter_name = "Equaliser files";
  choice.patterns = {"*.txt", "*.TXT"};
  choice.transient_for = settings_window_.get();
  platform_.choose_file(choice, [this, alive = life_token()](const std::string& path) {
    if (!alive.lock()) return;
    choosing_headphone_eq_ = false;
    if (!path.empty()) use_headphone_eq_file(path);
  });
}

void standalone_gui_t::use_headphone_eq_file(const std::string& path) {
  std::string why;
  // A few lines of text: read here rather than on a worker, so the page never shows a file
  // that is not in force yet.
  const bool ok = engine_.set_headphone_eq_file(path, &why);
  // Any choice, including clearing with an empty path, marks the EQ as chosen. From then on
  // headphone_eq_reason reports this result instead of the settings file's warning.
  headphone_eq_chosen_ = true;
  // The reason starts with the file name only: refusing "/a/hp.txt" with reason r gives "hp.txt:
  // r".
  headphone_eq_error_ = ok ? std::string() : std::filesystem::path(path).filename().string() + ": " + why;
  if (ok) {
    lgr_msg(lgr_area_ui, "standalone_gui_t: headphone EQ %s", path.empty() ? "none" : path.c_str());
  } else {
    lgr_err(lgr_area_ui, "standalone_gui_t: headphone EQ %s refused: %s", path.c_str(), why.c_str());
  }
  if (settings_view_) {
    send_headphone_eq_status();
  } else if (!ok) {
    platform_.show_warning("Headphone EQ", headphone_eq_error_);
  }
}

nlohmann::json standalone_gui_t::headphone_eq_status() const {
  const std::string& path = engine_.headphone_eq_file();
  return {{"file_name", std::filesystem::path(path).filename().string()},
          {"path", path},
          {"preamp_db", engine_.headphone_eq_preamp_db()},
          {"on", engine_.headphone_eq_on()},
          {"error", headphone_eq_reason()}};
}

std::string standalone_gui_t::headphone_eq_reason() const {
  if (headphone_eq_chosen_) return headphone_eq_error_;
  // A file the settings file names but that was refused when it was read stays named (saving
  // must not lose it) without being in force: the page says so until another choice.
  const std::string& path = engine_.headphone_eq_file();
  const std::string prefix = "headphone_eq_file: " + path + ": ";
  if (path.empty()) return {};
  for (const std::string& line : engine_.settings_warnings()) {
    // Before any choice in this session, a refusal recorded while reading the settings file is
    // found by its prefix; rfind at position 0 is a starts-with test. Path /x/eq.txt with warning
    // "headphone_eq_file: /x/eq.txt: cannot open" gives "eq.txt: cannot open".
    if (line.rfind(prefix, 0) == 0) return std::filesystem::path(path).filename().string() + ": " + line.substr(prefix.size());
  }
  return {};
}

void standalone_gui_t::send_headphone_eq_status() {
  if (settings_view_) settings_view_->call_js_fn("cpp2js_headphone_eq_changed", headphone_eq_status());
}

nlohmann::json standalone_gui_t::latency_status() const {
  const uint32_t frames = engine_.render_path_latency_frames();
  const double rate = engine_.sample_rate();
  // 480 frames at 48000 Hz give 10 ms; with no positive rate, the milliseconds are 0.
  return {{"frames", frames}, {"ms", rate > 0 ? frames * 1000.0 / rate : 0.0}};
}

// ---- engine notifications ----

void standalone_gui_t::notify_latency_changed() {
  schedule_on_main_thread([this] {
    if (settings_view_) settings_view_->call_js_fn("cpp2js_latency_changed", latency_status());
  });
}

void standalone_gui_t::notify_selected_device_update(uint32_t id, int16_t channels, e_device_type type) {
  const char* name = type == device_type_input        ? "cpp2js_update_input_device"
                     : type == device_type_copy_input ? "cpp2js_update_copy_input_device"
                     : type == device_type_render     ? "cpp2js_update_render_device"
                                                      : nullptr;
  // Any other type gets no function name and is logged instead.
  if (name == nullptr) {
    lgr_err(lgr_area_audio, "standalone_gui_t::notify_selected_device_update called with invalid device type");
    return;
  }
  queue_settings(name, {{"selected_device", id}, {"channels_num", channels}});
}

void standalone_gui_t::notify_channels_mapping_changed(e_device_type type, const int16_t*) {
  if (type != device_type_input && type != device_type_copy_input && type != device_type_render) {
    lgr_err(lgr_area_audio, "standalone_gui_t::notify_channels_mapping_changed called with invalid device type");
    return;
  }
  // The mapping is read from the engine when the send runs (main thread), not from the
  // pointer the caller holds now.
  schedule_on_main_thread([this, type] {
    if (!settings_view_) return;
    const char* name = nullptr;
    nlohmann::json mapping = nlohmann::json::array();
    auto fill = [&mapping](const auto& values) {
      for (const int16_t v : values) mapping.push_back(v);
    };
    if (type == device_type_input) {
      name = "cpp2js_input_channel_mapping_changed";
      fill(engine_.input_mapping());
    } else if (type == device_type_copy_input) {
      name = "cpp2js_copy_input_channel_mapping_changed";
      fill(engine_.copy_mapping());
    } else {
      name = "cpp2js_render_channel_mapping_changed";
      fill(engine_.render_mapping());
    }
    settings_view_->call_js_fn(name, {{"channel_mapping", mapping}});
  });
}

void standalone_gui_t::notify_device_list_changed(bool input) {
  // Lists and selected ids are main-thread state of the engine: read when the send runs.
  schedule_on_main_thread([this, input] {
    if (!settings_view_) return;
    if (input) {
      settings_view_->call_js_fn("cpp2js_update_devices_list",
                                 {{"selected_device", engine_.get_input_device_id()},
                                  {"device_element_name", "audio_input_device_name"},
                                  {"devices", engine_.get_audio_devices_list(true)}});
      return;
    }
    settings_view_->call_js_fn("cpp2js_update_devices_list",
                               {{"selected_device", engine_.get_render_device_id()},
                                {"device_element_name", "render_audio_device_name"},
                                {"devices", engine_.get_audio_devices_list(false)}});
    // The copy device is chosen by name only: "System output" follows the render role alone.
    nlohmann::json copy_devices = engine_.get_audio_devices_list(false);
    // Only the system output entry is removed from the copy list; the render list above keeps it.
    copy_devices.erase(std::remove_if(copy_devices.begin(), copy_devices.end(),
                                      [](const nlohmann::json& d) { return d.value("device_id", 0u) == c_system_output_device_id; }),
                       copy_devices.end());
    settings_view_->call_js_fn("cpp2js_update_devices_list",
                               {{"selected_device", engine_.get_copy_input_device_id()},
                                {"device_element_name", "copy_audio_input_name"},
                                {"devices", copy_devices}});
  });
}

void standalone_gui_t::notify_sample_rate_changed(double rate) {
  queue_settings("cpp2js_update_samplerate", {{"samplerate", rate}});
}

void standalone_gui_t::notify_buffer_size_changed(int frames) {
  queue_settings("cpp2js_update_buffersize", {{"buffersize", frames}});
}

void standalone_gui_t::notify_buffer_sizes_changed() {
  schedule_on_main_thread([this] {
    if (settings_view_) {
      settings_view_->call_js_fn("cpp2js_update_buffer_sizes_list", {{"buffer_sizes", engine_.get_buffer_sizes_list()}});
    }
  });
}

void standalone_gui_t::display_incorrect_samplerate_warning(const std::string& device_name, double rate) {
  // The warning text is built on the calling thread and owned by the task.
  schedule_on_main_thread([this, text = samplerate_warning_text(device_name, rate)] {
    platform_.show_warning("Unsupported Samplerate", text);
  });
}

void standalone_gui_t::display_incorrect_buffersize_warning() {
  schedule_on_main_thread([this] {
    platform_.show_warning("Unsupported Buffer Size", "Impossible to find a common buffer size for selected devices");
  });
}

void standalone_gui_t::display_engine_warning(const std::string& title, const std::string& text) {
  schedule_on_main_thread([this, title, text] { platform_.show_warning(title, text); });
}

void standalone_gui_t::notify_aux_mute_changed(int16_t index, bool muted) {
  // Indices 0 to 2 select a mute control; any other index is dropped.
  if (!valid_index(index, 3)) return;
  queue_main("cpp2js_input_mute_changed",
             {{"control_id", c_mute_control_names[static_cast<size_t>(index)]}, {"mute_status", muted}});
}

void standalone_gui_t::notify_aux_name_changed(int16_t index, const std::string& name) {
  if (!valid_index(index, 3)) return;
  queue_main("cpp2js_aux_name_changed",
             {{"control_id", c_input_control_names[static_cast<size_t>(index)]}, {"aux_name", name}});
}

void standalone_gui_t::notify_passthrough_mute_changed(bool muted) {
  queue_settings("cpp2js_passthrough_mute_changed", {{"mute_status", muted}});
}

void standalone_gui_t::notify_headtracking_status_changed(bool on) {
  queue_main("cpp2js_headtracking_changed", {{"headtracking_status", on}});
}

void standalone_gui_t::notify_headtracking_device_changed(const std::string& control_id) {
  // Dropped before the page has loaded. js2cpp_page_loaded asks the engine for this notification
  // again once the page exists.
  if (!page_loaded()) return;
  queue_main("cpp2js_headtracking_device_changed", {{"control_id", control_id}});
}

void standalone_gui_t::notify_input_mode_changed(int16_t mode) {
  if (!valid_index(mode, 3)) return;
  queue_main("cpp2js_input_mode_changed", {{"control_id", c_input_control_names[static_cast<size_t>(mode)]}});
}

void standalone_gui_t::notify_keycommand_changed(int16_t slot, const std::string& text) {
  if (!valid_index(slot, 3)) return;
  queue_settings("cpp2js_keycommand_changed",
                 {{"control_id", c_keycommand_control_names[static_cast<size_t>(slot)]}, {"keycommand", text}});
}

void standalone_gui_t::notify_ui_gain_db_changed(const std::string& control, double gain_db, bool may_throttle) {
  // The process-wide gain_throttle_t decides through admit whether this update reaches the page.
  // js2cpp_page_loaded passes false for its initial values.
  if (!gain_throttle_t::process_wide().admit(may_throttle)) return;
  queue_main("cpp2js_gain_db_changed", {{"control_id", control}, {"input_gain_db", gain_db}});
}

// This and the next two notifications forward unchanged to base_gui_t.
void standalone_gui_t::notify_ui_rendering_profile_changed(int profile) {
  base_gui_t::notify_ui_rendering_profile_changed(profile);
}

void standalone_gui_t::notify_ui_solo_mute_changed(const std::vector<bool>& solos, const std::vector<bool>& mutes) {
  base_gui_t::notify_ui_solo_mute_changed(solos, mutes);
}

void standalone_gui_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) {
  base_gui_t::notify_ui_hrtf_available(ht_available, hrtf_available, ht_on, hrtf_on);
}
