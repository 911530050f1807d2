/*
 * Runs a command receive loop for one connected socket. An epoll queue watches the socket and a
 * private exit pipe, and each readable event reads one header, then its payload, into a reserved
 * buffer that goes to the sink. run_exit writes a byte to the exit pipe, which ends the loop at
 * the epoll wait or while a command is half read, then joins the thread or waits on the running
 * flag. send_mutex serialises both send paths.
 */
#include "link/cmd_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/lgr.h"
#include "foundation/utils.h"

namespace ipc {

namespace {
// Shared by every endpoint in the process; fetch_add hands out consecutive ids and wraps to 0
// after the largest uint32_t.
std::atomic<uint32_t> s_ticket_counter{0};
constexpr int c_max_events = 4;
/// Room for every command in use, so receiving them never allocates.
constexpr size_t c_receive_reserve_bytes = 256;
}  // namespace

uint32_t cmd_ticket_id_next() { return s_ticket_counter.fetch_add(1); }

// Holds the endpoint's state behind a shared_ptr; read_fd and write_fd belong to the caller, so
// only the pipe ends and the event queue are closed here.
struct cmd_endpoint_impl_t {
  cmd_endpoint_sink_it* sink = nullptr;
  int read_fd = -1;
  int write_fd = -1;
  int exit_read_fd = -1;
  int exit_write_fd = -1;
  int event_queue = -1;
  std::thread thread;
  std::string thread_name;
  // finished and running change only under finished_mutex; run_exit waits on finished_cv for
  // running to drop when no thread was started.
  bool finished = false;
  bool running = false;  // between entering and leaving run()
  std::condition_variable finished_cv;
  std::mutex finished_mutex;
  std::vector<uint8_t> receive_buffer;
  std::mutex send_mutex;

  ~cmd_endpoint_impl_t() {
    for (const int fd : {event_queue, exit_read_fd, exit_write_fd})
      if (fd != -1) close(fd);
  }
};

namespace {

void watch(int event_queue, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (epoll_ctl(event_queue, EPOLL_CTL_ADD, fd, &event) != 0)
    throw endpoint_exception_e("cmd_endpoint_t::cmd_endpoint_t cannot watch descriptor " + std::to_string(fd) +
                               ", errno: " + std::to_string(errno));
}

}  // namespace

cmd_endpoint_t::cmd_endpoint_t(int read_fd, int write_fd, cmd_endpoint_sink_it* sink)
    : impl_(std::make_shared<cmd_endpoint_impl_t>()) {
  impl_->sink = sink;
  impl_->read_fd = read_fd;
  impl_->write_fd = write_fd;
  // Reserving up front keeps the resize in read_and_dispatch_command from allocating for commands
  // up to c_receive_reserve_bytes.
  impl_->receive_buffer.reserve(c_receive_reserve_bytes);
  int pipe_fds[2];
  // When pipe2 or epoll_create1 fails, the throw destroys impl_, whose destructor closes whichever
  // descriptors were already made.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw endpoint_exception_e("cmd_endpoint_t::cmd_endpoint_t cannot create exit pipe, errno: " +
                               std::to_string(errno));
  impl_->exit_read_fd = pipe_fds[0];
  impl_->exit_write_fd = pipe_fds[1];
  impl_->event_queue = epoll_create1(EPOLL_CLOEXEC);
  if (impl_->event_queue == -1)
    throw endpoint_exception_e("cmd_endpoint_t::cmd_endpoint_t cannot create event queue, errno: " +
                               std::to_string(errno));
  watch(impl_->event_queue, impl_->exit_read_fd, EPOLLIN);
  // EPOLLRDHUP makes a peer's half-close show up as an event, which run treats as a broken
  // connection.
  watch(impl_->event_queue, read_fd, EPOLLIN | EPOLLRDHUP);
}

cmd_endpoint_t::~cmd_endpoint_t() {
  try {
    run_exit();
  } catch (...) {
    std::terminate();
  }
}

// running is set before the loop and cleared, with finished, by a guard, so run_exit's wait ends
// even when the sink throws.
void cmd_endpoint_t::run() {
  cmd_endpoint_impl_t& s = *impl_;
  {
    std::lock_guard lock(s.finished_mutex);
    s.finished = false;
    s.running = true;
  }
  struct finish_guard_t {
    cmd_endpoint_impl_t& s;
    ~finish_guard_t() {
      std::lock_guard lock(s.finished_mutex);
      s.finished = true;
      s.running = false;
      s.finished_cv.notify_all();
    }
  } finish_guard{s};

  bool end = false;
  while (!end) {
    epoll_event events[c_max_events];
    // A result of -1, for example on EINTR, leaves count negative, so the inner loop is skipped
    // and the wait repeats.
    const int count = epoll_wait(s.event_queue, events, c_max_events, -1);
    for (int i = 0; i < count && !end; ++i) {
      const epoll_event& event = events[i];
      // End of stream counts as a broken connection even with bytes still unread.
      if ((event.events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0) {
        s.sink->on_cmd_connection_broken(this);
        end = true;
      } else if (event.data.fd == s.exit_read_fd) {
        return;
      } else if (event.data.fd == s.read_fd && (event.events & EPOLLIN) != 0) {
        const read_result_e result = read_and_dispatch_command();
        if (result == read_result_e::exit) return;
        if (result == read_result_e::broken) {
          s.sink->on_cmd_connection_broken(this);
          end = true;
        }
      }
    }
  }
}

cmd_endpoint_t::read_result_e cmd_endpoint_t::read_and_dispatch_command() {
  cmd_endpoint_impl_t& s = *impl_;
  cmd_hdr_t header{};
  // The header read starts with readable true because epoll has just reported the socket readable,
  // so the first read needs no poll.
  if (const read_result_e result = read_exact(&header, c_cmd_hdr_size, true); result != read_result_e::delivered)
    return result;
  if (header.size < c_cmd_hdr_size) {
    lgr_err(lgr_area_ipc_fd, "cmd_endpoint.posix, read_and_dispatch_command - wrong command (size < 0), closing connection");
    return read_result_e::broken;
  }
  if (header.size > c_cmd_size_max) {
    lgr_err(lgr_area_ipc_fd, "cmd_endpoint.posix, read_and_dispatch_command - wrong command (size %u > %u), closing connection",
            header.size, c_cmd_size_max);
    return read_result_e::broken;
  }
  // Sized to the whole command so the header can sit in front of the payload; commands within the
  // reserve need no allocation.
  s.receive_buffer.resize(header.size);
  if (header.size > c_cmd_hdr_size) {
    const int payload_bytes = static_cast<int>(header.size - c_cmd_hdr_size);
    if (const read_result_e result = read_exact(s.receive_buffer.data() + c_cmd_hdr_size, payload_bytes, false);
        result != read_result_e::delivered)
      return result;
  }
  // The header is copied in last because the payload was read straight to its offset, giving the
  // sink one contiguous command.
  std::memcpy(s.receive_buffer.data(), &header, c_cmd_hdr_size);
  s.sink->on_cmd(reinterpret_cast<const cmd_hdr_t*>(s.receive_buffer.data()), this);
  return read_result_e::delivered;
}

// Once a command has begun, its rest is awaited with the exit pipe still watched, so a peer
// that stops in the middle of a command can never keep run_exit waiting.
cmd_endpoint_t::read_result_e cmd_endpoint_t::read_exact(void* buf, int len, bool readable) {
  auto* bytes = static_cast<char*>(buf);
  int count = 0;
  while (count < len) {
    // After the first read, each further chunk waits in wait_readable, where an exit byte wins
    // over data.
    if (!readable && wait_readable() == wait_result_e::exit) return read_result_e::exit;
    const int n = shared::fd_read(impl_->read_fd, bytes + count, len - count);
    if (n == 0 || n == -1) return read_result_e::broken;
    if (n > 0) count += n;
    readable = false;
  }
  return read_result_e::delivered;
}

cmd_endpoint_t::wait_result_e cmd_endpoint_t::wait_readable() {
  pollfd fds[2] = {{impl_->exit_read_fd, POLLIN, 0}, {impl_->read_fd, POLLIN, 0}};
  for (;;) {
    const int count = poll(fds, 2, -1);
    if (count <= 0) continue;
    // The exit pipe is checked first, so a pending exit wins even when data is waiting too.
    if (fds[0].revents != 0) return wait_result_e::exit;
    if (fds[1].revents != 0) return wait_result_e::readable;
  }
}

void cmd_endpoint_t::thread_main() {
  cmd_endpoint_impl_t& s = *impl_;
  if (!s.thread_name.empty()) shared::set_thread_name(s.thread_name.c_str());
  s.thread_name.clear();
  s.sink->on_cmd_thread_started();
  struct will_end_guard_t {
    cmd_endpoint_sink_it* sink;
    ~will_end_guard_t() { sink->on_cmd_thread_will_end(); }
  } will_end_guard{s.sink};
  run();
}

void cmd_endpoint_t::run_on_thread(const std::string& thread_name) {
  if (impl_->thread.joinable()) {
    lgr_err(lgr_area_ipc, "cmd_endpoint_t::run_on_thread - the endpoint already runs a thread");
    std::terminate();
  }
  impl_->thread_name = thread_name;
  impl_->thread = std::thread([this] { thread_main(); });
}

void cmd_endpoint_t::run_exit() {
  cmd_endpoint_impl_t& s = *impl_;
  const char one = 1;
  // The exit byte is never read back, so a later run or a second run_exit sees the exit at once.
  if (write(s.exit_write_fd, &one, 1) != 1)
    lgr_err(lgr_area_ipc, "cmd_endpoint_t::run_exit - cannot write to exit pipe, errno: %d", errno);
  // With a thread, the join is the wait; without one, a run on the caller's thread is awaited
  // through running, which is already false when run never started.
  if (s.thread.joinable()) {
    s.thread.join();
    return;
  }
  std::unique_lock lock(s.finished_mutex);
  s.finished_cv.wait(lock, [&s] { return !s.running; });
}

void cmd_endpoint_t::send(const cmd_hdr_t* cmd) {
  // send_mutex keeps a blocking send and try_send from interleaving the bytes of two commands on
  // the socket.
  std::unique_lock lock(impl_->send_mutex);
  const int size = static_cast<int>(cmd->size);
  const int written = shared::fd_write_all(impl_->write_fd, cmd, size);
  if (written != size) {
    lock.unlock();
    throw endpoint_exception_e("cmd_endpoint_t::send - cannot send to pipe, ret code: " + std::to_string(written));
  }
}

send_result_e cmd_endpoint_t::try_send(const cmd_hdr_t* cmd) {
  std::lock_guard lock(impl_->send_mutex);
  const auto size = static_cast<ssize_t>(cmd->size);
  ssize_t written = -1;
  // EINTR retries; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT yields
  // EAGAIN instead of waiting.
  do {
    written = ::send(impl_->write_fd, cmd, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (written == -1 && errno == EINTR);
  if (written == size) return send_result_e::sent;
  if (written == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return send_result_e::would_block;
  // A partial write leaves a torn command on the stream, so the socket is shut down both ways; any
  // other error only reports failure.
  if (written >= 0) shutdown(impl_->write_fd, SHUT_RDWR);
  return send_result_e::failed;
}

}  // namespace ipc
