// tavlin-standalone: the standalone application, with its window or headless (--headless).
#include <cstdio>
#include <string>
#include <vector>

#include "headless.h"
#include "options.h"
#include "window_app.h"

// A parse error exits with 2 and --help exits with 0. The window runs unless --headless or
// --list-devices is given. Stop signals are caught only on the headless path, before run_headless
// creates anything.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const auto options = standalone_app::parse_options(args, error);
  if (!options) {
    std::fprintf(stderr, "tavlin-standalone: %s\n", error.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(standalone_app::usage_text(), stdout);
    return 0;
  }
  if (!options->headless && !options->list_devices) return standalone_app::run_window(*options);
  standalone_app::catch_stop_signals();
  return standalone_app::run_headless(*options);
}
