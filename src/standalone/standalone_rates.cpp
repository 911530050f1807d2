// One engine sample rate and one buffer size on every selected device: requests made when a
// device is selected or the user changes them, and the reactions to what the devices report.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "foundation/lgr.h"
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
  // The kHz figure is cut (not rounded) one digit after the decimal point.
  const double tenths = std::floor(rate / 100.0 + 1e-9);
  char khz[32];
  std::snprintf(khz, sizeof khz, "%.1f", tenths / 10.0);
  return name + " - Different sample rate: " + khz + " kHz";
}

// A role without a device holds nothing back: its state keeps whatever it was last given
// (2 from the start), and waiting for it would keep playback stopped for good.
bool standalone_processor_t::all_devices_ready() const {
  return (!input_device_ || input_state_.load() == device_ready) &&
         (!render_device_ || render_state_.load() == device_ready) &&
         (!copy_input_device_ || copy_state_.load() == device_ready);
}

void standalone_processor_t::apply_rate_and_size(const ad_cx_pt& device, e_device_type role) {
  const int frames = buffer_size_.load();
  if (role == device_type_input) {
    lgr_dbg(lgr_area_audio, "======== Set Input Device Buffer Size: %d", frames);
  } else if (role == device_type_render) {
    lgr_dbg(lgr_area_audio, "======== Set Render Buffer Size: %d", frames);
  } else {
    lgr_dbg(lgr_area_audio, "======== Set Copy Input Buffer Size: %d", frames);
  }
  ad_set_buffer_size(device, frames);
  if (role == device_type_input && is_link(device)) {
    set_output_size(static_cast<uint32_t>(frames));
    lgr_dbg(lgr_area_audio, "======== Set Driver Buffer Size: %d", frames);
  }
  std::atomic<int32_t>& state = role == device_type_input ? input_state_ : role == device_type_render ? render_state_ : copy_state_;
  if (ad_sample_rate(device) == sample_rate_.load()) {
    state.store(device_ready);
    return;
  }
  // The change is marked before the request (the device's answer is posted to the main loop
  // and handled after this operation).
  const int32_t app = app_state_.load();
  if (role == device_type_render) {
    app_state_.store(app_render_led_change);
  } else if (role == device_type_input) {
    if (app != app_render_led_change) app_state_.store(app_input_led_change);
  } else if (app != app_render_led_change && app != app_input_led_change) {
    app_state_.fetch_or(app_copy_change);
  }
  const double requested = sample_rate_.load();
  if (!ad_set_sample_rate(device, requested)) {
    // Refused at once (on PipeWire: not among clock.allowed-rates). Handled after the
    // operation that asked, which may be selecting further devices.
    schedule_on_main_thread([this, device, requested] { on_rate_refused(device, requested); });
    return;
  }
  rate_deadline_.arm(rate_confirm_timeout_, [this, life = life_weak_, requested] {
    if (life.lock()) on_rate_deadline(requested);
  });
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
  for (e_device_type role : {device_type_render, device_type_input, device_type_copy_input}) {
    if (!device_of(role)) continue;
    state_of(role).store(device_restarting);
    restart_role(role);  // asks for `back` where a device is elsewhere; ready where it is there
  }
  if (all_devices_ready()) start_playback();
  if (gui_) {
    gui_->notify_device_list_changed(true);
    gui_->notify_device_list_changed(false);
    gui_->notify_sample_rate_changed(sample_rate_.load());
  }
}

// A device that accepted a rate but never confirms it counts as refusing it.
void standalone_processor_t::on_rate_deadline(double requested_rate) {
  if (app_state_.load() == app_shutting_down || sample_rate_.load() != requested_rate || all_devices_ready()) return;
  for (e_device_type role : {device_type_render, device_type_input, device_type_copy_input}) {
    const ad_cx_pt device = device_of(role);
    if (device && state_of(role).load() != device_ready && ad_sample_rate(device) != requested_rate) {
      on_rate_refused(device, requested_rate);
      return;
    }
  }
}

bool standalone_processor_t::create_common_buffersizes_vector() {
  std::vector<int> sizes = input_buffer_sizes_;
  if (render_device_) sizes = intersect(sizes, render_buffer_sizes_);
  if (copy_input_device_) sizes = intersect(sizes, copy_buffer_sizes_);
  std::erase_if(sizes, [](int s) { return s < 32 || s > 2048; });
  common_buffer_sizes_ = sizes;
  if (sizes.empty()) {
    if (gui_) gui_->display_incorrect_buffersize_warning();
    return false;
  }
  if (std::find(sizes.begin(), sizes.end(), buffer_size_.load()) == sizes.end()) buffer_size_.store(sizes.back());
  const int frames = buffer_size_.load();
  if (input_device_) {
    lgr_dbg(lgr_area_audio, "======== Adjust Input Device Buffer Size: %d", frames);
    ad_set_buffer_size(input_device_, frames);
    if (is_link(input_device_)) {
      set_output_size(static_cast<uint32_t>(frames));
      lgr_dbg(lgr_area_audio, "======== Adjust Driver Buffer Size: %d", frames);
    }
  }
  if (render_device_) {
    lgr_dbg(lgr_area_audio, "======== Adjust Render Device Buffer Size: %d", frames);
    ad_set_buffer_size(render_device_, frames);
  }
  if (copy_input_device_) {
    lgr_dbg(lgr_area_audio, "======== Adjust Copy Input Device Buffer Size: %d", frames);
    ad_set_buffer_size(copy_input_device_, frames);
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
void standalone_processor_t::restart_role(e_device_type role) {
  switch (role) {
    case device_type_input: set_input_device(get_input_device_id()); break;
    case device_type_render: set_render_device(get_render_device_id()); break;
    case device_type_copy_input: set_copy_input_device(get_copy_input_device_id()); break;
  }
}

// The size offered by every selected device (within the engine's limits) nearest to `frames`;
// with no device to ask, `frames` within the limits.
int standalone_processor_t::nearest_offered_buffer_size(int frames) const {
  std::vector<int> sizes;
  bool any = false;
  for (const auto& [device, offered] : {std::pair{&input_device_, &input_buffer_sizes_}, std::pair{&render_device_, &render_buffer_sizes_},
                                         std::pair{&copy_input_device_, &copy_buffer_sizes_}}) {
    if (!*device) continue;
    sizes = any ? intersect(sizes, *offered) : *offered;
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
  // Each device restarts once, in its first role (render, input, copy). A restarted device is
  // ready at once when it already runs the engine's rate, or once it confirms it.
  const std::array<std::pair<e_device_type, const char*>, 3> order = {
      std::pair{device_type_render, "Render"}, std::pair{device_type_input, "Input"},
      std::pair{device_type_copy_input, "Copy Input"}};
  for (size_t i = 0; i < order.size(); ++i) {
    const auto [role, name] = order[i];
    const ad_cx_pt device = device_of(role);
    if (!device || static_cast<int>(ad_buffer_size(device)) == frames) continue;
    if (std::any_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const auto& earlier) { return device_of(earlier.first) == device; })) {
      continue;
    }
    lgr_dbg(lgr_area_audio, "======== Initializing %s Restart (Buffer Size)", name);
    state_of(role).store(device_restarting);
    restart_role(role);
    lgr_dbg(lgr_area_audio, "======== Finished %s Restart (Buffer Size)", name);
  }
  // Every work buffer follows the new size in start_playback, whichever device restarted.
  start_playback();
}

void standalone_processor_t::set_sample_rate_init(double rate) {
  if (rate != sample_rate_.load()) {
    stop_playback();
    rate_before_request_ = sample_rate_.load();
    sample_rate_.store(rate);
    lgr_dbg(lgr_area_audio, "======== SR Set to: %f", rate);
    auto other_rate = [rate](const ad_cx_pt& d) { return ad_sample_rate(d) != rate; };
    if (render_device_) {
      app_state_.store(app_render_led_change);
      lgr_dbg(lgr_area_audio, "======== Render device initializing SR change (R)");
      if (other_rate(render_device_)) {
        render_state_.store(device_restarting);
        lgr_dbg(lgr_area_audio, "======== Render device has different SR - Restarting (R)");
        restart_role(device_type_render);
      } else {
        render_state_.store(device_ready);
        lgr_dbg(lgr_area_audio, "======== Render device has same SR - Ready (R)");
        if (input_device_ && input_device_ != render_device_ && other_rate(input_device_)) {
          input_state_.store(device_restarting);
          lgr_dbg(lgr_area_audio, "======== Input device has different SR - Restarting (R)");
          restart_role(device_type_input);
        } else {
          lgr_dbg(lgr_area_audio, "======== Input device has same SR - Ready (R)");
          input_state_.store(device_ready);
        }
        if (copy_input_device_ && copy_input_device_ != render_device_ && copy_input_device_ != input_device_ &&
            other_rate(copy_input_device_)) {
          copy_state_.store(device_restarting);
          lgr_dbg(lgr_area_audio, "======== Copy device has different SR - Restarting (R)");
          restart_role(device_type_copy_input);
        } else {
          lgr_dbg(lgr_area_audio, "======== Copy device has same SR - Ready (R)");
          copy_state_.store(device_ready);
        }
      }
    } else if (input_device_) {
      app_state_.store(app_input_led_change);
      lgr_dbg(lgr_area_audio, "======== Input device initializing SR change (I)");
      if (other_rate(input_device_)) {
        input_state_.store(device_restarting);
        lgr_dbg(lgr_area_audio, "======== Input device has different SR - Restarting (I)");
        restart_role(device_type_input);
      } else {
        input_state_.store(device_ready);
        lgr_dbg(lgr_area_audio, "======== Input device has same SR - Ready (I)");
        if (copy_input_device_ && copy_input_device_ != input_device_ && other_rate(copy_input_device_)) {
          copy_state_.store(device_restarting);
          lgr_dbg(lgr_area_audio, "======== Copy device has different SR - Restarting (I)");
          restart_role(device_type_copy_input);
        } else {
          lgr_dbg(lgr_area_audio, "======== Copy device has same SR - Ready (I)");
          copy_state_.store(device_ready);
        }
      }
    } else if (copy_input_device_) {
      app_state_.store(app_copy_change);
      lgr_dbg(lgr_area_audio, "======== Copy device initializing SR change (C)");
      if (other_rate(copy_input_device_)) {
        copy_state_.store(device_restarting);
        restart_role(device_type_copy_input);
      } else {
        lgr_dbg(lgr_area_audio, "======== Copy device has same SR - Ready (C)");
        copy_state_.store(device_ready);
      }
    }
  }
  if (gui_) {
    gui_->notify_device_list_changed(true);
    gui_->notify_device_list_changed(false);
  }
}

void standalone_processor_t::handle_buffer_size_event(const ad_cx_pt& device) {
  const int s = static_cast<int>(ad_buffer_size(device));
  if (s <= 0) return;
  if (device == input_device_) {
    input_bridge_.update_source({num_input_channels_, is_link(device) ? 4096 : s});
    render_bridge_.update_source({2, s});
    copy_bridge_.update_source({num_input_channels_, s});
    lgr_dbg(lgr_area_audio, "======== Received Input Buffer Size: %d", s);
  }
  if (device == render_device_) {
    render_bridge_.update_sink({num_output_channels_, s});
    lgr_dbg(lgr_area_audio, "======== Received Render Buffer Size: %d", s);
  }
  if (device == copy_input_device_) {
    copy_bridge_.update_sink({num_copy_channels_, s});
    lgr_dbg(lgr_area_audio, "======== Received Copy Input Buffer Size: %d", s);
  }
}

void standalone_processor_t::handle_sample_rate_event(const ad_cx_pt& device) {
  const double r = ad_sample_rate(device);
  const bool is_render = device == render_device_;
  const bool is_input = device == input_device_;
  const bool is_copy = device == copy_input_device_;
  auto restart = [this](e_device_type role, std::atomic<int32_t>& state, const char* message, double rate) {
    state.store(device_restarting);
    lgr_dbg(lgr_area_audio, message, rate);
    stop_playback();
    restart_role(role);
  };
  const bool separate_input = input_device_ && input_device_ != render_device_;
  const bool separate_copy = copy_input_device_ && copy_input_device_ != render_device_ && copy_input_device_ != input_device_;
  if (r != sample_rate_.load()) {
    lgr_dbg(lgr_area_audio, "======== Received Unmatching SR: %f", r);
    if (is_render && !accepted_render_rate(r)) {
      stop_playback();
      render_state_.store(device_refused);
      lgr_dbg(lgr_area_audio, "======== Received unsupported SR: %f", r);
      if (gui_) gui_->display_incorrect_samplerate_warning(ad_name(device), r);
    } else if (is_render) {
      sample_rate_.store(r);
      render_state_.store(device_restarting);
      app_state_.store(app_render_led_change);
      lgr_dbg(lgr_area_audio, "======== Received SR: %f - Restarting Render device (R)", r);
      stop_playback();
      restart_role(device_type_render);
      if (separate_input && ad_sample_rate(input_device_) != r) {
        restart(device_type_input, input_state_, "======== Received SR: %f - Restarting Input device (R)", r);
      } else {
        lgr_dbg(lgr_area_audio, "======== Received SR: %f - Input device ready (R)", r);
        input_state_.store(device_ready);
      }
      if (separate_copy && ad_sample_rate(copy_input_device_) != r) {
        restart(device_type_copy_input, copy_state_, "======== Received SR: %f - Restarting Copy device (R)", r);
      } else {
        lgr_dbg(lgr_area_audio, "======== Received SR: %f - Copy device ready (R)", r);
        copy_state_.store(device_ready);
      }
    } else if (is_input && app_state_.load() == app_render_led_change) {
      lgr_dbg(lgr_area_audio, "======== Received SR: %f from Render - Input device not supported (I)", r);
      stop_playback();
      input_state_.store(device_refused);
      if (is_copy) copy_state_.store(device_refused);
    } else if (is_input && app_state_.load() == app_input_led_change) {
      sample_rate_.store(r);
      input_state_.store(device_ready);
      lgr_dbg(lgr_area_audio, "======== Received SR: %f - Setting to System SR (I)", r);
      if (copy_input_device_ && !is_copy && ad_sample_rate(copy_input_device_) != r) {
        restart(device_type_copy_input, copy_state_, "======== Received SR: %f - Restarting Copy device (I)", r);
      }
    } else if (is_input) {
      lgr_dbg(lgr_area_audio, "======== Received SR: %f from Outside - Input device not supported (I)", r);
      stop_playback();
      input_state_.store(device_refused);
      if (is_copy) copy_state_.store(device_refused);
    } else {
      lgr_dbg(lgr_area_audio, "======== Received SR: %f from Outside - Copy device not supported (C)", r);
      copy_state_.store(device_refused);
    }
  } else {
    lgr_dbg(lgr_area_audio, "======== Received Matching SR: %f", r);
    if (is_render) {
      if (separate_input && ad_sample_rate(input_device_) != r) {
        app_state_.store(app_render_led_change);
        restart(device_type_input, input_state_, "======== Received SR: %f - Restarting Input device (R1)", r);
      } else {
        lgr_dbg(lgr_area_audio, "======== Received SR: %f - Input device ready (R1)", r);
        input_state_.store(device_ready);
      }
      if (separate_copy && ad_sample_rate(copy_input_device_) != r) {
        app_state_.store(app_render_led_change);
        restart(device_type_copy_input, copy_state_, "======== Received SR: %f - Restarting Copy device (R1)", r);
      } else {
        lgr_dbg(lgr_area_audio, "======== Received SR: %f - Copy device ready (R1)", r);
        copy_state_.store(device_ready);
      }
      lgr_dbg(lgr_area_audio, "======== Received SR: %f - Render device ready (R1)", r);
      render_state_.store(device_ready);
    }
    if (is_input) {
      lgr_dbg(lgr_area_audio, "======== Received SR: %f - Input device ready (I1)", r);
      input_state_.store(device_ready);
      // An input-led change asked only the input so far; the copy device must follow it too.
      if (!is_render && app_state_.load() == app_input_led_change && copy_input_device_ && !is_copy &&
          ad_sample_rate(copy_input_device_) != r) {
        restart(device_type_copy_input, copy_state_, "======== Received SR: %f - Restarting Copy device (I1)", r);
      }
    }
    if (is_copy) {
      lgr_dbg(lgr_area_audio, "======== Received SR: %f - Copy device ready (C1)", r);
      copy_state_.store(device_ready);
    }
  }
  if (all_devices_ready()) {
    lgr_dbg(lgr_area_audio, "======== App state changed to app_no_sr_change_initialized");
    app_state_.store(app_no_sr_change_initialized);
    rate_deadline_.cancel();
    rate_before_request_ = sample_rate_.load();
    start_playback();
  }
  if (gui_) {
    gui_->notify_device_list_changed(true);
    gui_->notify_device_list_changed(false);
    gui_->notify_sample_rate_changed(sample_rate_.load());
  }
}

void standalone_processor_t::handle_output_streams_event(const ad_cx_pt& device) {
  const int n = ad_num_output_channels(device);
  lgr_dbg(lgr_area_audio, "======== Received output channels number: %d", n);
  if (device == render_device_ && n != num_output_channels_) {
    lgr_dbg(lgr_area_audio, "======== Received output channels number: %d - Render device restarting", n);
    stop_playback();
    set_render_device(get_render_device_id());
  } else if (device == copy_input_device_ && device != render_device_ && n != num_copy_channels_) {
    lgr_dbg(lgr_area_audio, "======== Received output channels number: %d - Copy device restarting", n);
    stop_playback();
    set_copy_input_device(get_copy_input_device_id());
  }
  if (all_devices_ready()) start_playback();
  if (gui_) gui_->notify_device_list_changed(false);
}

void standalone_processor_t::handle_input_streams_event(const ad_cx_pt& device) {
  const int n = ad_num_input_channels(device);
  lgr_dbg(lgr_area_audio, "======== Received input channels number: %d", n);
  if (device == input_device_ && !is_link(device) && n != num_input_channels_) {
    lgr_dbg(lgr_area_audio, "======== Received input channels number: %d - Input device restarting", n);
    stop_playback();
    set_input_device(get_input_device_id());
    if (all_devices_ready()) start_playback();
  }
}
