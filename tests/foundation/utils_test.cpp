/*
 * Tests the descriptor helpers and the thread helpers in shared. The read and write helpers return
 * the byte count on success, 0 when the peer closes before fd_read_all has its full count, -2 when
 * a non-blocking descriptor has no data, and -1 on error; they retry after interrupting signals
 * and work on pipes as well as sockets. The thread tests check the mapping from period to
 * real-time priority, thread naming, a refused priority being logged once per thread, and a
 * priority that has already been asked for not being requested again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/lgr.h"
#include "foundation/utils.h"
#include "support/temp_dir.h"

namespace {

// Owns both ends of a Unix stream socket pair; close_end marks the closed end -1 so that the
// destructor does not close that descriptor number a second time.
struct socket_pair_t {
  socket_pair_t() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0); }
  ~socket_pair_t() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void close_end(int i) {
    close(fds[static_cast<size_t>(i)]);
    fds[static_cast<size_t>(i)] = -1;
  }
  std::array<int, 2> fds{-1, -1};
};

// Five bytes are sent and the writer closes; asking for twelve returns 0, even though the five
// bytes that did arrive are already in the buffer.
TEST(fd_utils, read_all_returns_zero_when_the_peer_closes_early) {
  socket_pair_t pair;
  ASSERT_EQ(shared::fd_write_all(pair.fds[1], "12345", 5), 5);
  pair.close_end(1);
  char buffer[12] = {};
  EXPECT_EQ(shared::fd_read_all(pair.fds[0], buffer, 12), 0);
  EXPECT_EQ(std::string(buffer, 5), "12345");
}

TEST(fd_utils, non_blocking_read_without_data_would_block) {
  socket_pair_t pair;
  // With O_NONBLOCK set and nothing queued, both helpers report -2 rather than -1 or 0.
  fcntl(pair.fds[0], F_SETFL, O_NONBLOCK);
  char buffer[4];
  EXPECT_EQ(shared::fd_read(pair.fds[0], buffer, 4), -2);
  EXPECT_EQ(shared::fd_read_all(pair.fds[0], buffer, 4), -2);
}

// The write to the closed peer must fail with -1, and the test process must live on to see it,
// since the default action for SIGPIPE ends the process.
TEST(fd_utils, write_to_a_closed_peer_fails_without_sigpipe) {
  socket_pair_t pair;
  pair.close_end(0);
  const char data[64] = {};
  EXPECT_EQ(shared::fd_write_all(pair.fds[1], data, sizeof data), -1);
}

// A pipe is not a socket; the write and read helpers must work on it too.
TEST(fd_utils, write_to_a_pipe_works_too) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(shared::fd_write_all(fds[1], "abc", 3), 3);
  char buffer[3];
  EXPECT_EQ(shared::fd_read_all(fds[0], buffer, 3), 3);
  close(fds[0]);
  close(fds[1]);
}

TEST(fd_utils, bad_descriptor_is_an_error) {
  char buffer[4];
  EXPECT_EQ(shared::fd_read(-1, buffer, 4), -1);
  EXPECT_EQ(shared::fd_write(-1, buffer, 4), -1);
}

// An empty handler, so SIGUSR1 interrupts the blocked call instead of ending the process.
void on_signal(int) {}

// Signals without SA_RESTART interrupt the blocked read; the loop must retry and still
// deliver every byte.
TEST(fd_utils, interrupted_reads_are_retried) {
  // sa_flags stays zero, so SA_RESTART is off and the reader's blocked read returns early with
  // EINTR; the previous action is saved and restored at the end.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);

  socket_pair_t pair;
  // -100 is not a return value of fd_read_all, so any leftover -100 shows the reader never stored
  // a result.
  std::atomic<int> result{-100};
  char buffer[8] = {};
  // The reader waits for eight bytes; it is signalled twenty times before any data arrives and
  // once more between the two four-byte halves.
  std::thread reader([&] { result = shared::fd_read_all(pair.fds[0], buffer, 8); });
  for (int i = 0; i < 20; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(shared::fd_write_all(pair.fds[1], "abcd", 4), 4);
  pthread_kill(reader.native_handle(), SIGUSR1);
  ASSERT_EQ(shared::fd_write_all(pair.fds[1], "efgh", 4), 4);
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result.load(), 8);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
}

// Periods of 1.33 ms, 10.7 ms and 1 s must give strictly falling priorities, all within 50 to 88.
TEST(thread_utils, shorter_periods_get_higher_priorities) {
  const int fast = shared::realtime_priority_for_period(0.00133);
  const int medium = shared::realtime_priority_for_period(0.0107);
  const int slow = shared::realtime_priority_for_period(1.0);
  EXPECT_GT(fast, medium);
  EXPECT_GT(medium, slow);
  EXPECT_GE(slow, 50);
  EXPECT_LE(fast, 88);
}

TEST(thread_utils, naming_and_priority_act_on_the_calling_thread) {
  std::thread worker([] {
    // The name is cut to its first fifteen characters, as the read-back name shows.
    EXPECT_EQ(shared::set_thread_name("a-thread-name-longer-than-fifteen"), 0);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "a-thread-name-l");
    // Without the privilege this only logs; either way the thread goes on.
    shared::raise_thread_priority(0.0025);
  });
  worker.join();
}

TEST(thread_utils, a_refused_priority_is_logged_once_per_thread) {
  test_support::temp_dir_t dir;
  const std::string log_path = dir.file("log.txt");
  // A child process takes the limit and user changes so that the test process keeps its rights;
  // alarm ends a hung child, and exit codes 2 and 3 tell which setup step failed.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(10);
    lgr_init(lgr_init_t{log_path, lgr_lod_err, lgr_area_all, false});
    // No real-time rights: no RLIMIT_RTPRIO, and as root also no capabilities.
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(2);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    auto changing_blocks = [] {
      // Alternating periods ask for a different priority on every call, yet each thread must log
      // the refusal only once, so two threads give exactly two lines.
      for (int i = 0; i < 10; ++i) shared::raise_thread_priority(i % 2 == 0 ? 0.001 : 0.05);
    };
    std::thread first(changing_blocks);
    first.join();
    std::thread second(changing_blocks);
    second.join();
    lgr_sync();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(log_path);
  std::ostringstream text;
  text << in.rdbuf();
  size_t refusals = 0;
  // Counts every occurrence of the refusal text in the log.
  for (size_t at = text.str().find("raise_thread_priority fails"); at != std::string::npos;
       at = text.str().find("raise_thread_priority fails", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << text.str();
}

// After the thread is lowered behind the helper's back, the same period leaves it at SCHED_OTHER,
// so the helper does not ask again; a different period asks anew and gets SCHED_FIFO at a lower
// priority.
TEST(thread_utils, the_same_priority_is_not_asked_for_twice) {
  std::thread worker([] {
    shared::raise_thread_priority(0.001);
    int policy = 0;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    // Without real-time rights the first raise leaves the policy unchanged, so there is nothing to
    // compare.
    if (policy != SCHED_FIFO) GTEST_SKIP() << "no real-time rights here";
    const int raised = param.sched_priority;
    // Someone else lowers the thread; a period with the same priority does not ask again.
    sched_param normal{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal), 0);
    shared::raise_thread_priority(0.001);
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
    shared::raise_thread_priority(0.05);
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_LT(param.sched_priority, raised);
  });
  worker.join();
}

}  // namespace
