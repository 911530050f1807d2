// The driver's side of the link: listens on the link socket, gives every application that
// connects a numbered command endpoint, and pokes them all once per IO cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/background_queue.h"
#include "link/cmd_endpoint.h"
#include "link/link_names.h"
#include "link/shared_data.h"
#include "link/ud_socket.h"

/// An endpoint that knows which client it serves and whom to tell when its connection ends.
class numbered_cmd_endpoint_t : public ipc::cmd_endpoint_t {
 public:
  numbered_cmd_endpoint_t(uint32_t id, int fd, ipc::cmd_endpoint_sink_it* sink)
      : ipc::cmd_endpoint_t(fd, fd, sink), client_id(id) {}
  /// Stops the endpoint's thread before the callback it may be running goes away.
  ~numbered_cmd_endpoint_t() override { run_exit(); }

  const uint32_t client_id;
  std::function<void(uint32_t)> clear_callback;  // set before the endpoint starts
  std::atomic<bool> missed_poke_logged{false};
  std::atomic<bool> failed_poke_logged{false};
};

/// Sink shared by all client endpoints: they receive nothing but the end of their stream.
class host_sink_t : public ipc::cmd_endpoint_sink_it {
 public:
  /// Endpoint thread: nothing is expected from applications.
  void on_cmd(const ipc::cmd_hdr_t*, ipc::cmd_endpoint_t*) override {}
  /// Endpoint thread: hands the client to its clear callback.
  void on_cmd_connection_broken(ipc::cmd_endpoint_t* endpoint) override;
};

class client_handler_t : public kv_output_notifier_it {
 public:
  /// Listens on the socket and starts accepting. Never throws: a failure goes to the system
  /// log and leaves the handler inactive (the driver works without its link).
  explicit client_handler_t(const std::string& socket_path = link_names_t::defaults().socket_path);
  /// Stops accepting, closes every client, removes the socket file.
  ~client_handler_t() override;
  client_handler_t(const client_handler_t&) = delete;
  client_handler_t& operator=(const client_handler_t&) = delete;

  /// Audio server IO thread: one cmd_output_request to every client, in client id order, all
  /// with the same ticket. Never blocks on a client: one whose socket is full misses this
  /// poke (and catches up from the region on the next). No allocation.
  void send_output_request() override;

  /// Any thread.
  bool is_active() const { return active_.load(); }
  /// Any thread: connected clients.
  size_t client_count() const;
  /// Any thread: pokes dropped because a client's socket was full.
  uint64_t missed_pokes() const { return missed_pokes_.load(); }
  /// Any thread: clients whose endpoint has been destroyed after their connection ended.
  uint64_t removed_clients() const { return removed_clients_.load(); }

 private:
  struct client_entry_t {
    std::shared_ptr<ipc::udcon_t> connection;
    std::shared_ptr<numbered_cmd_endpoint_t> endpoint;  // destroyed before the connection
  };

  void loop();
  void run_loop();
  void accept_client();
  void remove_client(uint32_t client_id);
  void stop_accepting();

  std::thread accept_thread_;
  std::shared_ptr<ipc::udsrv_cx_t> server_;
  std::mutex descriptor_mutex_;
  int exit_read_fd_ = -1;
  int exit_write_fd_ = -1;
  int listen_fd_ = -1;
  int event_queue_ = -1;
  bool stopping_ = false;  // under descriptor_mutex_
  mutable std::mutex clients_mutex_;
  std::map<uint32_t, client_entry_t> clients_;
  host_sink_t sink_;
  uint32_t next_client_id_ = 0;  // accept thread only
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> missed_pokes_{0};
  std::atomic<uint64_t> removed_clients_{0};
  std::atomic<uint64_t> pending_removals_{0};  // erased from the map, endpoint not yet destroyed
  background_queue_t removal_queue_{"kv_removal"};
};
