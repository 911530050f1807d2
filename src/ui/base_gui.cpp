/*
 * The controller logic shared by both front ends. Page messages arrive as JSON through the
 * handlers that register_common_handlers installs, are checked with the ui::json_* readers, and
 * become processor calls. Changes go back to the page through call_page, either at once on the
 * main thread or queued with schedule_on_main_thread, whose lifetime guard drops queued work once
 * the controller is destroyed. page_loaded_ is set by the page-loaded message and gates profile
 * notifications. The meter placement the page reports is kept in meter_location_ and fed back into
 * adjust_size.
 */
#include "ui/base_gui.h"

#include "meters/meter_placement.h"

#include <exception>
#include <utility>

#include "foundation/lgr.h"
#include "ui/control_id.h"

namespace ui {

std::string json_string(const nlohmann::json& message, const char* key, const std::string& fallback) {
  const auto it = message.find(key);
  // The fallback covers both a missing key and a value of another type: with the default fallback,
  // {"control_id": 5} reads as an empty string.
  return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double json_number(const nlohmann::json& message, const char* key, double fallback) {
  const auto it = message.find(key);
  // is_number accepts integers as well, so {"val": 3} reads as 3.0.
  return it != message.end() && it->is_number() ? it->get<double>() : fallback;
}

bool json_bool(const nlohmann::json& message, const char* key, bool fallback) {
  const auto it = message.find(key);
  return it != message.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace ui

namespace {

// A missing or malformed array gives an empty vector; non-boolean entries count as false.
std::vector<bool> bool_array(const nlohmann::json& message, const char* key) {
  std::vector<bool> out;
  const auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return out;
  out.reserve(it->size());
  // For example, [true, 1, null] gives {true, false, false}.
  for (const auto& v : *it) out.push_back(v.is_boolean() && v.get<bool>());
  return out;
}

}  // namespace

base_gui_t::base_gui_t(base_processor_t& processor, main_loop_it& main_loop)
    : processor_(processor), main_loop_(main_loop) {}

base_gui_t::~base_gui_t() {
  // Work still queued is not run: it would call into a controller half torn down. The main
  // loop releases it (on its own thread, or when it is destroyed).
  life_.end();
}

// ---- main-thread hand-off ----

void base_gui_t::schedule_on_main_thread(std::function<void()> fn) {
  // Guarded work runs on the main thread, where the controller is destroyed too: it either
  // runs with the controller whole or finds it gone.
  main_loop_.post(life_.guard(std::move(fn)));
}

// ---- hooks ----

void base_gui_t::start_timer(int, int) {}
void base_gui_t::stop_timer(int) {}
void base_gui_t::hide_pointer_and_remember_position() {}
void base_gui_t::restore_pointer_position_and_show() {}

// ---- page calls ----

void base_gui_t::call_page(const std::string& name, const nlohmann::json& arg) {
  // Calls made before the derived constructor creates the web view are dropped without notice.
  if (web_view_) web_view_->call_js_fn(name, arg);
}

void base_gui_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) {
  // Sent at once rather than queued, so the caller must already be on the main thread.
  call_page("cpp2js_hrtf_availability_changed", {{"ht_available", ht_available},
                                                 {"hrtf_available", hrtf_available},
                                                 {"ht_on", ht_on},
                                                 {"hrtf_on", hrtf_on}});
}

void base_gui_t::notify_ui_solo_mute_changed(const std::vector<bool>& solos, const std::vector<bool>& mutes) {
  // The vectors are captured by value, so the caller's arrays may change after this returns.
  // Capturing this is acceptable because the guard skips the lambda once the controller is gone.
  schedule_on_main_thread([this, solos, mutes] {
    call_page("cpp2js_sm_solo_mute_changed", {{"solos", solos}, {"mutes", mutes}});
  });
}

void base_gui_t::notify_ui_rendering_profile_changed(int profile_index) {
  // The flag is read atomically, so this check works from any thread. A profile change made before
  // the page loads is never sent.
  if (!page_loaded_.load()) return;
  schedule_on_main_thread(
      [this, profile_index] { call_page("cpp2js_rendering_profile_changed", {{"profile_index", profile_index}}); });
}

// ---- layout ----

void base_gui_t::set_size(int width_pt, int height_pt) {
  if (web_view_) web_view_->set_size(width_pt, height_pt);
}

void base_gui_t::adjust_size(int num_input_channels) {
  // For example, 8 channels give 96 pt of rows, so the height is 96 plus the derived controller's
  // fixed height, and the width is 500.
  const int rows_pt = num_input_channels * c_row_height_pt;
  set_size(c_window_width_pt, rows_pt + get_gui_total_height_without_meters());
  // Without a meter view only the size changes; otherwise the meters are placed after the page
  // size is set.
  if (!meter_view_) return;
  meter_view_adjust_to_page(*meter_view_, num_input_channels,
                            {meter_location_.waveform_left, meter_location_.waveform_top, meter_location_.left,
                             meter_location_.top},
                            get_gui_meters_horizontal_offset());
}

// ---- page messages ----

void base_gui_t::register_common_handlers(web_js_it& view) {
  // Each lambda forwards to a virtual, so a derived controller's overrides receive the page's
  // messages.
  view.register_message_handler("js2cpp_page_loaded", [this](const nlohmann::json& m) { js2cpp_page_loaded(m); });
  view.register_message_handler("js2cpp_on_click", [this](const nlohmann::json& m) { js2cpp_on_click(m); });
  view.register_message_handler("js2cpp_input_gain", [this](const nlohmann::json& m) { js2cpp_input_gain(m); });
  view.register_message_handler("js2cpp_solo_mute", [this](const nlohmann::json& m) { js2cpp_solo_mute(m); });
  view.register_message_handler("js2cpp_param_touch", [this](const nlohmann::json& m) { js2cpp_param_touch(m); });
  view.register_message_handler("js2cpp_meter_location",
                                [this](const nlohmann::json& m) { js2cpp_meter_location(m); });
  view.register_message_handler("js2cpp_rendering_profile",
                                [this](const nlohmann::json& m) { js2cpp_rendering_profile(m); });
}

void base_gui_t::js2cpp_page_loaded(const nlohmann::json&) {
  // Set first, so that profile changes queued from now on are no longer dropped.
  page_loaded_.store(true);
  // Any nonzero HRTF value counts as on.
  notify_ui_hrtf_available(processor_.is_ht_prop_writable(), processor_.is_hrtf_prop_writable(),
                           processor_.read_head_tracking(), processor_.read_hrtf() != 0);
  const auto [solos, mutes] = processor_.solo_mute();
  // Queued even on the main thread, so the solo/mute state reaches the page after the availability
  // call, which went out at once.
  base_gui_t::notify_ui_solo_mute_changed(solos, mutes);
}

void base_gui_t::js2cpp_on_click(const nlohmann::json& message) {
  const std::string id = ui::json_string(message, "control_id");
  bool head_tracking = false, personalized_hrtf = false;
  // The switch is over compile-time hashes of the known ids. Any id matching no case is logged,
  // and the renderer is left unchanged.
  switch (ui::control_hash(id)) {
    // The four buttons are the four combinations: btn_st leaves both switches false, and
    // btn_ht_hrtf sets both.
    case ui::control_hash("btn_ht"): head_tracking = true; break;
    case ui::control_hash("btn_st"): break;
    case ui::control_hash("btn_ht_hrtf"): head_tracking = personalized_hrtf = true; break;
    case ui::control_hash("btn_st_hrtf"): personalized_hrtf = true; break;
    default:
      lgr_err(lgr_area_ui, "Unknown control with id: %s was clicked", id.c_str());
      return;
  }
  apply_renderer_choice(head_tracking, personalized_hrtf);
}

void base_gui_t::apply_renderer_choice(bool head_tracking, bool personalized_hrtf) {
  processor_.choose_hrtf_switches(head_tracking, personalized_hrtf);
}

bool base_gui_t::apply_solo_mute(const std::vector<bool>& solos, const std::vector<bool>& mutes) {
  try {
    // A throw from the processor is turned into a false return, so the page's message never
    // propagates an exception.
    processor_.set_solo_mute(solos, mutes);
    return true;
  } catch (const std::exception& e) {
    // Arrays of different lengths from the page: the matrix stays as it was.
    lgr_err(lgr_area_ui, "base_gui_t::js2cpp_solo_mute refused: %s", e.what());
    return false;
  }
}

void base_gui_t::js2cpp_input_gain(const nlohmann::json& message) {
  const auto it = message.find("val_db");
  // A missing or non-numeric value leaves the gain unchanged.
  if (it == message.end() || !it->is_number()) {
    lgr_err(lgr_area_ui, "base_gui_t::js2cpp_input_gain without a number \"val_db\"");
    return;
  }
  // Unlike the rendering profile, the gain is not sent with flag_tell_ui.
  processor_.set_input_gain_db(it->get<double>(), flag_apply_to_mixer | flag_store_in_front_end);
}

void base_gui_t::js2cpp_solo_mute(const nlohmann::json& message) {
  // Missing arrays reach the processor as empty vectors.
  apply_solo_mute(bool_array(message, "solos"), bool_array(message, "mutes"));
}

void base_gui_t::js2cpp_param_touch(const nlohmann::json& message) {
  // A missing or non-boolean is_touched reads as false and restores the pointer.
  if (ui::json_bool(message, "is_touched")) {
    hide_pointer_and_remember_position();
  } else {
    restore_pointer_position_and_show();
  }
}

void base_gui_t::js2cpp_meter_location(const nlohmann::json& message) {
  const auto top = message.find("top");
  const auto left = message.find("left");
  // Both top and left are required. The waveform offsets are optional, and each one keeps its
  // previous value when absent.
  if (top == message.end() || !top->is_number() || left == message.end() || !left->is_number()) {
    lgr_err(lgr_area_ui, "base_gui_t::js2cpp_meter_location without numbers \"top\" and \"left\"");
    return;
  }
  meter_location_.top = top->get<float>();
  meter_location_.left = left->get<float>();
  meter_location_.waveform_top =
      static_cast<float>(ui::json_number(message, "waveform_top", meter_location_.waveform_top));
  meter_location_.waveform_left =
      static_cast<float>(ui::json_number(message, "waveform_left", meter_location_.waveform_left));
  // Lays out again with the current channel count so the new meter position takes effect.
  adjust_size(processor_.get_num_input_channels());
}

void base_gui_t::js2cpp_rendering_profile(const nlohmann::json& message) {
  const std::string id = ui::json_string(message, "control_id");
  int profile = 0;
  switch (ui::control_hash(id)) {
    case ui::control_hash("speakers_music_button"): profile = profile_speakers_music; break;
    case ui::control_hash("hp_music_button"): profile = profile_headphones_music; break;
    case ui::control_hash("hp_movie_button"): profile = profile_headphones_movie; break;
    default:
      lgr_err(lgr_area_ui, "Unknown control with id: %s was clicked", id.c_str());
      return;
  }
  processor_.set_rendering_profile(profile, flag_apply_to_mixer | flag_store_in_front_end | flag_tell_ui);
}

// ---- other members ----

std::string base_gui_t::tavlin_version_string() {
  constexpr int c_major = 1;
  constexpr int c_minor = 84;
  constexpr const char* c_build_date = "20240916";
  return std::to_string(c_major) + "." + std::to_string(c_minor) + "." + c_build_date;
}

nlohmann::json base_gui_t::solos_mutes(base_processor_t& processor) {
  const auto [solos, mutes] = processor.solo_mute();
  // Each vector<bool> becomes a JSON array of booleans.
  return {{"solos", solos}, {"mutes", mutes}};
}
