// Per-user configuration (`config.json`) and log-file set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/lgr.h"

constexpr const char* c_product_id = "com.kelvadorine.tavlin";

// How a front end treats a missing configuration file: the standalone application
// reports it and leaves the log folder empty; plug-ins (and tools) take it silently.
enum class config_front_end_e { standalone, plugin };

struct config_t {
  std::string lgr_file_folder;
  std::string lgr_file;
  uint32_t lgr_area = lgr_area_all;
  lgr_lod_e lgr_lod = lgr_lod_err;

  // The whole parsed document, so that other subsystems can read their own keys.
  nlohmann::json document = nlohmann::json::object();
  std::string file_path;

  static config_t read_from_file(const char* product_id,
                                 config_front_end_e front_end = config_front_end_e::plugin);
  static std::string gen_log_file_name(const std::string& prefix, int64_t time_s, int64_t instance);

  // Shows the "Config read error!" alert. The desktop UI may replace it; by default it
  // writes one line to standard error. Called on the thread that reads the configuration.
  static std::function<void(const std::string& title, const std::string& text)> s_alert;
};

// Hidden: a global variable's name is not mangled, and WebKitGTK's JavaScriptCore exports a
// "g_config" of its own; an executable exporting ours would take its place inside the web
// engine (which then crashes on start).
extern config_t g_config __attribute__((visibility("hidden")));

/// ${XDG_CONFIG_HOME:-$HOME/.config}/<product_id>
std::string config_folder(const char* product_id);
/// ${XDG_STATE_HOME:-$HOME/.local/state}/<product_id>
std::string log_folder(const char* product_id);
/// ${XDG_CACHE_HOME:-$HOME/.cache}/<product_id>: data that can be made again (not created here)
std::string cache_folder(const char* product_id);

void clean_files_older_than(const std::string& folder, const std::string& pattern, int64_t age_s,
                            bool report_to_logger);

/// Reads the configuration and initialises the logger for render-core instance `instance`.
void lgr_setup_for_instance(int64_t instance, config_front_end_e front_end);
