// The command endpoint: a receive loop on a thread of its own that hands every complete
// command on a connected socket to a sink, and a sender for commands on the same socket.
#pragma once

#include <memory>
#include <string>

#include "link/ipc.h"

namespace ipc {

class cmd_endpoint_t;

/// Receiver of an endpoint's commands and events. Every call comes on the endpoint's thread.
class cmd_endpoint_sink_it {
 public:
  virtual ~cmd_endpoint_sink_it() = default;
  /// Endpoint thread: a complete command (header, then payload); valid only during the call.
  virtual void on_cmd(const cmd_hdr_t* cmd, cmd_endpoint_t* endpoint) = 0;
  /// Endpoint thread: the peer closed or a command could not be read; the loop ends next.
  /// Must not destroy the endpoint (that would join the calling thread): hand that elsewhere.
  virtual void on_cmd_connection_broken(cmd_endpoint_t* endpoint) = 0;
  /// Endpoint thread, before the loop starts.
  virtual void on_cmd_thread_started() {}
  /// Endpoint thread, after the loop ended (also when it left by an exception).
  virtual void on_cmd_thread_will_end() {}
};

enum class send_result_e {
  sent,
  would_block,  // the socket's buffer is full: nothing was sent
  failed,       // the peer is gone or the socket failed
};

struct cmd_endpoint_impl_t;

/// Works on an already connected socket it does not own: it never closes the descriptors.
class cmd_endpoint_t {
 public:
  /// Throws endpoint_exception_e when the exit pipe or the event queue cannot be made.
  cmd_endpoint_t(int read_fd, int write_fd, cmd_endpoint_sink_it* sink);
  /// Stops the loop (see run_exit) and frees the pipe and the event queue. Never call it on
  /// the endpoint's own thread.
  virtual ~cmd_endpoint_t();
  cmd_endpoint_t(const cmd_endpoint_t&) = delete;
  cmd_endpoint_t& operator=(const cmd_endpoint_t&) = delete;

  /// The receive loop, on the caller's thread; returns on run_exit or a broken connection.
  void run();
  /// Starts a thread named `thread_name` (if not empty) that runs the loop between the sink's
  /// thread hooks. A second start is a programming error and terminates the process.
  void run_on_thread(const std::string& thread_name);
  /// Any thread but the endpoint's: stops the loop and waits until it has ended. Returns at
  /// once when the loop never started; may be called more than once.
  void run_exit();

  /// Any thread: writes the whole command, blocking while the socket is full.
  /// Throws endpoint_exception_e when it cannot be written.
  void send(const cmd_hdr_t* cmd);
  /// Any thread, audio threads included: sends the whole command or nothing, never blocks.
  /// A command the socket could take only in part shuts the socket down, so the peer sees a
  /// broken connection instead of a torn command.
  send_result_e try_send(const cmd_hdr_t* cmd);

 private:
  enum class read_result_e { delivered, broken, exit };
  enum class wait_result_e { readable, exit };

  read_result_e read_and_dispatch_command();
  read_result_e read_exact(void* buf, int len, bool readable);
  wait_result_e wait_readable();
  void thread_main();

  std::shared_ptr<cmd_endpoint_impl_t> impl_;
};

}  // namespace ipc
