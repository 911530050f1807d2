// The headless front end: drives the standalone engine through the same API the desktop UI
// uses, prints warnings on stderr and a status line once a second, runs until SIGINT/SIGTERM.
#pragma once

#include <string>

#include "devices/adm.h"
#include "options.h"

class standalone_processor_t;

namespace standalone_app {

/// Runs the front end; returns the process exit code. SIGINT and SIGTERM must be caught
/// before the call (catch_stop_signals), so that the way out is taken here.
int run_headless(const options_t& options);
/// Main thread, once, before the engine starts. The signals are caught by a handler rather
/// than blocked and waited for: libraries linked into the executable (WebKit's allocator)
/// start threads before main, and a thread that does not block them would take the default
/// action and end the process without giving back what it forced on the graph.
void catch_stop_signals();

/// Applies the device, rate, buffer, profile, gain, aux, mute, tracking and HRTF options to a
/// started engine (both front ends do this after start_processor); a device named but not
/// present gives its usage error text in `error` and changes nothing.
bool apply_engine_options(standalone_processor_t& engine, const adm_cx_pt& adm, const options_t& options,
                          std::string& error);

}  // namespace standalone_app
