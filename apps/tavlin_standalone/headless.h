// The headless front end: drives the standalone engine through the same API the desktop UI
// uses, prints warnings on stderr and a status line once a second, runs until SIGINT/SIGTERM.
#pragma once

#include "options.h"

namespace standalone_app {

/// Runs the front end; returns the process exit code. SIGINT and SIGTERM must be blocked in
/// every thread before the call (block_stop_signals), so that they are taken here.
int run_headless(const options_t& options);
/// Main thread, before any other thread exists.
void block_stop_signals();

}  // namespace standalone_app
