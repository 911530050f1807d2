// Command-line options of tavlin-standalone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace standalone_app {

struct options_t {
  bool help = false;
  bool headless = false;
  bool list_devices = false;
  bool json = false;
  std::optional<std::string> input, render, copy;  // device name or UID
  std::optional<double> rate_hz;
  std::optional<int> buffer_frames;
  std::optional<int> profile;
  std::optional<double> gain_db;
  std::optional<int> aux;                  // 1 or 2: that auxiliary input instead of the main input
  std::vector<int> muted_channels;         // mixer inputs 1-12
  std::optional<std::string> settings;     // settings file
  std::optional<std::string> eq_file;      // headphone compensation; "off" switches it off
  std::optional<bool> track;               // head tracking, stored as the user's choice
  std::optional<bool> hrtf;                // personalized HRTF, stored as the user's choice
  /// True when any option chooses devices, rate or size (else the settings file decides).
  bool overrides_devices() const { return input || render || copy || rate_hz || buffer_frames; }
};

/// Parses argv; on a usage error returns nothing and sets `error` to one line naming it.
std::optional<options_t> parse_options(const std::vector<std::string>& args, std::string& error);

const char* usage_text();

}  // namespace standalone_app
