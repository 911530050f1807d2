// The editor component hosts give the plug-in's window to. The page and its meters run in
// the UI helper process (a GTK program found next to the plug-in's binary in its bundle),
// embedded here over XEmbed: this component holds a host-side XEmbed window whose id the
// helper plugs into. The controller (plugin_editor_t) stays in the plug-in and talks to the
// page over the helper's socket. When the helper cannot run (missing, no X11 display, a
// Wayland-only session, it failed), the editor shows a one-line reason above the host's
// generic controls for the parameters instead; processing is not affected either way.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/main_loop.h"
#include "meters/waveform_feed.h"
#include "plugin/editor/editor_helper_process.h"
#include "plugin/editor/plugin_editor_controller.h"
#include "plugin/editor/remote_web_view.h"

class plugin_processor_t;

class plugin_editor_juce_t final : public juce::AudioProcessorEditor,
                                   public plugin_editor_host_it,
                                   private juce::MultiTimer {
 public:
  // The controller's availability timer is 1; this one moves frames to and from the helper.
  static constexpr int c_frame_timer = 2;
  static constexpr int c_frame_period_ms = 33;
  static constexpr const char* c_helper_name = "tavlin_editor_helper";

  /// Message thread, from the processor's createEditor.
  explicit plugin_editor_juce_t(plugin_processor_t& owner);
  /// Message thread: closes the page, stops the helper and leaves the processor's editors.
  ~plugin_editor_juce_t() override;

  void resized() override;
  void visibilityChanged() override;

  // plugin_editor_host_it
  void set_editor_size(int width_pt, int height_pt) override { setSize(width_pt, height_pt); }
  main_loop_it& message_loop() override { return message_loop_; }
  void start_timer(int id, int period_ms) override { startTimer(id, period_ms); }
  void stop_timer(int id) override { stopTimer(id); }
  bool is_message_thread() const override { return juce::MessageManager::existsAndIsCurrentThread(); }
  void place_meters(int channels, const base_gui_t::meter_location_t& location) override;
  void show_meters(bool showing) override;

  /// Empty while the page runs in the helper; otherwise why the plain editor shows.
  const std::string& fallback_reason() const { return fallback_reason_; }
  /// The helper's pid (-1 when none runs); for tests.
  int helper_pid() const { return helper_ ? helper_->pid() : -1; }
  /// The X window the helper plugs into (0 when none).
  unsigned long host_window_id() { return embed_ ? embed_->getHostWindowID() : 0; }

 private:
  /// The controller's way onto the host's message thread: JUCE's message queue.
  class message_loop_t final : public main_loop_it {
   public:
    /// Any thread: runs `task` later on the message thread, in posting order. Work that throws
    /// is logged once and dropped: an exception leaving a message callback would end the host.
    void post(std::function<void()> task) override;
  };

  void timerCallback(int id) override;
  bool start_helper(std::string& reason);
  void pump_helper();
  void send_waveform();
  void show_fallback(const std::string& reason);
  void stop_page();

  plugin_processor_t& processor_;
  message_loop_t message_loop_;  // before the controller, which posts through it
  std::unique_ptr<juce::XEmbedComponent> embed_;
  std::unique_ptr<editor_link::editor_helper_process_t> helper_;
  editor_link::remote_web_view_backend_t* remote_ = nullptr;  // owned by the controller's web view
  // The waveform's audio side: the processor folds each block into it on the audio thread,
  // this editor takes the finished batches once per frame and sends them to the helper.
  std::shared_ptr<meter_waveform_feed_t> waveform_feed_;
  std::unique_ptr<plugin_editor_t> controller_;
  bool page_loaded_logged_ = false;
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();

  std::string fallback_reason_;
  std::unique_ptr<juce::Label> fallback_label_;
  std::unique_ptr<juce::Viewport> fallback_view_;
};
