// sonovane-link: publishes the virtual device "Sonovane Link" as a PipeWire sink and hands
// whatever is played into it to the standalone application through the driver link.
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "foundation/lgr.h"
#include "link_node.h"

namespace {

constexpr const char* c_usage =
    "Usage: sonovane-link [options]\n"
    "\n"
    "Publishes the 16-channel output device \"Sonovane Link\" as a PipeWire sink. Audio played into\n"
    "it is handed, block by block, to the Tavlin standalone application, which renders it to\n"
    "headphones. Channels 1-12 are the speaker bed (FL FR FC LFE SL SR RL RR TFL TFR TRL TRR),\n"
    "13-16 are auxiliary. Stops on SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --driver PATH    driver library to load (default: ../lib/tavlin/libtavlin_driver.so\n"
    "                   from the folder this program is in)\n"
    "  --storage FILE   where the driver keeps its settings\n"
    "                   (default: $XDG_STATE_HOME/sonovane-link/storage.json)\n"
    "  --node-name NAME PipeWire node name (default: sonovane-link)\n"
    "  --verbose        log every message, not only errors and notices\n"
    "  --help           show this help and exit\n";

/// The driver library sits in lib/tavlin beside this program's bin folder, installed as in the
/// build tree, so a prefix moved as a whole (/usr, /usr/local, /opt/...) keeps working.
std::string default_driver_library() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  const std::filesystem::path bin = ec ? std::filesystem::path(".") : exe.parent_path();
  return (bin.parent_path() / "lib" / "tavlin" / "libtavlin_driver.so").string();
}

/// $XDG_STATE_HOME/sonovane-link/storage.json, creating the folder; "" when there is no home.
std::string default_storage_file() {
  std::string state_home;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    state_home = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    state_home = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  std::string dir = state_home + "/sonovane-link";
  for (size_t slash = 1; slash != std::string::npos; slash = dir.find('/', slash + 1))
    mkdir(dir.substr(0, slash).c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  return dir + "/storage.json";
}

}  // namespace

int main(int argc, char** argv) {
  sonovane::link_options_t options;
  options.driver_library = default_driver_library();
  bool verbose = false;
  bool storage_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(c_usage, stdout);
      return 0;
    } else if (arg == "--driver" && has_value) {
      options.driver_library = argv[++i];
    } else if (arg == "--storage" && has_value) {
      options.storage_file = argv[++i];
      storage_given = true;
    } else if (arg == "--node-name" && has_value) {
      options.node_name = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "sonovane-link: unknown or incomplete option '%s'\n\n%s", arg.c_str(), c_usage);
      return 2;
    }
  }
  if (!storage_given) options.storage_file = default_storage_file();
  lgr_init({"stderr", verbose ? lgr_lod_dbg : lgr_lod_msg, lgr_area_all, false});

  // Blocked before any thread starts (the driver starts several when it loads), so that every
  // thread inherits the mask and the main loop alone receives the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  pw_init(&argc, &argv);
  int code = 0;
  try {
    sonovane::link_node_t node(options);
    code = node.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sonovane-link: %s\n", e.what());
    code = 1;
  }
  pw_deinit();
  return code;
}
