// The desktop front end: the main window with the main page, the settings window, the engine,
// the header-bar menu, key commands; closing the main window (or SIGINT/SIGTERM, or Quit)
// destroys the UI, then the engine (which saves the settings), and returns 0.
#pragma once

#include "options.h"

namespace standalone_app {

/// Main thread, before any other thread exists; returns the process exit code.
int run_window(const options_t& options);

}  // namespace standalone_app
