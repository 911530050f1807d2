// The order of the driver's pokes within one cycle, seen at the socket calls themselves: this
// program puts its own accept4 and send in front of the C library's (and forwards to them).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "link/client_handler.h"
#include "link/link_test_support.h"

namespace {

std::mutex s_calls_mutex;
std::vector<int> s_accepted_fds;  // in accept order, which is client id order
std::vector<int> s_poke_fds;      // descriptors of non-blocking sends, in call order
std::atomic<bool> s_recording{false};

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using accept4_t = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<accept4_t>(dlsym(RTLD_NEXT, "accept4"));
  const int accepted = real(fd, address, length, flags);
  if (accepted != -1 && s_recording.load()) {
    std::lock_guard lock(s_calls_mutex);
    s_accepted_fds.push_back(accepted);
  }
  return accepted;
}

extern "C" ssize_t send(int fd, const void* data, size_t len, int flags) {
  using send_t = ssize_t (*)(int, const void*, size_t, int);
  static const auto real = reinterpret_cast<send_t>(dlsym(RTLD_NEXT, "send"));
  if ((flags & MSG_DONTWAIT) != 0 && s_recording.load()) {
    std::lock_guard lock(s_calls_mutex);
    s_poke_fds.push_back(fd);
  }
  return real(fd, data, len, flags);
}

TEST(poke_order, each_cycle_pokes_clients_in_ascending_id_order) {
  test_support::temp_dir_t dir;
  s_recording = true;
  client_handler_t handler(dir.file("link.sock"));
  struct client_t {
    std::shared_ptr<ipc::udcon_t> connection;
  };
  std::vector<client_t> clients;
  // Low descriptors freed before the last client connects, so that descriptor order and client
  // id order differ.
  const int spare_a = dup(0);
  const int spare_b = dup(0);
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      close(spare_a);
      close(spare_b);
    }
    clients.push_back({ipc::udcln_connect_at(dir.file("link.sock"))});
    ASSERT_TRUE(link_test::wait_until([&] { return handler.client_count() == clients.size(); }));
  }
  std::vector<int> accepted;
  {
    std::lock_guard lock(s_calls_mutex);
    accepted = s_accepted_fds;
    s_poke_fds.clear();
  }
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_LT(accepted[2], accepted[0]) << "descriptor order should differ from id order";

  constexpr int cycles = 4;
  for (int cycle = 0; cycle < cycles; ++cycle) handler.send_output_request();
  s_recording = false;
  std::vector<int> expected;
  for (int cycle = 0; cycle < cycles; ++cycle) expected.insert(expected.end(), accepted.begin(), accepted.end());
  std::lock_guard lock(s_calls_mutex);
  EXPECT_EQ(s_poke_fds, expected);
}
