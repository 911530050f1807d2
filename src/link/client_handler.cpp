#include "link/client_handler.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "foundation/lgr.h"
#include "link/system_log.h"

namespace {

/// The socket file is the user's own: nobody else may connect.
constexpr uint16_t c_socket_mode = 0600;
constexpr int c_max_events = 4;

void watch(int event_queue, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(event_queue, EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::runtime_error("client_handler_t::loop cannot watch descriptor, errno: " + std::to_string(errno));
}

}  // namespace

void host_sink_t::on_cmd_connection_broken(ipc::cmd_endpoint_t* endpoint) {
  auto* numbered = static_cast<numbered_cmd_endpoint_t*>(endpoint);
  if (numbered->clear_callback) numbered->clear_callback(numbered->client_id);
}

client_handler_t::client_handler_t(const std::string& socket_path) {
  try {
    server_ = ipc::udsrv_create_at(socket_path);
    if (ipc::udsrv_chmod(server_, c_socket_mode) != 0)
      throw ipc::exception_e("client_handler_t - cannot chmod " + socket_path + " errno: " + std::to_string(errno));
    accept_thread_ = std::thread([this] { loop(); });
    active_.store(true);
  } catch (const std::exception& e) {
    kv_syslog_notice("kv_tavlin client_handler_t::client_handler_t - %s", e.what());
    server_.reset();
  }
}

client_handler_t::~client_handler_t() {
  active_.store(false);
  stop_accepting();
  std::map<uint32_t, client_entry_t> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.swap(clients_);
  }
  clients.clear();  // each endpoint stops and joins its thread, then its socket closes
  // Clients that left just before are still on their way through the removal queue; their
  // threads may be about to queue their removal, so the queue stops only once they are gone.
  while (pending_removals_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  removal_queue_.stop();
  server_.reset();
}

void client_handler_t::stop_accepting() {
  int exit_write_fd = -1;
  {
    std::lock_guard lock(descriptor_mutex_);
    stopping_ = true;
    exit_write_fd = exit_write_fd_;
  }
  const char one = 1;
  if (exit_write_fd != -1 && write(exit_write_fd, &one, 1) != 1)
    lgr_err(lgr_area_ipc, "client_handler_t::~client_handler_t - cannot write to exit pipe, errno: %d", errno);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::lock_guard lock(descriptor_mutex_);
  for (int* fd : {&event_queue_, &exit_read_fd_, &exit_write_fd_}) {
    if (*fd != -1) close(*fd);
    *fd = -1;
  }
}

void client_handler_t::loop() {
  try {
    run_loop();
  } catch (const std::exception& e) {
    kv_syslog_notice("kv_tavlin client_handler_t::loop - %s", e.what());
  }
}

void client_handler_t::run_loop() {
  if (!server_) throw std::runtime_error("client_handler_t::loop no socket context available");
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("client_handler_t::loop cannot create exit pipe, errno: " + std::to_string(errno));
  const int event_queue = epoll_create1(EPOLL_CLOEXEC);
  {
    std::lock_guard lock(descriptor_mutex_);
    exit_read_fd_ = pipe_fds[0];
    exit_write_fd_ = pipe_fds[1];
    event_queue_ = event_queue;
    listen_fd_ = ipc::udsrv_bound_socket(server_);
    if (stopping_) return;  // the destructor came first and will close what we made
  }
  if (event_queue == -1)
    throw std::runtime_error("client_handler_t::loop cannot create event queue, errno: " + std::to_string(errno));
  watch(event_queue, pipe_fds[0]);
  watch(event_queue, listen_fd_);

  bool end = false;
  while (!end) {
    epoll_event events[c_max_events];
    const int count = epoll_wait(event_queue, events, c_max_events, -1);
    for (int i = 0; i < count; ++i) {
      if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
        end = true;
      } else if (events[i].data.fd == pipe_fds[0]) {
        return;
      } else if (events[i].data.fd == listen_fd_) {
        accept_client();
      }
    }
  }
}

void client_handler_t::accept_client() {
  const uint32_t client_id = next_client_id_++;
  auto connection = ipc::udsrv_accept(server_, false);
  if (!connection) return;
  try {
    auto endpoint = std::make_shared<numbered_cmd_endpoint_t>(client_id, ipc::udcon_fd(connection), &sink_);
    endpoint->clear_callback = [this](uint32_t id) { remove_client(id); };
    // The map node is made here and only spliced in under the lock the IO thread takes.
    std::map<uint32_t, client_entry_t> arriving;
    arriving.emplace(client_id, client_entry_t{connection, endpoint});
    {
      std::lock_guard lock(clients_mutex_);
      clients_.merge(arriving);
    }
    endpoint->run_on_thread("ep_event_sink_thread");
  } catch (const std::exception& e) {
    lgr_err(lgr_area_ipc, "client_handler_t::loop - client %u dropped: %s", client_id, e.what());
  }
}

// Runs on the client's own endpoint thread, which cannot destroy its endpoint (that joins the
// thread): the last references go to the removal queue. The mutex keeps the queue's task from
// running before this thread has let go of its own copies, so the task always holds the last.
void client_handler_t::remove_client(uint32_t client_id) {
  auto handover = std::make_shared<std::mutex>();
  std::lock_guard handover_lock(*handover);
  decltype(clients_)::node_type node;  // freed after the lock the IO thread takes
  {
    std::lock_guard lock(clients_mutex_);
    const auto it = clients_.find(client_id);
    if (it == clients_.end()) return;
    node = clients_.extract(it);
    pending_removals_.fetch_add(1);
  }
  client_entry_t entry = std::move(node.mapped());
  node = {};
  removal_queue_.submit([this, handover, entry]() mutable {
    std::lock_guard lock(*handover);
    entry.endpoint.reset();
    entry.connection.reset();
    removed_clients_.fetch_add(1);
    pending_removals_.fetch_sub(1);
  });
  entry = {};
}

void client_handler_t::send_output_request() {
  if (!active_.load(std::memory_order_relaxed)) return;
  const ipc::cmd_hdr_t cmd{ipc::c_cmd_hdr_size, ipc::cmd_output_request, 0, ipc::cmd_ticket_id_next()};
  std::lock_guard lock(clients_mutex_);
  for (const auto& [client_id, entry] : clients_) {
    if (!entry.endpoint) continue;
    switch (entry.endpoint->try_send(&cmd)) {
      case ipc::send_result_e::sent:
        break;
      case ipc::send_result_e::would_block:
        missed_pokes_.fetch_add(1, std::memory_order_relaxed);
        if (!entry.endpoint->missed_poke_logged.exchange(true))
          lgr_err(lgr_area_ipc, "client_handler_t::send_output_request - client %u does not read, its pokes are dropped",
                  client_id);
        break;
      case ipc::send_result_e::failed:
        if (!entry.endpoint->failed_poke_logged.exchange(true))
          lgr_err(lgr_area_ipc, "client_handler_t::send_output_request - cannot send to client %u, skipped until removed",
                  client_id);
        break;
    }
  }
}

size_t client_handler_t::client_count() const {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}
