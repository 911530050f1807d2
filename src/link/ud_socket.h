// Local (Unix-domain) stream sockets of the driver link: the driver's listening socket,
// accepted connections and the application's client connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ipc {

/// The listening socket. Destroying it closes the socket and removes its file if it bound one.
struct udsrv_cx_t {
  std::string path;
  int descriptor = -1;
  bool unlinked = true;  // false once the path has been bound

  udsrv_cx_t() = default;
  udsrv_cx_t(const udsrv_cx_t&) = delete;
  udsrv_cx_t& operator=(const udsrv_cx_t&) = delete;
  ~udsrv_cx_t();
};

/// One connected socket. Destroying it shuts the socket down both ways and closes it.
struct udcon_t {
  int descriptor = -1;

  explicit udcon_t(int fd) : descriptor(fd) {}
  udcon_t(const udcon_t&) = delete;
  udcon_t& operator=(const udcon_t&) = delete;
  ~udcon_t();
};

/// Creates, binds and listens on socket_dir() + name. Throws exception_e.
std::shared_ptr<udsrv_cx_t> udsrv_create(const std::string& name);
/// The same on a full path. A stale socket file of this user is replaced; a file of another
/// user, or one that is not a socket, is left alone and binding fails.
std::shared_ptr<udsrv_cx_t> udsrv_create_at(const std::string& path);

/// Blocks in accept. Returns the connection, or an empty pointer when accepting failed or the
/// peer runs as another user (its connection is closed and logged). With unlink_path the
/// socket file is removed after the accept.
std::shared_ptr<udcon_t> udsrv_accept(const std::shared_ptr<udsrv_cx_t>& server, bool unlink_path);

/// The listening descriptor, -1 without a server.
int udsrv_bound_socket(const std::shared_ptr<udsrv_cx_t>& server);

/// chmod of the socket file; -1 without a server.
int udsrv_chmod(const std::shared_ptr<udsrv_cx_t>& server, uint16_t mode);

/// Connects to socket_dir() + name. Empty pointer when nobody listens there, or when the
/// server runs as another user (its connection is closed; both logged);
/// throws exception_e when the path is too long or no socket can be made.
std::shared_ptr<udcon_t> udcln_connect(const std::string& name);
/// The same on a full path.
std::shared_ptr<udcon_t> udcln_connect_at(const std::string& path);

/// The connection's descriptor, -1 without a connection.
int udcon_fd(const std::shared_ptr<udcon_t>& connection);

}  // namespace ipc
