// The VST3 editor in JUCE's own plug-in hosting on a private Xvfb display: the editor opens,
// the helper's window is embedded (a descendant of the editor's X window), a click on the
// page reaches a parameter, and 50 open/close cycles leave no helper process or descriptor.
// The plug-in's bundle is copied to a temporary folder with a small test page as
// html/main.html, so the test does not depend on the product's page.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;


// A private X server for this process, stopped by pid.
struct xvfb_t {
  pid_t pid = -1;
  std::string display;
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Forked rather than spawned so the server can be told to end with this process: an X
    // error makes Xlib exit the test without running destructors.
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    pid = child;
    const int rc = child > 0 ? 0 : -1;
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid = -1;
      return false;
    }
    char number[16] = {};
    const ssize_t n = read(fds[0], number, sizeof number - 1);  // Xvfb writes it when ready
    close(fds[0]);
    if (n <= 0) return false;
    display = ":" + std::string(number, static_cast<size_t>(n));
    display.erase(display.find_last_not_of("\n") + 1);
    return true;
  }
  ~xvfb_t() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

xvfb_t* s_xvfb = nullptr;

void pump_for(std::chrono::milliseconds duration) {
  const auto end = clock_type::now() + duration;
  do {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (clock_type::now() < end);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = clock_type::now() + timeout;
  while (clock_type::now() < end) {
    if (done()) return true;
    pump_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Pids of this process's children running `name`.
std::vector<pid_t> children_named(const char* name) {
  std::vector<pid_t> out;
  const std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid_text = e.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (std::to_string(ppid) == me && comm.rfind(std::string(name).substr(0, 15), 0) == 0 && state != 'Z') {
      out.push_back(std::stoi(pid_text));
    }
  }
  return out;
}

// CPU seconds used so far by `pid` and every process below it (the helper's web processes).
double cpu_seconds_of_tree(pid_t pid) {
  double total = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid_text = e.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state, &ppid,
                    &utime, &stime) != 4) {
      continue;
    }
    const int self = std::stoi(pid_text);
    // Walk up from this process to see whether `pid` is an ancestor (or itself).
    int parent = ppid;
    bool below = self == pid;
    for (int depth = 0; !below && parent > 1 && depth < 8; ++depth) {
      if (parent == pid) below = true;
      std::ifstream up("/proc/" + std::to_string(parent) + "/stat");
      std::string up_line;
      std::getline(up, up_line);
      const auto up_close = up_line.rfind(')');
      if (up_close == std::string::npos) break;
      if (std::sscanf(up_line.c_str() + up_close + 1, " %*c %d", &parent) != 1) break;
    }
    if (below) total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return total;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True when a window named `name` is somewhere below `top`.
bool has_descendant_named(Display* dpy, Window top, const char* name) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, top, &root, &parent, &kids, &count) == 0) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* window_name = nullptr;
    if (XFetchName(dpy, kids[i], &window_name) != 0 && window_name != nullptr) {
      found = std::string(window_name) == name;
      XFree(window_name);
    }
    if (!found) found = has_descendant_named(dpy, kids[i], name);
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

void click_at(int x, int y) {
  const std::string command = "DISPLAY=" + s_xvfb->display + " xdotool mousemove " + std::to_string(x) + " " +
                              std::to_string(y) + " click 1 >/dev/null 2>&1";
  [[maybe_unused]] const int rc = std::system(command.c_str());
}

class PluginEditorHost : public ::testing::Test {
 protected:
  // A copy of the VST3 bundle with the test page; `with_helper` false leaves the helper out.
  juce::String bundle_copy(bool with_helper) {
    const fs::path source(TAVLIN_VST3_BUNDLE);
    const fs::path copy = fs::path(dir.path()) / source.filename();
    fs::copy(source, copy, fs::copy_options::recursive);
    const fs::path binary_dir = copy / "Contents" / "x86_64-linux";
    fs::create_directories(binary_dir / "html");
    fs::copy_file(TAVLIN_EDITOR_TEST_PAGE, binary_dir / "html" / "main.html", fs::copy_options::overwrite_existing);
    if (!with_helper) fs::remove(binary_dir / "tavlin_editor_helper");
    return copy.string();
  }

  std::unique_ptr<juce::AudioPluginInstance> load(bool with_helper) {
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle_copy(with_helper));
    if (types.isEmpty()) return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], 48000, 512, error);
    if (instance) instance->prepareToPlay(48000, 512);
    return instance;
  }

  void SetUp() override {
    if (s_xvfb == nullptr) GTEST_SKIP() << "Xvfb could not be started";
    dpy = XOpenDisplay(s_xvfb->display.c_str());
    ASSERT_NE(dpy, nullptr);
    // Xlib's default handler exits the process on any X error. A host keeps running when a
    // focus request meets a window that is not viewable yet (BadMatch, seen under load), and
    // so does this stand-in host; what the test checks is decided by its expectations.
    XSetErrorHandler(+[](Display*, XErrorEvent* e) {
      std::fprintf(stderr, "X error %d (request %d) ignored by the test host\n", e->error_code, e->request_code);
      return 0;
    });
  }
  void TearDown() override {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  test_support::temp_dir_t dir;
  test_support::scoped_env_t state_home{"XDG_STATE_HOME", dir.path()};
  test_support::scoped_env_t config_home{"XDG_CONFIG_HOME", dir.path()};
  juce::VST3PluginFormat format;
  Display* dpy = nullptr;
};

TEST_F(PluginEditorHost, EditorEmbedsTheHelperAndAPageClickChangesAParameter) {
  auto instance = load(true);
  ASSERT_TRUE(instance);
  ASSERT_TRUE(instance->hasEditor());
  auto* gain = instance->getParameters()[0];
  const float gain_before = gain->getValue();

  const auto opened = clock_type::now();
  std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->getWidth(), 500);
  EXPECT_EQ(editor->getHeight(), 12 * 12 + 550);
  editor->setTopLeftPosition(0, 0);
  editor->addToDesktop(0);
  editor->setVisible(true);
  ASSERT_NE(editor->getPeer(), nullptr);
  const auto editor_window = reinterpret_cast<Window>(editor->getPeer()->getNativeHandle());

  ASSERT_TRUE(pump_until([&] { return !children_named("tavlin_editor_helper").empty(); }, std::chrono::seconds(10)))
      << "no helper process";
  EXPECT_TRUE(pump_until([&] { return has_descendant_named(dpy, editor_window, "tavlin_editor_helper"); },
                         std::chrono::seconds(20)))
      << "the helper's window is not inside the editor's";

  // Click until the page has loaded and answers: the click's gain reaches the parameter.
  const float expected = static_cast<float>((-7.0 + 120.0) / 140.0);
  const bool changed = pump_until(
      [&] {
        if (std::abs(gain->getValue() - expected) < 1e-3f) return true;
        click_at(100, 100);
        pump_for(std::chrono::milliseconds(150));
        return std::abs(gain->getValue() - expected) < 1e-3f;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(changed) << "gain stayed at " << gain->getValue() << " (was " << gain_before << ")";
  if (changed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - opened).count();
    std::printf("editor open → page answered a click: %lld ms\n", static_cast<long long>(ms));
  }

  // Audio at real-time pace for a while: meters and waveform frames flow to the helper. The
  // helper's CPU (with its web processes) over that time is printed as a figure.
  const auto helpers = children_named("tavlin_editor_helper");
  if (changed && !helpers.empty()) {
    std::atomic<bool> playing{true};
    std::thread audio([&] {
      juce::AudioBuffer<float> buffer(instance->getTotalNumInputChannels(), 512);
      juce::MidiBuffer midi;
      juce::Random random;
      auto next = clock_type::now();
      while (playing.load()) {
        for (int c = 0; c < buffer.getNumChannels(); ++c) {
          for (int i = 0; i < 512; ++i) buffer.setSample(c, i, random.nextFloat() * 0.5f - 0.25f);
        }
        instance->processBlock(buffer, midi);
        next += std::chrono::microseconds(512 * 1000000 / 48000);
        std::this_thread::sleep_until(next);
      }
    });
    pump_for(std::chrono::milliseconds(500));
    // The editor's window as the screen shows it (the helper's window inside included): the
    // page stands still, so any change between two looks is the meters and the waveform.
    auto look = [&] {
      XSync(dpy, False);
      XImage* image = XGetImage(dpy, editor_window, 0, 0, 500, 12 * 12 + 550, AllPlanes, ZPixmap);
      if (image == nullptr) return std::vector<char>();
      std::vector<char> pixels(image->data, image->data + static_cast<size_t>(image->bytes_per_line) * image->height);
      XDestroyImage(image);
      return pixels;
    };
    const std::vector<char> first_look = look();
    pump_for(std::chrono::milliseconds(300));
    const std::vector<char> second_look = look();
    EXPECT_FALSE(first_look.empty()) << "the editor's window could not be read";
    EXPECT_NE(first_look, second_look) << "nothing moved in the editor while audio played";
    const double cpu_before = cpu_seconds_of_tree(helpers.front());
    const auto t0 = clock_type::now();
    pump_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = cpu_seconds_of_tree(helpers.front()) - cpu_before;
    playing.store(false);
    audio.join();
    std::printf("helper CPU with meters and waveform frames flowing: %.1f %% of one core\n", 100.0 * cpu / wall);
  }

  editor.reset();
  EXPECT_TRUE(pump_until([&] { return children_named("tavlin_editor_helper").empty(); }, std::chrono::seconds(5)));
  instance->releaseResources();
}

// Energy of the binaural pair for an impulse on input `channel` alone. Silence first: the
// renderer's latency and room tail would carry an earlier impulse into this one's window.
float heard_from(juce::AudioPluginInstance& instance, int channel) {
  juce::AudioBuffer<float> buffer(instance.getTotalNumInputChannels(), 512);
  juce::MidiBuffer midi;
  constexpr int c_blocks = 64;  // 0.7 s at 48 kHz
  for (int block = 0; block < c_blocks; ++block) {
    buffer.clear();
    instance.processBlock(buffer, midi);
  }
  float energy = 0;
  for (int block = 0; block < c_blocks; ++block) {
    buffer.clear();
    if (block == 0) buffer.setSample(channel, 0, 1.0f);
    instance.processBlock(buffer, midi);
    for (int i = 0; i < 512; ++i) energy += std::abs(buffer.getSample(0, i)) + std::abs(buffer.getSample(1, i));
  }
  return energy;
}

// Solo and the renderer mode chosen on the page are the host's parameters and the project's:
// saved, reloaded into a new instance, they are still shown there and still heard.
TEST_F(PluginEditorHost, SoloAndModeSetOnThePageSurviveSaveAndReload) {
  juce::OwnedArray<juce::PluginDescription> types;
  format.findAllTypesForFile(types, bundle_copy(true));
  ASSERT_FALSE(types.isEmpty());
  juce::String error;
  auto instance = format.createInstanceFromDescription(*types[0], 48000, 512, error);
  ASSERT_TRUE(instance) << error;
  instance->prepareToPlay(48000, 512);
  auto* solo_l = instance->getParameters()[3];
  auto* mode = instance->getParameters()[1];
  ASSERT_EQ(solo_l->getName(64), "Solo 01 (Left)");
  {
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_TRUE(editor);
    editor->setTopLeftPosition(0, 0);
    editor->addToDesktop(0);
    editor->setVisible(true);
    const bool soloed = pump_until(
        [&] {
          if (solo_l->getValue() > 0.5f) return true;
          click_at(100, 100);
          pump_for(std::chrono::milliseconds(150));
          return solo_l->getValue() > 0.5f;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(soloed) << "the page's solo did not reach the host's parameter";
    EXPECT_NEAR(mode->getValue(), 1.0f / 3.0f, 1e-3f);  // personalized HRTF, no head tracking
    pump_for(std::chrono::milliseconds(1500));            // an availability poll runs meanwhile
    EXPECT_NEAR(mode->getValue(), 1.0f / 3.0f, 1e-3f) << "the mode flipped back";
    EXPECT_GT(solo_l->getValue(), 0.5f);
  }
  const float heard_l = heard_from(*instance, 0);
  EXPECT_GT(heard_l, 0.0f);
  EXPECT_LT(heard_from(*instance, 1), heard_l * 1e-4f) << "R plays though L is soloed";

  juce::MemoryBlock state;
  instance->getStateInformation(state);
  instance->releaseResources();
  instance.reset();
  auto reopened = format.createInstanceFromDescription(*types[0], 48000, 512, error);
  ASSERT_TRUE(reopened) << error;
  reopened->prepareToPlay(48000, 512);
  reopened->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_GT(reopened->getParameters()[3]->getValue(), 0.5f);
  EXPECT_NEAR(reopened->getParameters()[1]->getValue(), 1.0f / 3.0f, 1e-3f);
  const float reopened_l = heard_from(*reopened, 0);
  EXPECT_GT(reopened_l, 0.0f);
  EXPECT_LT(heard_from(*reopened, 1), reopened_l * 1e-4f) << "the reloaded project lost the solo";
  reopened->releaseResources();
}

TEST_F(PluginEditorHost, WithoutTheHelperThePlainEditorOpensAndAudioKeepsFlowing) {
  auto instance = load(false);
  ASSERT_TRUE(instance);
  std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
  ASSERT_TRUE(editor);
  editor->addToDesktop(0);
  editor->setVisible(true);
  pump_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(children_named("tavlin_editor_helper").empty());
  juce::AudioBuffer<float> buffer(instance->getTotalNumInputChannels(), 512);
  buffer.clear();
  buffer.setSample(0, 0, 1.0f);
  juce::MidiBuffer midi;
  instance->processBlock(buffer, midi);
  float energy = 0;
  for (int i = 0; i < 512; ++i) energy += std::abs(buffer.getSample(0, i)) + std::abs(buffer.getSample(1, i));
  EXPECT_GT(energy, 0.0f);
  editor.reset();
  instance->releaseResources();
}

TEST_F(PluginEditorHost, FiftyOpenCloseCyclesLeaveNoHelperOrDescriptor) {
  auto instance = load(true);
  ASSERT_TRUE(instance);
  // One cycle first: whatever the first editor sets up once per process (fonts, the X
  // connection) is not a leak.
  {
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    editor->addToDesktop(0);
    editor->setVisible(true);
    pump_for(std::chrono::milliseconds(200));
  }
  pump_until([&] { return children_named("tavlin_editor_helper").empty(); }, std::chrono::seconds(5));
  const int fds_before = open_descriptors();
  const long rss_before_kib = resident_kib();
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_TRUE(editor) << i;
    editor->addToDesktop(0);
    editor->setVisible(true);
    pump_for(std::chrono::milliseconds(60));
  }
  EXPECT_TRUE(pump_until([&] { return children_named("tavlin_editor_helper").empty(); }, std::chrono::seconds(10)));
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(open_descriptors(), fds_before);
  std::printf("host resident memory over 50 editor cycles: %+ld KiB\n", resident_kib() - rss_before_kib);
  instance->releaseResources();
}

}  // namespace

// JUCE looks some atoms up only if they exist, which on a bare X server without a window
// manager they do not; it then sends requests with atom 0, which X refuses. A desktop's
// window manager creates these, so the test does.
void create_window_manager_atoms(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  for (const char* name : {"WM_STATE", "WM_CHANGE_STATE", "WM_DELETE_WINDOW", "WM_PROTOCOLS", "WM_TAKE_FOCUS",
                           "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_PID",
                           "_NET_WM_PING", "_NET_ACTIVE_WINDOW", "_NET_FRAME_EXTENTS", "_NET_WORKAREA",
                           "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO",
                           "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_USER_TIME", "_MOTIF_WM_HINTS", "_XEMBED",
                           "_XEMBED_INFO", "XdndAware", "XdndEnter"}) {
    XInternAtom(dpy, name, False);
  }
  XCloseDisplay(dpy);
}

int main(int argc, char** argv) {
  // The display must exist before JUCE opens its X connection.
  xvfb_t xvfb;
  if (xvfb.start()) {
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    create_window_manager_atoms(xvfb.display);
    s_xvfb = &xvfb;
  }
  int rc = 0;
  {
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
