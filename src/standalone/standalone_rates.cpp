// One engine sample rate and one buffer size on every selected device: requests made when a
// device is selected or the user changes them, and the reactions to what the devices report.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "foundation/lgr.h"
#include "foundation/rate_text.h"
#include "standalone/standalone_processor.h"

namespace {

bool accepted_render_rate(double rate) { return rate == 48000.0 || rate == 96000.0; }

std::vector<int> intersect(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::string standalone_processor_t::create_unsupported_samplerate_string(const std::string& name, double rate) {
  return name + " - Different sample rate: " + shared::khz_text(rate) + " kHz";
}

// A role without a device holds nothing back: its state keeps whatever it was last given
// (2 from the start), and waiting for it would keep playback stopped for good.
bool standalone_processor_t::all_devices_ready() const {
  return std::all_of(roles_.begin(), roles_.end(), [](const role_t& r) { return r.ready_or_empty(); });
}

// A role whose device is also the device of a role earlier in c_role_order: that device
// restarts (and confirms rates) in its first role only.
bool standalone_processor_t::shares_earlier_device(e_device_type type) const {
  const ad_cx_pt& device = role(type).device;
  for (e_device_type earlier : c_role_order) {
    if (earlier == type) return false;
    if (role(earlier).device == device) return true;
  }
  return false;
}

void standalone_processor_t::apply_buffer_size(role_t& r, int frames) {
  lgr_dbg(lgr_area_audio, "======== Set %s device buffer size: %d", r.name, frames);
  ad_set_buffer_size(r.device, frames);
  if (r.type == device_type_input && is_link(r.device)) {
    set_output_size(static_cast<uint32_t>(frames));
    lgr_dbg(lgr_area_audio, "======== Set driver buffer size: %d", frames);
  }
}

void standalone_processor_t::apply_rate_and_size(role_t& r) {
  apply_buffer_size(r, buffer_size_.load());
  if (ad_sample_rate(r.device) == sample_rate_.load()) {
    r.state.store(device_ready);
    return;
  }
  // The change is marked before the request (the device's answer is posted to the main loop
  // and handled after this operation): the render device leads, then the input, then the copy.
  const int32_t app = app_state_.load();
  if (r.type == device_type_render) {
    app_state_.store(app_render_led_change);
  } else if (r.type == device_type_input) {
    if (app != app_render_led_change) app_state_.store(app_input_led_change);
  } else if (app != app_render_led_change && app != app_input_led_change) {
    app_state_.fetch_or(app_copy_change);
  }
  const double requested = sample_rate_.load();
  const ad_cx_pt device = r.device;
  if (!ad_set_sample_rate(device, requested)) {
    // Refused at once (on PipeWire: not among clock.allowed-rates). Handled after the
    // operation that asked, which may be selecting further devices.
    schedule_on_main_thread([this, device, requested] { on_rate_refused(device, requested); });
    return;
  }
  rate_deadline_.arm(rate_confirm_timeout_, life_.guard([this, requested] { on_rate_deadline(requested); }));
}

void standalone_processor_t::warn(const char* title, const std::string& text) {
  lgr_err(lgr_area_audio, "standalone_processor_t - %s", text.c_str());
  if (gui_) gui_->display_engine_warning(title, text);
}

// A rate the audio server will not run is a refusal: the user is told (and how to allow it),
// the engine goes back to the rate it ran before and plays again. The refused rate is never
// kept as the engine's rate, so it is not saved either.
void standalone_processor_t::on_rate_refused(const ad_cx_pt& device, double refused_rate) {
  if (app_state_.load() == app_shutting_down || sample_rate_.load() != refused_rate) return;
  rate_deadline_.cancel();
  const double device_rate = ad_sample_rate(device);
  const double back = rate_before_request_ > 0 && rate_before_request_ != refused_rate ? rate_before_request_ : device_rate;
  char text[512];
  std::snprintf(text, sizeof text,
                "\"%s\" does not run at %.0f Hz: the audio server refused it (on PipeWire, add the rate to "
                "default.clock.allowed-rates). The engine is back at %.0f Hz.",
                ad_name(device).c_str(), refused_rate, back);
  warn("Unsupported Samplerate", text);
  stop_playback();
  sample_rate_.store(back);
  rate_before_request_ = back;
  app_state_.store(app_no_sr_change_initialized);
  for (e_device_type type : c_role_order) {
    if (!role(type).device) continue;
    role(type).state.store(device_restarting);
    restart_role(type);  // asks for `back` where a device is elsewhere; ready where it is there
  }
  if (all_devices_ready()) start_playback();
  notify_device_lists();
  if (gui_) gui_->notify_sample_rate_changed(sample_rate_.load());
}

// A device that accepted a rate but never confirms it counts as refusing it.
void standalone_processor_t::on_rate_deadline(double requested_rate) {
  if (app_state_.load() == app_shutting_down || sample_rate_.load() != requested_rate || all_devices_ready()) return;
  for (e_device_type type : c_role_order) {
    const role_t& r = role(type);
    if (r.device && r.state.load() != device_ready && ad_sample_rate(r.device) != requested_rate) {
      on_rate_refused(r.device, requested_rate);
      return;
    }
  }
}

bool standalone_processor_t::create_common_buffersizes_vector() {
  std::vector<int> sizes = role(device_type_input).buffer_sizes;
  for (e_device_type type : {device_type_render, device_type_copy_input}) {
    if (role(type).device) sizes = intersect(sizes, role(type).buffer_sizes);
  }
  std::erase_if(sizes, [](int s) { return s < c_min_buffer_frames || s > c_max_buffer_frames; });
  common_buffer_sizes_ = sizes;
  if (sizes.empty()) {
    if (gui_) gui_->display_incorrect_buffersize_warning();
    return false;
  }
  if (std::find(sizes.begin(), sizes.end(), buffer_size_.load()) == sizes.end()) buffer_size_.store(sizes.back());
  const int frames = buffer_size_.load();
  for (e_device_type type : {device_type_input, device_type_render, device_type_copy_input}) {
    if (role(type).device) apply_buffer_size(role(type), frames);
  }
  if (gui_) {
    gui_->notify_buffer_sizes_changed();
    gui_->notify_buffer_size_changed(frames);
  }
  return true;
}

nlohmann::json standalone_processor_t::get_buffer_sizes_list() const {
  nlohmann::json list = nlohmann::json::array();
  for (int size : common_buffer_sizes_) list.push_back({{"size", size}});
  return list;
}

// Re-selects the device of a role with its state at "restarting", so mapping and UI stay.
void standalone_processor_t::restart_role(e_device_type type) {
  const ad_cx_pt& device = role(type).device;
  select_device(type, device ? ad_device_id(device) : 0);
}

void standalone_processor_t::restart_for_rate(e_device_type type, double rate) {
  role(type).state.store(device_restarting);
  lgr_dbg(lgr_area_audio, "======== Rate %f - restarting %s device", rate, role(type).name);
  stop_playback();
  restart_role(type);
}

// The roles after `leader` follow its rate: a device of their own that runs another rate
// restarts, every other one is ready.
void standalone_processor_t::settle_followers(e_device_type leader, double rate) {
  bool after = false;
  for (e_device_type type : c_role_order) {
    if (type == leader) {
      after = true;
      continue;
    }
    if (!after) continue;
    const role_t& r = role(type);
    if (r.device && !shares_earlier_device(type) && ad_sample_rate(r.device) != rate) {
      if (leader == device_type_render) app_state_.store(app_render_led_change);
      restart_for_rate(type, rate);
    } else {
      lgr_dbg(lgr_area_audio, "======== Rate %f - %s device ready", rate, r.name);
      role(type).state.store(device_ready);
    }
  }
}

// The size offered by every selected device (within the engine's limits) nearest to `frames`;
// with no device to ask, `frames` within the limits.
int standalone_processor_t::nearest_offered_buffer_size(int frames) const {
  std::vector<int> sizes;
  bool any = false;
  for (const role_t& r : roles_) {
    if (!r.device) continue;
    sizes = any ? intersect(sizes, r.buffer_sizes) : r.buffer_sizes;
    any = true;
  }
  std::erase_if(sizes, [](int s) { return s < c_min_buffer_frames || s > c_max_buffer_frames; });
  if (sizes.empty()) return std::clamp(frames, c_min_buffer_frames, c_max_buffer_frames);
  int best = sizes.front();
  for (int size : sizes) {
    if (std::abs(size - frames) <= std::abs(best - frames)) best = size;  // ties: the larger
  }
  return best;
}

void standalone_processor_t::set_buffer_size(int frames) {
  if (const int offered = nearest_offered_buffer_size(frames); offered != frames) {
    warn("Unsupported Buffer Size", "A buffer of " + std::to_string(frames) +
                                        " frames is not offered by the selected devices; using " +
                                        std::to_string(offered) + " frames.");
    frames = offered;
  }
  if (frames == buffer_size_.load()) return;
  stop_playback();
  buffer_size_.store(frames);
  lgr_dbg(lgr_area_audio, "======== Setting Buffer Size: %d", frames);
  // A restarted device is ready at once when it already runs the engine's rate, or once it
  // confirms it.
  for (e_device_type type : c_role_order) {
    const ad_cx_pt device = role(type).device;
    if (!device || static_cast<int>(ad_buffer_size(device)) == frames || shares_earlier_device(type)) continue;
    lgr_dbg(lgr_area_audio, "======== Restarting %s device (buffer size)", role(type).name);
    role(type).state.store(device_restarting);
    restart_role(type);
  }
  // Every work buffer follows the new size in start_playback, whichever device restarted.
  start_playback();
}

// The first role with a device (render, input, copy) leads the change: when its device runs
// another rate it restarts and its confirmation brings the others along; otherwise it is ready
// and the others follow at once.
void standalone_processor_t::set_sample_rate_init(double rate) {
  if (rate != sample_rate_.load()) {
    stop_playback();
    rate_before_request_ = sample_rate_.load();
    sample_rate_.store(rate);
    lgr_dbg(lgr_area_audio, "======== SR Set to: %f", rate);
    for (e_device_type leader : c_role_order) {
      const role_t& r = role(leader);
      if (!r.device) continue;
      lgr_dbg(lgr_area_audio, "======== Rate %f - the %s device leads the change", rate, r.name);
      app_state_.store(leader == device_type_render  ? app_render_led_change
                       : leader == device_type_input ? app_input_led_change
                                                     : app_copy_change);
      if (ad_sample_rate(r.device) != rate) {
        restart_for_rate(leader, rate);
      } else {
        role(leader).state.store(device_ready);
        settle_followers(leader, rate);
      }
      break;
    }
  }
  notify_device_lists();
}

void standalone_processor_t::handle_buffer_size_event(const ad_cx_pt& device) {
  const int frames = static_cast<int>(ad_buffer_size(device));
  if (frames <= 0) return;
  for (role_t& r : roles_) {
    if (r.device != device) continue;
    lgr_dbg(lgr_area_audio, "======== Received %s buffer size: %d", r.name, frames);
    switch (r.type) {
      case device_type_input: router_.set_input_block(is_link(device) ? buffer_size_.load() : frames); break;
      case device_type_render: router_.set_render_block(frames); break;
      case device_type_copy_input: router_.set_copy_block(frames); break;
    }
  }
  // The bridges were sized anew: what the page shows and what players of the Link are told follow.
  if (playing_.load() && is_link(role(device_type_input).device)) publish_reader_latency(render_path_latency_frames());
  if (gui_) gui_->notify_latency_changed();
}

void standalone_processor_t::handle_sample_rate_event(const ad_cx_pt& device) {
  const double r = ad_sample_rate(device);
  const bool is_render = device == role(device_type_render).device;
  const bool is_input = device == role(device_type_input).device;
  const bool is_copy = device == role(device_type_copy_input).device;
  const role_t& copy = role(device_type_copy_input);
  auto refuse = [this](e_device_type type) { role(type).state.store(device_refused); };
  if (r != sample_rate_.load()) {
    lgr_dbg(lgr_area_audio, "======== Received Unmatching SR: %f", r);
    if (is_render && !accepted_render_rate(r)) {
      stop_playback();
      refuse(device_type_render);
      if (gui_) gui_->display_incorrect_samplerate_warning(ad_name(device), r);
    } else if (is_render) {
      // The render device moved: the engine follows it.
      sample_rate_.store(r);
      app_state_.store(app_render_led_change);
      restart_for_rate(device_type_render, r);
      settle_followers(device_type_render, r);
    } else if (is_input && app_state_.load() == app_input_led_change) {
      sample_rate_.store(r);
      role(device_type_input).state.store(device_ready);
      lgr_dbg(lgr_area_audio, "======== Received SR: %f - Setting to System SR (I)", r);
      if (copy.device && !is_copy && ad_sample_rate(copy.device) != r) restart_for_rate(device_type_copy_input, r);
    } else if (is_input) {
      // Moved by someone else, or refusing the render device's rate.
      lgr_dbg(lgr_area_audio, "======== Received SR: %f - Input device not supported", r);
      stop_playback();
      refuse(device_type_input);
      if (is_copy) refuse(device_type_copy_input);
    } else {
      lgr_dbg(lgr_area_audio, "======== Received SR: %f from Outside - Copy device not supported (C)", r);
      refuse(device_type_copy_input);
    }
  } else {
    lgr_dbg(lgr_area_audio, "======== Received Matching SR: %f", r);
    if (is_render) {
      settle_followers(device_type_render, r);
      role(device_type_render).state.store(device_ready);
    }
    if (is_input) {
      role(device_type_input).state.store(device_ready);
      // An input-led change asked only the input so far; the copy device must follow it too.
      if (!is_render && app_state_.load() == app_input_led_change && copy.device && !is_copy &&
          ad_sample_rate(copy.device) != r) {
        restart_for_rate(device_type_copy_input, r);
      }
    }
    if (is_copy) role(device_type_copy_input).state.store(device_ready);
  }
  if (all_devices_ready()) {
    lgr_dbg(lgr_area_audio, "======== App state changed to app_no_sr_change_initialized");
    app_state_.store(app_no_sr_change_initialized);
    rate_deadline_.cancel();
    rate_before_request_ = sample_rate_.load();
    start_playback();
  }
  notify_device_lists();
  if (gui_) gui_->notify_sample_rate_changed(sample_rate_.load());
}

void standalone_processor_t::handle_output_streams_event(const ad_cx_pt& device) {
  const int n = ad_num_output_channels(device);
  lgr_dbg(lgr_area_audio, "======== Received output channels number: %d", n);
  const role_t& render = role(device_type_render);
  const role_t& copy = role(device_type_copy_input);
  if (device == render.device && n != render.channels) {
    lgr_dbg(lgr_area_audio, "======== Received output channels number: %d - Render device restarting", n);
    select_device(device_type_render, ad_device_id(device));
  } else if (device == copy.device && device != render.device && n != copy.channels) {
    lgr_dbg(lgr_area_audio, "======== Received output channels number: %d - Copy device restarting", n);
    select_device(device_type_copy_input, ad_device_id(device));
  }
  if (all_devices_ready()) start_playback();
  if (gui_) gui_->notify_device_list_changed(false);
}

void standalone_processor_t::handle_input_streams_event(const ad_cx_pt& device) {
  const int n = ad_num_input_channels(device);
  lgr_dbg(lgr_area_audio, "======== Received input channels number: %d", n);
  const role_t& input = role(device_type_input);
  if (device == input.device && !is_link(device) && n != input.channels) {
    lgr_dbg(lgr_area_audio, "======== Received input channels number: %d - Input device restarting", n);
    select_device(device_type_input, ad_device_id(device));
    if (all_devices_ready()) start_playback();
  }
}
