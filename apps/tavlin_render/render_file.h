// Renders a bed file to a binaural stereo file.
#pragma once

#include <string>

#include "offline_renderer.h"

namespace render_app {

struct file_job_t {
  std::string input;
  std::string output;
  std::string layout;   // "" = from the channel count
  std::string order;    // "" = from the channel mask, else the usual WAV order
  bool tail = true;
  render_settings_t settings;
};

/// Main thread: 0 on success; prints errors and the summary. Interrupted by SIGINT/SIGTERM
/// (the temporary output is removed).
int render_file(const file_job_t& job);

}  // namespace render_app
