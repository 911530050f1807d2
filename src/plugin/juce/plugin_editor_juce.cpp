#include "plugin/juce/plugin_editor_juce.h"

#include <cstdlib>
#include <filesystem>

#include "foundation/lgr.h"
#include "plugin/juce/plugin_processor.h"

namespace {

// Any symbol of this binary: finds the bundle folder the plug-in was loaded from.
void bundle_anchor() {}

constexpr int c_fallback_label_height = 28;

}  // namespace

plugin_editor_juce_t::plugin_editor_juce_t(plugin_processor_t& owner)
    : juce::AudioProcessorEditor(owner), processor_(owner) {
  setSize(base_gui_t::c_window_width_pt,
          processor_.get_num_input_channels() * base_gui_t::c_row_height_pt + plugin_editor_t::c_height_without_meters_pt);
  std::string reason;
  if (!start_helper(reason)) {
    show_fallback(reason);
    return;
  }
  startTimer(c_frame_timer, c_frame_period_ms);
}

plugin_editor_juce_t::~plugin_editor_juce_t() {
  stopTimer(plugin_editor_t::c_availability_timer);
  stopTimer(c_frame_timer);
  stop_page();
}

bool plugin_editor_juce_t::start_helper(std::string& reason) {
  reason = editor_link::display_unavailable_reason(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  if (!reason.empty()) return false;
  const auto anchor = reinterpret_cast<const void*>(&bundle_anchor);
  const std::string helper_path = editor_link::path_beside_image(anchor, c_helper_name);
  std::string html_path = editor_link::path_beside_image(anchor, "html/main.html");
  if (!std::filesystem::exists(html_path)) {
    lgr_err(lgr_area_page_lookup, "plugin_editor_t - cannot find the page %s", html_path.c_str());
  }

  // Host-initiated XEmbed: our window exists first and the helper's GtkPlug joins it.
  embed_ = std::make_unique<juce::XEmbedComponent>(true, false);
  addAndMakeVisible(*embed_);
  const unsigned long window_id = embed_->getHostWindowID();
  if (window_id == 0) {
    embed_.reset();
    reason = "No X11 window for the editor page";
    return false;
  }
  helper_ = editor_link::editor_helper_process_t::start(helper_path, {"--window-id=" + std::to_string(window_id)},
                                                        reason);
  if (!helper_) {
    embed_.reset();
    return false;
  }
  auto backend = std::make_unique<editor_link::remote_web_view_backend_t>(
      [channel = &helper_->channel()](const std::string& type, nlohmann::json body) {
        return channel->send(type, std::move(body));
      });
  remote_ = backend.get();
  waveform_feed_ = std::make_shared<meter_waveform_feed_t>();
  controller_ = std::make_unique<plugin_editor_t>(processor_, *this, std::move(backend), html_path, waveform_feed_);
  resized();
  return true;
}

void plugin_editor_juce_t::stop_page() {
  // The controller first: it leaves the processor's editors and sends its last frames. Then
  // the embedding, while the helper's window still exists (releasing a window that is gone
  // is an X error, fatal to the host); the helper last.
  controller_.reset();
  waveform_feed_.reset();  // the processor released its hold when the controller left
  remote_ = nullptr;
  embed_.reset();
  if (helper_) helper_->stop();
  helper_.reset();
}

void plugin_editor_juce_t::show_fallback(const std::string& reason) {
  lgr_msg(lgr_area_ui, "plugin_editor_t - showing the plain editor: %s", reason.c_str());
  stopTimer(c_frame_timer);
  stop_page();
  fallback_reason_ = reason;
  fallback_label_ = std::make_unique<juce::Label>("reason", juce::String(reason));
  addAndMakeVisible(*fallback_label_);
  fallback_view_ = std::make_unique<juce::Viewport>();
  fallback_view_->setViewedComponent(new juce::GenericAudioProcessorEditor(processor_), true);
  addAndMakeVisible(*fallback_view_);
  resized();
}

void plugin_editor_juce_t::resized() {
  if (embed_) embed_->setBounds(getLocalBounds());
  if (fallback_label_) fallback_label_->setBounds(getLocalBounds().removeFromTop(c_fallback_label_height));
  if (fallback_view_) {
    fallback_view_->setBounds(getLocalBounds().withTrimmedTop(c_fallback_label_height));
    if (auto* generic = fallback_view_->getViewedComponent()) {
      generic->setSize(fallback_view_->getMaximumVisibleWidth(), generic->getHeight());
    }
  }
}

void plugin_editor_juce_t::place_meters(int channels, const base_gui_t::meter_location_t& location) {
  if (!helper_) return;
  helper_->channel().send("meter_layout", editor_link::meter_layout_body({channels, location.left, location.top,
                                                                          location.waveform_left, location.waveform_top}));
}

void plugin_editor_juce_t::show_meters(bool showing) {
  if (helper_) helper_->channel().send("meter_visible", {{"visible", showing}});
}

void plugin_editor_juce_t::visibilityChanged() {
  if (controller_) controller_->visibility_changed(isShowing());
}

// The host runs these on its message thread: an exception leaving them would end the host,
// so none does. What throws is logged once per call site and the work is dropped.
void plugin_editor_juce_t::message_loop_t::post(std::function<void()> task) {
  // The controller guards what it posts: work that arrives after it closed does nothing.
  juce::MessageManager::callAsync([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      static lgr_once_t once;
      once.err(lgr_area_ui, "plugin_editor_t::message_loop - dropped work that failed: %s", e.what());
    }
  });
}

void plugin_editor_juce_t::timerCallback(int id) {
  try {
    if (id == c_frame_timer) {
      pump_helper();
    } else if (controller_) {
      controller_->timer_callback(id);
    }
  } catch (const std::exception& e) {
    static lgr_once_t once;
    once.err(lgr_area_ui, "plugin_editor_t::timerCallback - dropped work that failed: %s", e.what());
  }
}

// Message thread, once per frame: the helper's frames to the page bridge, this frame's meter
// values to the helper.
void plugin_editor_juce_t::pump_helper() {
  if (!helper_ || !remote_) return;
  auto& channel = helper_->channel();
  for (const auto& frame : channel.receive()) {
    if (remote_->deliver(frame)) {
      if (frame.type == "page_loaded" && !page_loaded_logged_) {
        page_loaded_logged_ = true;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_at_);
        lgr_msg(lgr_area_ui, "plugin_editor_t - page loaded %lld ms after the editor opened",
                static_cast<long long>(ms.count()));
      }
      if (!helper_) return;  // a page message closed the page
    } else if (frame.type == "error") {
      show_fallback(editor_link::error_reason(frame.body, "The editor helper failed"));
      return;
    }
  }
  if (channel.closed() || !helper_->running()) {
    show_fallback("The editor helper stopped");
    return;
  }
  if (controller_ && controller_->page_loaded()) {
    channel.send("meters", editor_link::meters_body(processor_));
    send_waveform();
  }
  channel.flush();
}

// Message thread: the batches the audio thread finished since the last frame, with the
// timing the helper's history follows; the batches go back to the feed's pool.
void plugin_editor_juce_t::send_waveform() {
  if (!waveform_feed_ || !helper_) return;
  std::vector<editor_link::waveform_batch_t> batches;
  while (auto batch = waveform_feed_->take_batch()) {
    batches.push_back({batch->timestamp_us, batch->channels, batch->pixels, batch->min_values, batch->max_values});
    waveform_feed_->return_batch(std::move(batch));
  }
  const waveform_timing_t timing = waveform_feed_->timing();
  nlohmann::json body = editor_link::waveform_body(batches);
  body["timing"] = {{"sample_rate", timing.sample_rate},
                    {"block_size", timing.block_size},
                    {"channels", timing.channels},
                    {"generation", timing.generation}};
  helper_->channel().send("waveform", std::move(body));
}
