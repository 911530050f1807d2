/*
 * Carries a web view, its page traffic, and meter and waveform data across a frame link as JSON.
 * On one side, remote_web_view_backend_t turns each web view call into a typed frame through
 * send_. Its deliver method turns page_message and page_loaded frames back into calls on the sink
 * stored by load. On the other side, remote_page_host_t applies those frames to a local backend
 * and installs a sink that sends the page's messages and load event back. meters_body with
 * remote_meter_data_t::update, and waveform_body with read_waveform_body, are writer/reader pairs
 * that must agree on their key names.
 */
#include "plugin/remote_web_view.h"

#include <cmath>

#include "foundation/lgr.h"

namespace editor_link {

using nlohmann::json;

void remote_web_view_backend_t::load(const std::string& path, int width_pt, int height_pt,
                                     const std::string& startup_script, const web_view_preferences_t& preferences,
                                     sink_t sink) {
  // The sink is stored before the load frame goes out, so page frames that come back for this load
  // reach its callbacks.
  sink_ = std::move(sink);
  // These keys must match what remote_page_host_t::load reads there: path, width and height are
  // required, and the rest default to false or an empty script.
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

// Returns true for the two page frame types, even when a message is dropped for lacking text. Any
// other type returns false, so the caller can route it elsewhere.
bool remote_web_view_backend_t::deliver(const frame_t& frame) {
  if (frame.type == "page_message") {
    const auto text = frame.body.find("text");
    if (text == frame.body.end() || !text->is_string()) {
      lgr_err(lgr_area_ui, "remote_web_view_backend_t::deliver - page message without text dropped");
    } else if (sink_.on_message) {
      // The text is a reference into the frame body, so a callback that keeps it must copy it.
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

void remote_page_host_t::load(const json& body) {
  web_view_preferences_t preferences;
  preferences.allow_text_interaction = body.value("allow_text_interaction", false);
  preferences.allow_element_fullscreen = body.value("allow_element_fullscreen", false);
  preferences.transparent_background = body.value("transparent_background", false);
  web_view_backend_it::sink_t sink;
  // The lambdas capture a copy of the send function rather than this host.
  auto send = send_;
  sink.on_message = [send](const std::string& text) { send("page_message", {{"text", text}}); };
  sink.on_loaded = [send] { send("page_loaded", nullptr); };
  // at() throws json::exception for a missing or mistyped path, width or height; apply catches it
  // and drops the frame.
  backend_->load(body.at("path").get<std::string>(), body.at("width").get<int>(), body.at("height").get<int>(),
                 body.value("startup_script", std::string()), preferences, std::move(sink));
}

// Returns false only for an unknown type. A malformed frame of a known type is logged, dropped and
// still counts as handled.
bool remote_page_host_t::apply(const frame_t& frame) {
  const json& body = frame.body;
  try {
    if (frame.type == "load") {
      load(body);
    } else if (frame.type == "call") {
      backend_->call_async_function(body.at("fn").get<std::string>(), body.at("body").get<std::string>(),
                                    body.at("arg").get<std::string>());
    } else if (frame.type == "view_top_left") {
      backend_->set_top_left(body.at("x").get<double>(), body.at("y").get<double>());
    } else if (frame.type == "view_size") {
      backend_->set_size(body.at("width").get<double>(), body.at("height").get<double>());
    } else if (frame.type == "view_visible") {
      backend_->set_visible(body.at("visible").get<bool>());
    } else {
      return false;
    }
  } catch (const json::exception& e) {
    lgr_err(lgr_area_ui, "remote_page_host_t::apply - malformed %s frame dropped: %s", frame.type.c_str(), e.what());
  }
  return true;
}

json meters_body(metal_meter_data_provider_it& provider) {
  json body = json::object();
  std::vector<float> values;
  // Indexed [which][peaks]: which 0 is pre and 1 is post, and peaks 1 selects the peak values.
  // remote_meter_data_t::update uses the same table.
  static const char* const c_keys[2][2] = {{"pre", "pre_peaks"}, {"post", "post_peaks"}};
  for (int which = 0; which < 2; ++which) {
    for (int peaks = 0; peaks < 2; ++peaks) {
      values.clear();
      provider.metal_load_meters(values, which, peaks != 0);
      // Silence is -inf dB, which JSON cannot hold; the floor is far below any meter scale.
      for (auto& v : values) {
        // +inf becomes 0, while -inf and NaN become -1000, since NaN > 0 is false.
        if (!std::isfinite(v)) v = v > 0 ? 0.0f : -1000.0f;
      }
      body[c_keys[which][peaks]] = values;
    }
  }
  return body;
}

// All four arrays are parsed into locals and committed only when every one passes. A missing key,
// a non-array, a non-number element or more than c_max_waveform_channels values returns false and
// leaves the previous values in place.
bool remote_meter_data_t::update(const json& body) {
  static const char* const c_keys[2][2] = {{"pre", "pre_peaks"}, {"post", "post_peaks"}};
  std::vector<float> read[2][2];
  try {
    for (int which = 0; which < 2; ++which) {
      for (int peaks = 0; peaks < 2; ++peaks) {
        const json& values = body.at(c_keys[which][peaks]);
        if (!values.is_array() || values.size() > static_cast<size_t>(c_max_waveform_channels)) return false;
        read[which][peaks] = values.get<std::vector<float>>();
      }
    }
  } catch (const json::exception&) {
    return false;
  }
  for (int which = 0; which < 2; ++which) {
    for (int peaks = 0; peaks < 2; ++peaks) values_[which][peaks] = std::move(read[which][peaks]);
  }
  return true;
}

// A which outside 0..1 yields an empty vector instead of indexing out of range.
void remote_meter_data_t::metal_load_meters(std::vector<float>& out, int which, bool peaks) {
  if (which < 0 || which > 1) {
    out.clear();
    return;
  }
  out = values_[which][peaks ? 1 : 0];
}

// read_waveform_body expects these same key names.
json waveform_body(const std::vector<waveform_batch_t>& batches) {
  json list = json::array();
  for (const auto& b : batches) {
    list.push_back({{"ts", b.timestamp_us},
                    {"channels", b.channels},
                    {"pixels", b.pixels},
                    {"min", b.min_values},
                    {"max", b.max_values}});
  }
  return {{"batches", std::move(list)}};
}

// All or nothing: on any failure the output is cleared and error holds the exception text. The
// std::exception catch covers both json errors and the range checks thrown below.
bool read_waveform_body(const json& body, std::vector<waveform_batch_t>& batches, std::string& error) {
  batches.clear();
  try {
    const json& list = body.at("batches");
    if (!list.is_array()) throw std::invalid_argument("\"batches\" is not an array");
    for (const json& item : list) {
      waveform_batch_t b;
      b.timestamp_us = item.at("ts").get<uint64_t>();
      b.channels = item.at("channels").get<int>();
      b.pixels = item.at("pixels").get<int>();
      // The limits are checked before the arrays are read. For example, 2 channels and 100 pixels
      // require exactly 200 values in both min and max.
      if (b.channels < 0 || b.channels > c_max_waveform_channels || b.pixels < 0 || b.pixels > c_max_waveform_pixels) {
        throw std::invalid_argument("channels or pixels out of range");
      }
      b.min_values = item.at("min").get<std::vector<float>>();
      b.max_values = item.at("max").get<std::vector<float>>();
      const auto expected = static_cast<size_t>(b.channels) * static_cast<size_t>(b.pixels);
      if (b.min_values.size() != expected || b.max_values.size() != expected) {
        throw std::invalid_argument("value count is not channels x pixels");
      }
      batches.push_back(std::move(b));
    }
  } catch (const std::exception& e) {
    batches.clear();
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace editor_link
