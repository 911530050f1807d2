// Renders a bed file to a binaural stereo file.
#pragma once

#include <optional>
#include <string>

#include "offline_renderer.h"

namespace render_app {

struct file_job_t {
  std::string input;
  std::string output;
  std::string layout;   // "" = from the channel count
  std::string order;    // "" = from the channel mask, else the usual WAV order
  bool tail = true;
  std::optional<double> normalize_lufs;  // scale the result to this integrated loudness
  render_settings_t settings;
};

/// Main thread: 0 on success; prints errors and the summary. A terminating signal removes
/// the temporary output and ends the process with that signal.
int render_file(const file_job_t& job);

}  // namespace render_app
