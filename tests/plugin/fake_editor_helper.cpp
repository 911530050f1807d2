// Stands in for the editor's UI helper in process tests: speaks the frame protocol on
// descriptor 3 without any toolkit. Options: --ignore-quit (stays on after "quit" and the
// socket closing), --ignore-term (also ignores SIGTERM), --fail=<reason> (reports an error
// and exits).
#include <csignal>
#include <cstdio>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "plugin/editor/editor_channel.h"
#include "plugin/editor/editor_helper_process.h"

int main(int argc, char** argv) {
  editor_link::helper_follow_parent(editor_link::helper_parent_pid_arg(argc, argv));
  bool ignore_quit = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ignore-quit") ignore_quit = true;
    if (arg == "--ignore-term") std::signal(SIGTERM, SIG_IGN);
    if (arg.starts_with("--fail=")) {
      editor_link::editor_channel_t channel(editor_link::c_helper_socket_fd);
      channel.send("error", {{"reason", std::string(arg.substr(7))}});
      return 1;
    }
  }
  std::fprintf(stderr, "fake helper up\n");
  std::fflush(stderr);
  editor_link::editor_channel_t channel(editor_link::c_helper_socket_fd);
  channel.send("ready");
  for (;;) {
    if (channel.closed()) {
      if (!ignore_quit) return 0;
      pause();
    }
    pollfd fd{channel.fd(), POLLIN, 0};
    poll(&fd, 1, -1);
    for (const auto& frame : channel.receive()) {
      if (frame.type == "quit" && !ignore_quit) return 0;
      if (frame.type == "load") channel.send("page_loaded");
    }
  }
}
