// The headless engine's --json status lines, as the PipeWire tests read them from its log.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace driver_test {

/// The last line of `log` that parses as a JSON object (an empty object when there is none).
inline nlohmann::json last_status_line(const std::string& log) {
  std::istringstream lines(log);
  nlohmann::json last = nlohmann::json::object();
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) last = parsed;
  }
  return last;
}

}  // namespace driver_test
