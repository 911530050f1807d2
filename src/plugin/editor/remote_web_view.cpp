/*
 * Carries web view traffic as frames in both directions. remote_web_view_backend_t turns each
 * backend call into a frame sent by send_, and turns the peer's page_message and page_loaded
 * frames back into sink calls. remote_page_host_t, on the other side, validates each frame with
 * the frame_fields readers, drives a local backend and sends page events back. The free functions
 * build and check meter, waveform, layout, visibility and error bodies. The meter, timing and
 * layout readers fill locals first, so a bad body leaves the previous values in place.
 */
#include "plugin/editor/remote_web_view.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "foundation/lgr.h"
#include "plugin/editor/frame_fields.h"

namespace editor_link {

using nlohmann::json;

void remote_web_view_backend_t::load(const std::string& path, int width_pt, int height_pt,
                                     const std::string& startup_script, const web_view_preferences_t& preferences,
                                     sink_t sink) {
  // The sink is stored before the load frame goes out, so frames answering the load find it set.
  sink_ = std::move(sink);
  send_("load", {{"path", path},
                 {"width", width_pt},
                 {"height", height_pt},
                 {"startup_script", startup_script},
                 {"allow_text_interaction", preferences.allow_text_interaction},
                 {"allow_element_fullscreen", preferences.allow_element_fullscreen},
                 {"transparent_background", preferences.transparent_background}});
}

void remote_web_view_backend_t::call_async_function(const std::string& function_name, const std::string& body,
                                                    const std::string& argument_json) {
  send_("call", {{"fn", function_name}, {"body", body}, {"arg", argument_json}});
}

void remote_web_view_backend_t::set_top_left(double x_pt, double y_pt) { send_("view_top_left", {{"x", x_pt}, {"y", y_pt}}); }

void remote_web_view_backend_t::set_size(double width_pt, double height_pt) {
  send_("view_size", {{"width", width_pt}, {"height", height_pt}});
}

void remote_web_view_backend_t::set_visible(bool visible) { send_("view_visible", {{"visible", visible}}); }

// Returns true for either of its two frame types, even when the frame is dropped as malformed.
// False means the type is not one of them.
bool remote_web_view_backend_t::deliver(const frame_t& frame) {
  if (frame.type == "page_message") {
    const auto text = frame.body.find("text");
    if (text == frame.body.end() || !text->is_string()) {
      lgr_err(lgr_area_ui, "remote_web_view_backend_t::deliver - page message without text dropped");
    } else if (sink_.on_message) {
      sink_.on_message(text->get_ref<const std::string&>());
    }
    return true;
  }
  if (frame.type == "page_loaded") {
    if (sink_.on_loaded) sink_.on_loaded();
    return true;
  }
  return false;
}

remote_page_host_t::remote_page_host_t(std::unique_ptr<web_view_backend_it> backend, frame_out_fn send)
    : backend_(std::move(backend)), send_(std::move(send)) {}

namespace {

// Like number_field_or: absence gives the fallback, but a present non-boolean still throws.
bool bool_field_or(const json& body, const char* key, bool fallback) {
  return body.contains(key) ? bool_field(body, key) : fallback;
}

double view_position(const json& body, const char* key) {
  // Positions may be negative, bounded both ways by c_max_view_position_pt. Extents run from 0 to
  // c_max_view_pt.
  return number_field(body, key, -c_max_view_position_pt, c_max_view_position_pt);
}

double view_extent(const json& body, const char* key) {
  return number_field(body, key, 0.0, static_cast<double>(c_max_view_pt));
}

}  // namespace

void remote_page_host_t::load(const json& body) {
  // Every member is read before the engine is touched: a bad frame changes nothing.
  const std::string& path = string_field(body, "path");
  // Load needs at least 1 point each way, while a view_size frame accepts 0.
  const int width_pt = number_field(body, "width", 1, c_max_view_pt);
  const int height_pt = number_field(body, "height", 1, c_max_view_pt);
  // startup_script is optional, but when present it must be a string. Absence gives an empty
  // script.
  const std::string startup_script = body.contains("startup_script") ? string_field(body, "startup_script") : "";
  web_view_preferences_t preferences;
  preferences.allow_text_interaction = bool_field_or(body, "allow_text_interaction", false);
  preferences.allow_element_fullscreen = bool_field_or(body, "allow_element_fullscreen", false);
  preferences.transparent_background = bool_field_or(body, "transparent_background", false);
  web_view_backend_it::sink_t sink;
  // The callbacks capture a copy of send_ rather than this, so they do not depend on this host's
  // lifetime.
  auto send = send_;
  sink.on_message = [send](const std::string& text) { send("page_message", {{"text", text}}); };
  // page_loaded is sent with a null body.
  sink.on_loaded = [send] { send("page_loaded", nullptr); };
  backend_->load(path, width_pt, height_pt, startup_script, preferences, std::move(sink));
}

bool remote_page_host_t::apply(const frame_t& frame) {
  const json& body = frame.body;
  // Any std::exception from a field reader or the backend is logged and the frame dropped. Its
  // type was known, so true is still returned.
  try {
    if (frame.type == "load") {
      load(body);
    } else if (frame.type == "call") {
      // All three strings are read before the call, so a missing or non-string member means
      // nothing is called.
      backend_->call_async_function(string_field(body, "fn"), string_field(body, "body"), string_field(body, "arg"));
    } else if (frame.type == "view_top_left") {
      // Both coordinates are read before set_top_left, so a bad y never moves the view to a new x
      // alone.
      const double x = view_position(body, "x"), y = view_position(body, "y");
      backend_->set_top_left(x, y);
    } else if (frame.type == "view_size") {
      const double width = view_extent(body, "width"), height = view_extent(body, "height");
      backend_->set_size(width, height);
    } else if (frame.type == "view_visible") {
      backend_->set_visible(bool_field(body, "visible"));
    } else {
      return false;
    }
  } catch (const std::exception& e) {
    lgr_err(lgr_area_ui, "remote_page_host_t::apply - malformed %s frame dropped: %s", frame.type.c_str(), e.what());
  }
  return true;
}

json meters_body(metal_meter_data_provider_it& provider) {
  json body = json::object();
  std::vector<float> values;
  // Indexed [which][peaks]: which 0 uses the pre keys and 1 the post keys, and peaks 1 selects the
  // _peaks key.
  static const char* const c_keys[2][2] = {{"pre", "pre_peaks"}, {"post", "post_peaks"}};
  for (int which = 0; which < 2; ++which) {
    for (int peaks = 0; peaks < 2; ++peaks) {
      values.clear();
      provider.metal_load_meters(values, which, peaks != 0);
      // Silence is -inf dB, which JSON cannot hold; the floor is far below any meter scale.
      for (auto& v : values) {
        // For example, -inf becomes -1000 and +inf becomes 0. NaN is not above 0, so it becomes
        // -1000 too.
        if (!std::isfinite(v)) v = v > 0 ? 0.0f : -1000.0f;
      }
      body[c_keys[which][peaks]] = values;
    }
  }
  return body;
}

bool remote_meter_data_t::update(const json& body) {
  static const char* const c_keys[2][2] = {{"pre", "pre_peaks"}, {"post", "post_peaks"}};
  // All four arrays are read into locals first, and values_ is replaced only when every one is
  // good, so a bad frame keeps the last meters.
  std::vector<float> read[2][2];
  try {
    for (int which = 0; which < 2; ++which) {
      for (int peaks = 0; peaks < 2; ++peaks) {
        read[which][peaks] = float_array_field(body, c_keys[which][peaks], c_meter_db_floor, c_meter_db_ceiling,
                                               static_cast<size_t>(c_max_waveform_channels));
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  for (int which = 0; which < 2; ++which) {
    for (int peaks = 0; peaks < 2; ++peaks) values_[which][peaks] = std::move(read[which][peaks]);
  }
  return true;
}

void remote_meter_data_t::metal_load_meters(std::vector<float>& out, int which, bool peaks) {
  // An out-of-range which gives an empty vector; peaks selects slot 1 or slot 0.
  if (which < 0 || which > 1) {
    out.clear();
    return;
  }
  out = values_[which][peaks ? 1 : 0];
}

json waveform_body(const std::vector<waveform_batch_t>& batches) {
  json list = json::array();
  for (const auto& b : batches) {
    // The keys match what read_waveform_body expects, with ts carrying timestamp_us.
    list.push_back({{"ts", b.timestamp_us},
                    {"channels", b.channels},
                    {"pixels", b.pixels},
                    {"min", b.min_values},
                    {"max", b.max_values}});
  }
  return {{"batches", std::move(list)}};
}

bool read_waveform_body(const json& body, std::vector<waveform_batch_t>& batches, std::string& error) {
  batches.clear();
  try {
    // at throws when batches is absent, and that is caught below like every other error.
    const json& list = body.at("batches");
    if (!list.is_array()) throw std::invalid_argument("\"batches\" is not an array");
    constexpr float c_sample_max = std::numeric_limits<float>::max();
    for (const json& item : list) {
      if (!item.is_object()) throw std::invalid_argument("a batch is not an object");
      waveform_batch_t b;
      b.timestamp_us = number_field(item, "ts", uint64_t{0}, std::numeric_limits<uint64_t>::max());
      b.channels = number_field(item, "channels", 0, c_max_waveform_channels);
      b.pixels = number_field(item, "pixels", 0, c_max_waveform_pixels);
      // The expected count doubles as the array limit, so an oversized array is refused before it
      // is copied. For example, 2 channels x 100 pixels allows at most 200 values.
      const auto expected = static_cast<size_t>(b.channels) * static_cast<size_t>(b.pixels);
      b.min_values = float_array_field(item, "min", -c_sample_max, c_sample_max, expected);
      b.max_values = float_array_field(item, "max", -c_sample_max, c_sample_max, expected);
      // Shorter arrays pass float_array_field, so the exact length is checked here.
      if (b.min_values.size() != expected || b.max_values.size() != expected) {
        throw std::invalid_argument("value count is not channels x pixels");
      }
      batches.push_back(std::move(b));
    }
  } catch (const std::exception& e) {
    // On any error the output is emptied, so a partial list of batches is never returned.
    batches.clear();
    error = e.what();
    return false;
  }
  return true;
}

bool read_waveform_timing(const json& body, waveform_timing_fields_t& timing, std::string& error) {
  const auto t = body.find("timing");
  // An absent timing member is not an error: it returns false with error left untouched.
  if (t == body.end()) return false;
  try {
    if (!t->is_object()) throw std::invalid_argument("\"timing\" is not an object");
    constexpr double c_max_sample_rate = 1e6;
    constexpr int c_max_block_size = 1 << 20;
    waveform_timing_fields_t read;
    read.sample_rate = number_field(*t, "sample_rate", 0.0, c_max_sample_rate);
    read.block_size = number_field(*t, "block_size", 0, c_max_block_size);
    read.channels = number_field(*t, "channels", 0, c_max_waveform_channels);
    read.generation = number_field(*t, "generation", uint32_t{0}, std::numeric_limits<uint32_t>::max());
    // timing is written only after all four fields are good.
    timing = read;
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

json meter_layout_body(const meter_layout_t& layout) {
  return {{"channels", layout.channels},
          {"left", layout.left},
          {"top", layout.top},
          {"waveform_left", layout.waveform_left},
          {"waveform_top", layout.waveform_top}};
}

bool read_meter_layout(const json& body, meter_layout_t& layout, std::string& error) {
  try {
    constexpr auto c_max = static_cast<float>(c_max_view_position_pt);
    meter_layout_t read;
    // channels is required. The four offsets default to 0 when absent but must be in range when
    // present.
    read.channels = number_field(body, "channels", 0, c_max_waveform_channels);
    read.left = number_field_or(body, "left", -c_max, c_max, 0.0f);
    read.top = number_field_or(body, "top", -c_max, c_max, 0.0f);
    read.waveform_left = number_field_or(body, "waveform_left", -c_max, c_max, 0.0f);
    read.waveform_top = number_field_or(body, "waveform_top", -c_max, c_max, 0.0f);
    layout = read;
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool read_visible(const json& body, bool& visible, std::string& error) {
  try {
    // On failure visible keeps its old value, because bool_field throws before the assignment.
    visible = bool_field(body, "visible");
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

std::string error_reason(const json& body, const std::string& fallback) {
  const auto reason = body.find("reason");
  // A missing, non-string or empty reason yields the fallback. A longer one is cut to 200
  // characters.
  if (reason == body.end() || !reason->is_string() || reason->get_ref<const std::string&>().empty()) return fallback;
  constexpr size_t c_max_reason_chars = 200;  // one line above the plain editor
  return reason->get_ref<const std::string&>().substr(0, c_max_reason_chars);
}

}  // namespace editor_link
