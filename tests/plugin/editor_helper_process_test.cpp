// The helper child process: started and stopped with the editor, found missing, stopped by
// force when it does not listen, ended when its parent dies without stopping it, and 50
// start/stop cycles leaving no process or descriptor behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugin/editor/editor_helper_process.h"

using namespace editor_link;

namespace {

// Counts the entries in /proc/self/fd. The iterator holds one descriptor of its own while it runs,
// but it does so on every call, so comparing two counts still works.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Processes whose parent is this test process.
int children() {
  // Reads "pid (comm) state ppid" from each numeric entry under /proc. It skips other entries and
  // processes whose stat file cannot be opened, for example because they have already ended.
  int n = 0;
  const std::string me = std::to_string(getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    int pid = 0, ppid = 0;
    char state = 0;
    char comm[256] = {};
    if (std::fscanf(f, "%d (%255[^)]) %c %d", &pid, comm, &state, &ppid) == 4 && std::to_string(ppid) == me) ++n;
    std::fclose(f);
  }
  return n;
}

// The first frame from the helper, waiting up to 5 s.
std::string first_frame(editor_channel_t& channel) {
  // Each poll waits at most 100 ms, so the loop wakes on data or on end of stream without
  // spinning. It returns "(closed)" if the peer left before sending a frame, and "(timeout)" after
  // 5 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{channel.fd(), POLLIN, 0};
    poll(&fd, 1, 100);
    auto frames = channel.receive();
    if (!frames.empty()) return frames.front().type;
    if (channel.closed()) return "(closed)";
  }
  return "(timeout)";
}

// Signal 0 only tests whether the process exists, and a zombie that was never reaped still passes.
// So a false result after stop shows that the child was reaped as well as ended.
bool pid_alive(pid_t pid) { return kill(pid, 0) == 0; }

}  // namespace

TEST(EditorHelperProcess, StartsTalksLogsItsOutputAndStops) {
  const int fds_before = open_descriptors();
  std::string reason;
  // The fake helper writes "fake helper up" to stderr and then sends "ready"; the output tail
  // checked below is that stderr line.
  auto helper = editor_helper_process_t::start(FAKE_EDITOR_HELPER, {}, reason);
  ASSERT_TRUE(helper) << reason;
  EXPECT_EQ(first_frame(helper->channel()), "ready");
  EXPECT_TRUE(helper->running());
  const pid_t pid = helper->pid();
  helper->stop();
  EXPECT_FALSE(helper->running());
  EXPECT_FALSE(pid_alive(pid));
  const auto tail = helper->output_tail();
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.front(), "fake helper up");
  helper.reset();
  // Resetting the helper gives back every descriptor that start opened.
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST(EditorHelperProcess, MissingOrNotExecutableHelperGivesAOneLineReason) {
  char plain[] = "/tmp/tavlin_not_a_helper_XXXXXX";  // mode 0600: not executable
  const int fd = mkstemp(plain);
  ASSERT_GE(fd, 0);
  close(fd);
  // A missing file, a file that is not executable and an empty path each give a single-line reason
  // containing "Editor helper not found".
  for (const std::string& path : {std::string("/nonexistent/tavlin_editor_helper"), std::string(plain), std::string()}) {
    std::string reason;
    EXPECT_FALSE(editor_helper_process_t::start(path, {}, reason)) << path;
    EXPECT_NE(reason.find("Editor helper not found"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
  }
  unlink(plain);
}

TEST(EditorHelperProcess, AHelperReportingAnErrorSendsItsReasonAndExits) {
  std::string reason;
  // With --fail the helper sends an error frame carrying the text after the equals sign, then
  // exits with status 1.
  auto helper = editor_helper_process_t::start(FAKE_EDITOR_HELPER, {"--fail=cannot open display"}, reason);
  ASSERT_TRUE(helper) << reason;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<frame_t> frames;
  while (frames.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{helper->channel().fd(), POLLIN, 0};
    poll(&fd, 1, 100);
    frames = helper->channel().receive();
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, "error");
  EXPECT_EQ(frames[0].body["reason"], "cannot open display");
  helper->stop();
  EXPECT_FALSE(helper->running());
}

TEST(EditorHelperProcess, AHelperThatDoesNotListenIsTerminatedThenKilled) {
  for (const char* mode : {"--ignore-quit", "--ignore-term"}) {
    std::string reason;
    // Both modes ignore quit, so stop has to use signals. The second mode also ignores SIGTERM, so
    // only a kill can end it.
    std::vector<std::string> args{"--ignore-quit"};
    if (std::string(mode) == "--ignore-term") args.push_back(mode);
    auto helper = editor_helper_process_t::start(FAKE_EDITOR_HELPER, args, reason);
    ASSERT_TRUE(helper) << reason;
    ASSERT_EQ(first_frame(helper->channel()), "ready");
    const pid_t pid = helper->pid();
    const auto t0 = std::chrono::steady_clock::now();
    // Even with 200 as its argument, and a helper that ignores SIGTERM, the whole stop must finish
    // within 2 s.
    helper->stop(200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << mode;
    EXPECT_FALSE(pid_alive(pid)) << mode;
  }
}

// The host process dies with the editor open and never stops the helper: the helper, deaf
// to its socket here, still ends through the parent-death signal.
TEST(EditorHelperProcess, HelperEndsWhenItsParentDiesWithoutStoppingIt) {
  // As subreaper, this process adopts the helper once its forked parent exits, so it can reap the
  // helper and watch it end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come back to us to be reaped
  int pid_pipe[2];
  ASSERT_EQ(pipe(pid_pipe), 0);
  // The forked child plays the host: it starts the helper, waits for "ready", reports the helper's
  // pid through the pipe and leaves with _exit.
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    std::string reason;
    auto helper = editor_helper_process_t::start(FAKE_EDITOR_HELPER, {"--ignore-quit"}, reason);
    // -1 is reported when start failed, which the parent's check for a positive pid then catches.
    pid_t pid = helper ? helper->pid() : -1;
    if (helper) first_frame(helper->channel());
    [[maybe_unused]] auto w = write(pid_pipe[1], &pid, sizeof pid);
    _exit(0);  // no stop, no destructors: as a crashing host
  }
  // Closing our write end means the read returns end of file, instead of hanging, if the child
  // dies before writing.
  close(pid_pipe[1]);
  pid_t helper_pid = -1;
  ASSERT_EQ(read(pid_pipe[0], &helper_pid, sizeof helper_pid), static_cast<ssize_t>(sizeof helper_pid));
  close(pid_pipe[0]);
  ASSERT_GT(helper_pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pid_t reaped = 0;
  while (reaped != helper_pid && std::chrono::steady_clock::now() < deadline) {
    reaped = waitpid(helper_pid, &status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reaped, helper_pid);
  // Kill a helper that outlived the deadline, so it does not linger after the test.
  if (reaped != helper_pid) kill(helper_pid, SIGKILL);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(EditorHelperProcess, FiftyOpenCloseCyclesLeaveNoProcessesOrDescriptors) {
  const int fds_before = open_descriptors();
  const int children_before = children();
  for (int i = 0; i < 50; ++i) {
    std::string reason;
    auto helper = editor_helper_process_t::start(FAKE_EDITOR_HELPER, {}, reason);
    ASSERT_TRUE(helper) << reason;
    ASSERT_EQ(first_frame(helper->channel()), "ready") << i;
    // Reset without calling stop, so the destructor alone has to end and reap the child and close
    // its descriptors.
    helper.reset();
  }
  EXPECT_EQ(children(), children_before);
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST(EditorHelperProcess, DisplayReasons) {
  // The first argument behaves as the X display and the second as the Wayland display. An X
  // display is enough even with Wayland present. An empty X display counts as none.
  EXPECT_EQ(display_unavailable_reason(":0", nullptr), "");
  EXPECT_EQ(display_unavailable_reason(":0", "wayland-0"), "");  // XWayland is fine
  EXPECT_NE(display_unavailable_reason(nullptr, "wayland-0").find("Wayland-only"), std::string::npos);
  EXPECT_NE(display_unavailable_reason("", nullptr).find("No X11 display"), std::string::npos);
  EXPECT_NE(display_unavailable_reason(nullptr, nullptr).find("No X11 display"), std::string::npos);
}
