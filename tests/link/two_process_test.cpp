// The link between real processes: this process is the driver, writing a known signal at a
// steady IO cycle; forked processes are applications. One reads the whole run and reassembles
// the signal bit-exact, one joins and leaves in the middle, one connects and never reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "foundation/utils.h"
#include "link/client_handler.h"
#include "link/driver_client.h"
#include "link/link_test_support.h"
#include "link/region_test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t c_cycle_frames = 256;
constexpr double c_rate_hz = 48000.0;
constexpr int64_t c_cycle_ns = static_cast<int64_t>(c_cycle_frames * 1e9 / c_rate_hz);  // 5.33 ms
constexpr int c_cycles = 470;                                                          // 2.5 s
constexpr uint64_t c_first_time = 1'000'000;

/// What an application process reports back through its pipe.
struct reader_report_t {
  int activated = 0;
  uint64_t frames = 0;
  uint64_t mismatches = 0;
  uint64_t first_time = 0;
  int broken = 0;
};

struct child_t {
  pid_t pid = -1;
  int report_fd = -1;
};

/// Runs `body` in a forked process that reports through a pipe and never returns into gtest.
child_t fork_child(const std::function<reader_report_t()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(15);  // whatever happens, the child does not outlive the test for long
    close(fds[0]);
    const reader_report_t report = body();
    const ssize_t written = write(fds[1], &report, sizeof report);
    _exit(written == sizeof report ? 0 : 1);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

bool read_report(const child_t& child, reader_report_t& report, int timeout_ms) {
  pollfd p{child.report_fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  return read(child.report_fd, &report, sizeof report) == sizeof report;
}

void stop_child(child_t& child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  close(child.report_fd);
  child.pid = -1;
}

/// Activates, retrying while the driver is not there yet.
bool activate_within(kv_tavlin_driver_client_t& client, std::chrono::milliseconds limit) {
  return link_test::wait_until(
      [&] {
        client.activate_driver_client();
        if (!client.is_driver_client_active()) std::this_thread::sleep_for(5ms);
        return client.is_driver_client_active();
      },
      limit);
}

reader_report_t run_whole_reader(const link_names_t& names) {
  auto client = std::make_unique<link_test::checking_client_t>(names);
  client->set_output_size(100);  // blocks that do not divide the driver's cycle
  reader_report_t report;
  report.activated = activate_within(*client, 3s) ? 1 : 0;
  link_test::wait_until([&] { return client->broken.load() != 0; }, 10s);
  client->deactivate_driver_client();
  report.frames = client->frames;
  report.mismatches = client->mismatches;
  report.first_time = client->first_time;
  report.broken = client->broken;
  return report;
}

reader_report_t run_passing_reader(const link_names_t& names) {
  std::this_thread::sleep_for(800ms);
  auto client = std::make_unique<link_test::checking_client_t>(names);
  reader_report_t report;
  report.activated = activate_within(*client, 3s) ? 1 : 0;
  std::this_thread::sleep_for(700ms);
  client->deactivate_driver_client();
  report.frames = client->frames;
  report.mismatches = client->mismatches;
  report.broken = client->broken;
  return report;
}

reader_report_t run_stalled_reader(const link_names_t& names) {
  std::shared_ptr<ipc::udcon_t> connection;
  link_test::wait_until([&] { return (connection = ipc::udcln_connect_at(names.socket_path)) != nullptr; }, 3s);
  pause();  // connected, never reading, until killed
  return {};
}

timespec add_ns(timespec t, int64_t ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

}  // namespace

TEST(two_process_link, writer_feeds_readers_in_other_processes_and_survives_one_that_stops_reading) {
  test_support::temp_dir_t dir;
  link_test::shm_name_t shm;
  const link_names_t names{dir.file("link.sock"), shm.name()};

  // Fork before this process starts any thread.
  child_t whole = fork_child([&] { return run_whole_reader(names); });
  child_t passing = fork_child([&] { return run_passing_reader(names); });
  child_t stalled = fork_child([&] { return run_stalled_reader(names); });
  ASSERT_GT(whole.pid, 0);
  ASSERT_GT(passing.pid, 0);
  ASSERT_GT(stalled.pid, 0);

  auto handler = std::make_unique<client_handler_t>(names.socket_path);
  kv_tavlin_host_t host(names.shared_data_name);
  host.set_sample_rate(static_cast<float>(c_rate_hz));
  host.set_notifier(handler.get());
  ASSERT_TRUE(handler->is_active());
  ASSERT_TRUE(link_test::wait_until([&] { return handler->client_count() == 2; }, 5s));

  // The driver's IO thread runs at real-time priority where the system allows it.
  shared::raise_thread_priority(c_cycle_ns * 1e-9);
  link_test::source_block_t block(c_cycle_frames);
  int64_t longest_post_ns = 0;
  size_t most_clients = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int cycle = 0; cycle < c_cycles; ++cycle) {
    const uint64_t t = c_first_time + static_cast<uint64_t>(cycle) * c_cycle_frames;
    block.fill(t);
    const auto before = std::chrono::steady_clock::now();
    host.post(t, c_ring_channels, c_cycle_frames, block.pointers());
    const auto took = std::chrono::steady_clock::now() - before;
    longest_post_ns = std::max<int64_t>(longest_post_ns, std::chrono::nanoseconds(took).count());
    most_clients = std::max(most_clients, handler->client_count());
    next = add_ns(next, c_cycle_ns);
    if (cycle == 0) {
      // As a device starting: the readers take their first block before the steady cycle runs,
      // so that each reads the run from its start.
      std::this_thread::sleep_for(50ms);
      clock_gettime(CLOCK_MONOTONIC, &next);
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);

  std::this_thread::sleep_for(50ms);  // let the readers take the last poke
  EXPECT_EQ(most_clients, 3u) << "the passing reader was never connected alongside the others";
  EXPECT_EQ(handler->client_count(), 2u) << "the passing reader was not removed";
  EXPECT_EQ(handler->removed_clients(), 1u);
  EXPECT_GT(handler->missed_pokes(), 0u) << "the stalled reader's socket never filled";
  EXPECT_LT(longest_post_ns, c_cycle_ns) << "a post with its pokes stalled for longer than one cycle";
  handler.reset();  // the driver goes away

  reader_report_t whole_report;
  reader_report_t passing_report;
  EXPECT_TRUE(read_report(whole, whole_report, 5000));
  EXPECT_TRUE(read_report(passing, passing_report, 5000));
  stop_child(whole);
  stop_child(passing);
  stop_child(stalled);

  EXPECT_EQ(whole_report.activated, 1);
  EXPECT_EQ(whole_report.first_time, c_first_time);
  EXPECT_EQ(whole_report.frames, uint64_t{c_cycles} * c_cycle_frames);
  EXPECT_EQ(whole_report.mismatches, 0u);
  EXPECT_EQ(whole_report.broken, 1);

  EXPECT_EQ(passing_report.activated, 1);
  EXPECT_GT(passing_report.frames, 0u);
  EXPECT_EQ(passing_report.mismatches, 0u);
  EXPECT_EQ(passing_report.broken, 0);
}
