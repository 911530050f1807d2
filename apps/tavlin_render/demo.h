// The built-in demo: a 7.1.4 "channel walk" (each channel in turn), rendered, with the
// interaural time and level differences measured on the result.
#pragma once

#include <string>

#include "offline_renderer.h"

namespace render_app {

/// Main thread: writes the walk and its rendering into `folder`, prints the table. 0 on success.
int run_demo(const std::string& folder, const render_settings_t& settings);

}  // namespace render_app
