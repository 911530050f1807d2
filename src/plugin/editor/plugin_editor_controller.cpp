/*
 * Implements the plug-in editor controller. The constructor builds the web view with the start-up
 * object, adds the plug-in's own page handlers and joins the processor's editors last; the
 * destructor leaves them. Processor notifications can arrive on other threads, so those defined
 * here that call the page go through on_message_thread or schedule_on_main_thread. Input gain
 * updates pass a per-editor throttle, with a one-shot timer sending the held-back value.
 * timer_callback tells its timers apart by id.
 */
#include "plugin/editor/plugin_editor_controller.h"

#include <utility>

#include "foundation/lgr.h"
#include "plugin/core/channel_layout2.h"

using nlohmann::json;

plugin_editor_t::plugin_editor_t(plugin_processor_core_t& processor, plugin_editor_host_it& host,
                                 std::unique_ptr<web_view_backend_it> backend, const std::string& html_path,
                                 std::shared_ptr<meter_slot_waveform_it> waveform)
    : base_gui_t(processor, host.message_loop()), processor_(processor), host_(host) {
  // Seeded from the parameter before the editor joins the processor, so the first send has a real
  // value to show.
  last_input_gain_db_.store(processor_.input_gain_parameter_db());
  web_view_ = std::make_shared<web_view_t>(std::move(backend), html_path, c_web_view_width_pt, c_web_view_height_pt,
                                           std::initializer_list<web_view_named_cb_t>{}, startup_object());
  register_common_handlers(*web_view_);
  web_view_->register_message_handler("js2cpp_user_channel_reorder",
                                      [this](const json& m) { js2cpp_user_channel_reorder(m); });
  web_view_->register_message_handler("js2cpp_input_solo", [this](const json& m) { js2cpp_input_solo(m); });
  adjust_size(processor_.get_num_input_channels());
  start_timer(c_availability_timer, c_availability_period_ms);
  // Joining comes last, once the web view and its handlers exist, because notifications can start
  // arriving from other threads right after this call.
  processor_.add_editor(this, std::move(waveform));
}

plugin_editor_t::~plugin_editor_t() {
  stop_timer(c_availability_timer);
  processor_.remove_editor(this);  // waits for a notification under way on another thread
}

json plugin_editor_t::startup_object() {
  const int inputs = processor_.get_num_input_channels();
  return {{"plugin_version", tavlin_version_string()},
          {"ht_writable", processor_.is_ht_prop_writable()},
          {"hrtf_writable", processor_.is_hrtf_prop_writable()},
          {"head_tracking_on", processor_.read_head_tracking()},
          {"hrtf_on", processor_.read_hrtf()},
          {"num_input_channels", inputs},
          {"input_channel_names", chl2::au_channels(inputs)},
          {"input_gain_db", processor_.read_input_gain_db()},
          {"solo_mute", solos_mutes(processor_)},
          {"allow_context_menu", false},
          {"input_solo_ch", processor_.input_solo()}};
}

void plugin_editor_t::set_size(int width_pt, int height_pt) {
  base_gui_t::set_size(width_pt, height_pt);
  host_.set_editor_size(width_pt, height_pt);
}

void plugin_editor_t::adjust_size(int num_input_channels) {
  base_gui_t::adjust_size(num_input_channels);
  host_.place_meters(num_input_channels, meter_location_);
}

void plugin_editor_t::on_message_thread(std::function<void()> fn) {
  // On the message thread fn runs synchronously before this returns. Anywhere else it is queued
  // and runs later.
  if (host_.is_message_thread()) {
    fn();
  } else {
    schedule_on_main_thread(std::move(fn));
  }
}

// ---- page messages ----

void plugin_editor_t::js2cpp_page_loaded(const json& message) {
  base_gui_t::js2cpp_page_loaded(message);
  notify_ui_au_channels_changed(chl2::au_channels(processor_.get_num_input_channels()),
                                processor_.user_channel_reorder());
  base_gui_t::notify_ui_rendering_profile_changed(processor_.rendering_profile_parameter_index());
  host_.show_meters(true);  // placed once the page reports where
  notify_ui_input_solo(processor_.input_solo());
}

void plugin_editor_t::js2cpp_param_touch(const json& message) {
  const bool touched = ui::json_bool(message, "is_touched");
  const std::string id = ui::json_string(message, "param_id");
  processor_.parameter_touch(id, touched);
  // A gesture on input_gain also asks the processor to notify editors of the current gain, so the
  // display matches the parameter when the gesture starts or ends.
  if (id == "input_gain") processor_.notify_editors_input_gain_db(processor_.input_gain_parameter_db());
  base_gui_t::js2cpp_param_touch(message);
}

void plugin_editor_t::apply_renderer_choice(bool head_tracking, bool personalized_hrtf) {
  processor_.choose_renderer_mode(head_tracking, personalized_hrtf);
}

bool plugin_editor_t::apply_solo_mute(const std::vector<bool>& solos, const std::vector<bool>& mutes) {
  return processor_.choose_solo_mute(solos, mutes);
}

void plugin_editor_t::js2cpp_user_channel_reorder(const json& message) {
  const auto map = message.find("map");
  // A missing or non-array map is logged and ignored, and nothing reaches the processor.
  if (map == message.end() || !map->is_array()) {
    lgr_err(lgr_area_channel_order, "plugin_editor_t::js2cpp_user_channel_reorder without an array \"map\"");
    return;
  }
  std::vector<int> order;
  for (const auto& v : *map) {
    // One bad entry drops the whole map rather than sending a partial order; for example, [0, 1.5,
    // 2] is refused.
    if (!v.is_number_integer()) {
      lgr_err(lgr_area_channel_order, "plugin_editor_t::js2cpp_user_channel_reorder - non-integer entry, ignoring");
      return;
    }
    order.push_back(v.get<int>());
  }
  processor_.update_user_channel_reorder(order, false);  // refuses a map of the wrong length
}

void plugin_editor_t::js2cpp_input_solo(const json& message) {
  const auto channel = message.find("channel");
  if (channel == message.end() || !channel->is_number_integer()) {
    lgr_err(lgr_area_ui, "plugin_editor_t::js2cpp_input_solo without an integer \"channel\"");
    return;
  }
  // Only the type is checked here; the number goes to the processor as sent.
  processor_.store_input_solo(channel->get<int>());
}

// ---- timers and visibility ----

void plugin_editor_t::timer_callback(int id) {
  if (id == c_availability_timer) {
    processor_.update_hrtf_available_status();
    return;
  }
  if (id == c_gain_trailing_timer) {
    // Stopping the timer and clearing the flag before sending makes it one-shot. A later held-back
    // update can then arm it again.
    stop_timer(c_gain_trailing_timer);
    gain_trailing_pending_.store(false);
    send_input_gain();
    return;
  }
  // Unknown ids are logged once per editor, so a stray repeating timer cannot flood the log.
  if (!unknown_timer_logged_) {
    unknown_timer_logged_ = true;
    lgr_err(lgr_area_ui, "plugin_editor_t::timerCallback - unknown timer with id: %d", id);
  }
}

void plugin_editor_t::visibility_changed(bool showing) {
  // Always queued, even from the message thread, because host timers and the meter view are
  // touched only there.
  schedule_on_main_thread([this, showing] {
    if (showing) {
      start_timer(c_availability_timer, c_availability_period_ms);
    } else {
      stop_timer(c_availability_timer);
    }
    host_.show_meters(showing);
  });
}

// ---- notifications from the processor ----

void plugin_editor_t::notify_ui_solo_mute_changed(const bit_array_t& solos, const bit_array_t& mutes) {
  base_gui_t::notify_ui_solo_mute_changed(solos, mutes);
}

void plugin_editor_t::notify_ui_hrtf_available(bool ht_available, bool hrtf_available, bool ht_on, bool hrtf_on) {
  on_message_thread([this, ht_available, hrtf_available, ht_on, hrtf_on] {
    base_gui_t::notify_ui_hrtf_available(ht_available, hrtf_available, ht_on, hrtf_on);
  });
}

void plugin_editor_t::notify_ui_input_gain_db_changed(double gain_db, bool throttle) {
  last_input_gain_db_.store(gain_db);
  // admit is consulted only when throttle is set; unthrottled updates always schedule a send.
  if (throttle && !gain_throttle_.admit(true)) {
    // Held back: one trailing send shows the last value once the interval is over, so the
    // page is right after automation stops even when no later update comes.
    if (!gain_trailing_pending_.exchange(true)) {
      schedule_on_main_thread([this] {
        // The timer waits one full minimum interval from now before the trailing send.
        start_timer(c_gain_trailing_timer, static_cast<int>(gain_throttle_t::c_min_interval.count()));
      });
    }
    return;
  }
  // The send reads the last stored gain, so an update that overtook this one still shows.
  schedule_on_main_thread([this] { send_input_gain(); });
}

void plugin_editor_t::send_input_gain() {
  // Reads the atomic at send time, not when the send was scheduled.
  call_page("cpp2js_input_gain_db_changed", {{"input_gain_db", last_input_gain_db_.load()}});
}

void plugin_editor_t::notify_ui_rendering_profile_changed(int profile) {
  base_gui_t::notify_ui_rendering_profile_changed(profile);
}

void plugin_editor_t::notify_ui_au_channels_changed(const std::vector<std::string>& names,
                                                    const std::vector<int>& order) {
  // The default order is recomputed from the processor on every call, whatever names were passed.
  json layout{{"au_channels", names},
              {"user_channel_reorder_default",
               chl2::initial_ui_order(processor_.host_family(), processor_.wrapper(),
                                      processor_.get_num_input_channels())}};
  // An empty order leaves user_channel_reorder out, so only the default order is sent.
  if (!order.empty()) layout["user_channel_reorder"] = order;
  // layout is moved into the closure, so a queued call owns its data after this function returns.
  on_message_thread([this, layout = std::move(layout)] { call_page("cpp2js_au_channels_changed", {{"layout", layout}}); });
}

void plugin_editor_t::notify_ui_input_solo(int channel) {
  on_message_thread([this, channel] { call_page("cpp2js_input_solo", {{"input_solo_ch", channel}}); });
}

void plugin_editor_t::send_page_message(const std::string& name, const json& payload) {
  // name and payload are captured by value because the caller's references may be gone when a
  // queued call runs.
  on_message_thread([this, name, payload] { call_page(name, payload); });
}
