#include "foundation/utils.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "foundation/lgr.h"

namespace shared {

int set_thread_name(const char* name) {
  char truncated[16] = {};
  for (size_t i = 0; i + 1 < sizeof truncated && name != nullptr && name[i] != '\0'; ++i) truncated[i] = name[i];
  return pthread_setname_np(pthread_self(), truncated);
}

int realtime_priority_for_period(double period_s) {
  // 88 (just below PipeWire's data loop) for periods of 1 ms or less, five steps lower
  // for each doubling of the period, never below 50 so audio stays above ordinary RT work.
  const double period_ms = std::max(period_s * 1000.0, 1e-3);
  const int priority = 88 - static_cast<int>(std::lround(5.0 * std::log2(std::max(period_ms, 1.0))));
  const int highest = std::min(88, sched_get_priority_max(SCHED_FIFO));
  return std::clamp(priority, 50, highest);
}

namespace {
// Per thread: the priority last asked for (0: none yet), and whether a refusal was logged.
// Audio threads call this whenever their block length changes; without real-time rights
// every call would fail the same way.
thread_local int t_priority_asked = 0;
thread_local bool t_refusal_logged = false;
}  // namespace

void raise_thread_priority(double period_s) {
  const int priority = realtime_priority_for_period(period_s);
  if (priority == t_priority_asked) return;
  t_priority_asked = priority;
  sched_param param{};
  param.sched_priority = priority;
  const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (result != 0 && !t_refusal_logged) {
    t_refusal_logged = true;
    lgr_err(lgr_area_thread_priority, "raise_thread_priority fails with error %d", result);
  }
}

int fd_read(int fd, void* buf, int len) {
  for (;;) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(len));
    if (n != -1) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    lgr_err(lgr_area_fd, "error: shared::utils, fd_read: fd: %d, errno: %d", fd, errno);
    return -1;
  }
}

namespace {
ssize_t write_without_sigpipe(int fd, const void* data, size_t len) {
  const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
  if (n == -1 && errno == ENOTSOCK) return write(fd, data, len);
  return n;
}
}  // namespace

int fd_write(int fd, const void* data, int len) {
  for (;;) {
    const ssize_t n = write_without_sigpipe(fd, data, static_cast<size_t>(len));
    if (n != -1) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    lgr_err(lgr_area_fd, "error: shared::utils, fw_write: fd: %d: errno: %d", fd, errno);
    return -1;
  }
}

int fd_read_all(int fd, void* buf, int len) {
  int count = 0;
  auto* bytes = static_cast<char*>(buf);
  while (count < len) {
    const int n = fd_read(fd, bytes + count, len - count);
    if (n <= 0) return n;
    count += n;
  }
  return len;
}

int fd_write_all(int fd, const void* data, int len) {
  int count = 0;
  const auto* bytes = static_cast<const char*>(data);
  while (count < len) {
    const int n = fd_write(fd, bytes + count, len - count);
    if (n <= 0) return n;
    count += n;
  }
  return len;
}

}  // namespace shared
