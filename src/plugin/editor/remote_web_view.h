// The two halves of a web view split across the editor channel. In the plug-in,
// `remote_web_view_backend_t` is the page engine under an ordinary `web_view_t`: it forwards
// the engine calls as frames and feeds the page's messages back to the bridge. In the
// helper, `remote_page_host_t` applies those frames to the real engine and sends the page's
// messages back. Meter values and waveform batches travel the same way, once per frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/editor/editor_channel.h"
#include "render/meter_data_provider.h"
#include "ui/web_view.h"

namespace editor_link {

/// Sends one frame (type, body); false when it could not be queued.
using frame_out_fn = std::function<bool(const std::string& type, nlohmann::json body)>;

/// Editor side: a page engine that lives in the helper process. Main thread only.
class remote_web_view_backend_t final : public web_view_backend_it {
 public:
  explicit remote_web_view_backend_t(frame_out_fn send) : send_(std::move(send)) {}

  void load(const std::string& path, int width_pt, int height_pt, const std::string& startup_script,
            const web_view_preferences_t& preferences, sink_t sink) override;
  void call_async_function(const std::string& function_name, const std::string& body,
                           const std::string& argument_json) override;
  /// The page lives in another process: there is no widget here.
  void* native_pointer() override { return nullptr; }
  void set_top_left(double x_pt, double y_pt) override;
  void set_size(double width_pt, double height_pt) override;
  void set_visible(bool visible) override;

  /// Main thread: a frame from the helper. True when it was a page frame ("page_message",
  /// "page_loaded") and went to the bridge; false for any other kind.
  bool deliver(const frame_t& frame);

 private:
  frame_out_fn send_;
  sink_t sink_;
};

/// Helper side: applies the engine frames to the real page engine. Main thread only.
class remote_page_host_t {
 public:
  remote_page_host_t(std::unique_ptr<web_view_backend_it> backend, frame_out_fn send);
  /// True when `frame` was an engine frame ("load", "call", "view_*") and was applied; a
  /// malformed one is logged and dropped (still true).
  bool apply(const frame_t& frame);
  web_view_backend_it& backend() { return *backend_; }

 private:
  void load(const nlohmann::json& body);
  std::unique_ptr<web_view_backend_it> backend_;
  frame_out_fn send_;
};

/// The body of a "meters" frame: the processor's pre and post levels and peaks in dB.
nlohmann::json meters_body(metal_meter_data_provider_it& provider);

/// Helper side: the last meter values received, served to the meter view like the
/// processor serves them in process. Main thread only.
class remote_meter_data_t final : public metal_meter_data_provider_it {
 public:
  /// Takes a "meters" frame; a malformed one leaves the previous values (false).
  bool update(const nlohmann::json& body);
  void metal_load_meters(std::vector<float>& out, int which, bool peaks) override;

 private:
  std::vector<float> values_[2][2];  // [which][peaks]
};

/// Finished waveform pixels of one or more audio blocks, pixel-major (pixel p of channel c
/// at p × channels + c), as the waveform view takes them.
struct waveform_batch_t {
  uint64_t timestamp_us = 0;
  int channels = 0;
  int pixels = 0;
  std::vector<float> min_values;
  std::vector<float> max_values;
};

// Limits a helper enforces on a batch it receives.
constexpr int c_max_waveform_channels = 16;
constexpr int c_max_waveform_pixels = 4096;
// Limits on the page engine's geometry: a view wider or further out than this is a fault of
// the peer, not a window.
constexpr int c_max_view_pt = 16384;
constexpr double c_max_view_position_pt = 100000.0;
// Meter values are dB; silence travels as -1000.
constexpr float c_meter_db_floor = -1000.0f;
constexpr float c_meter_db_ceiling = 1000.0f;

/// The body of a "waveform" frame carrying `batches` in order.
nlohmann::json waveform_body(const std::vector<waveform_batch_t>& batches);
/// Reads a "waveform" frame; false (and nothing in `batches`) when any batch is malformed.
bool read_waveform_body(const nlohmann::json& body, std::vector<waveform_batch_t>& batches, std::string& error);

/// The audio side's timing a "waveform" frame may carry in its "timing" member.
struct waveform_timing_fields_t {
  double sample_rate = 0;
  int block_size = 0;
  int channels = 0;
  uint32_t generation = 0;
};
/// Reads the "timing" member of a "waveform" frame: false when it is absent (nothing to
/// change) or malformed (`error` set).
bool read_waveform_timing(const nlohmann::json& body, waveform_timing_fields_t& timing, std::string& error);

/// Where the page reported the meters: the body of a "meter_layout" frame.
struct meter_layout_t {
  int channels = 0;
  float left = 0, top = 0, waveform_left = 0, waveform_top = 0;
};
nlohmann::json meter_layout_body(const meter_layout_t& layout);
/// Reads a "meter_layout" frame; false with the reason in `error` when it is malformed.
bool read_meter_layout(const nlohmann::json& body, meter_layout_t& layout, std::string& error);
/// Reads the "visible" member of a "meter_visible" frame; false when it is not a boolean.
bool read_visible(const nlohmann::json& body, bool& visible, std::string& error);
/// The reason an "error" frame gives, or `fallback` when it has no text reason.
std::string error_reason(const nlohmann::json& body, const std::string& fallback);

}  // namespace editor_link
