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
  // The change is marked before the request: the device's answer may arrive on the
  // notification thread before ad_set_sample_rate returns.
  const int32_t app = app_state_.load();
  if (role == device_type_render) {
    app_state_.store(app_render_led_change);
  } else if (role == device_type_input) {
    if (app != app_render_led_change) app_state_.store(app_input_led_change);
  } else if (app != app_render_led_change && app != app_input_led_change) {
    app_state_.fetch_or(app_copy_change);
  }
  ad_set_sample_rate(device, sample_rate_.load());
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

void standalone_processor_t::set_buffer_size(int frames) {
  if (frames == buffer_size_.load()) return;
  stop_playback();
  buffer_size_.store(frames);
  lgr_dbg(lgr_area_audio, "======== Setting Buffer Size: %d", frames);
  auto differs = [frames](const ad_cx_pt& d) { return static_cast<int>(ad_buffer_size(d)) != frames; };
  bool input_resized = false;
  if (render_device_ && differs(render_device_)) {
    lgr_dbg(lgr_area_audio, "======== Initializing Render Restart (Buffer Size)");
    render_state_.store(device_restarting);
    restart_role(device_type_render);
    render_state_.store(device_ready);
    lgr_dbg(lgr_area_audio, "======== Finished Render Restart (Buffer Size)");
  }
  if (input_device_ && input_device_ != render_device_ && differs(input_device_)) {
    lgr_dbg(lgr_area_audio, "======== Initializing Input Restart (Buffer Size)");
    input_state_.store(device_restarting);
    restart_role(device_type_input);
    input_state_.store(device_ready);
    input_resized = true;
    lgr_dbg(lgr_area_audio, "======== Finished Input Restart (Buffer Size)");
  }
  if (copy_input_device_ && copy_input_device_ != render_device_ && copy_input_device_ != input_device_ &&
      differs(copy_input_device_)) {
    lgr_dbg(lgr_area_audio, "======== Initializing Copy Input Restart (Buffer Size)");
    copy_state_.store(device_restarting);
    restart_role(device_type_copy_input);
    copy_state_.store(device_ready);
    lgr_dbg(lgr_area_audio, "======== Finished Copy Input Restart (Buffer Size)");
  }
  // Every scratch area must hold a whole cycle of the new size, whichever device restarted.
  if (input_device_ && !input_resized) {
    resize_input_scratch();
    create_input_indexes();
  }
  if (render_device_) {
    const size_t n = static_cast<size_t>(frames);
    mixer_output_storage_.assign(2 * n, 0.0f);
    rendered_storage_.assign(2 * n, 0.0f);
    create_render_indexes();
  }
  start_playback();
}

void standalone_processor_t::set_sample_rate_init(double rate) {
  if (rate != sample_rate_.load()) {
    stop_playback();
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

void standalone_processor_t::audio_device_changed(adm_cx_pt, ad_cx_pt device, uint32_t flags) {
  if (app_state_.load() == app_shutting_down || !device) return;
  const bool has_role = device == input_device_ || device == render_device_ || device == copy_input_device_;
  if (!has_role) return;
  if (flags & ad_change_buffer_size) handle_buffer_size_event(device);
  if (flags & ad_change_sample_rate) handle_sample_rate_event(device);
  if (flags & ad_change_output_streams) handle_output_streams_event(device);
  if (flags & ad_change_input_streams) handle_input_streams_event(device);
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
