/*
 * Wraps the link's Unix-domain stream sockets. The server side creates a socket, binds it (taking
 * over only a stale socket file of its own user), listens and accepts; the client side connects.
 * Both sides read the peer's uid with SO_PEERCRED and reject peers running as another user.
 * Servers and connections are shared_ptr-owned objects whose destructors close their descriptors,
 * and a server also removes the file it bound unless that file was already unlinked.
 */
#include "link/ud_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/lgr.h"
#include "link/ipc.h"
#include "link/link_names.h"

namespace ipc {

namespace {

constexpr int c_listen_backlog = 8;

/// Paths must fit sun_path with its terminating zero.
bool path_too_long(const std::string& path) { return path.size() >= sizeof(sockaddr_un::sun_path); }

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies path.size() + 1 bytes so the terminating zero is included; both callers reject long
  // paths with path_too_long first, which keeps the copy within sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int bind_to(int fd, const std::string& path) {
  const sockaddr_un address = address_of(path);
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

/// Only a socket file of our own user may be taken over; anything else belongs to someone else.
bool is_own_stale_socket(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

/// Binds, replacing a stale socket file of this user once. Returns 0 or the failing errno.
int bind_replacing_stale(int fd, const std::string& path) {
  if (bind_to(fd, path) == 0) return 0;
  // Any bind failure other than EADDRINUSE, such as EACCES, is returned unchanged; only a file
  // already at the path is worth inspecting.
  if (errno != EADDRINUSE) return errno;
  if (!is_own_stale_socket(path)) {
    lgr_err(lgr_area_ipc, "udsrv_create - %s is not a socket of this user, left in place", path.c_str());
    return EADDRINUSE;
  }
  // The file is a leftover socket of this user, so it is removed and bind is tried exactly once
  // more; a second failure is returned, not retried.
  if (unlink(path.c_str()) != 0) return errno;
  if (bind_to(fd, path) == 0) return 0;
  return errno;
}

std::string errno_text(int error) { return std::to_string(error); }

}  // namespace

udsrv_cx_t::~udsrv_cx_t() {
  if (descriptor != -1) close(descriptor);
  // unlinked starts true and becomes false only after a successful bind, so a server that failed
  // earlier never removes a file it did not create.
  if (!unlinked) unlink(path.c_str());
}

udcon_t::~udcon_t() {
  if (descriptor == -1) return;
  shutdown(descriptor, SHUT_RDWR);
  close(descriptor);
  descriptor = -1;
}

std::shared_ptr<udsrv_cx_t> udsrv_create(const std::string& name) { return udsrv_create_at(socket_path(name)); }

std::shared_ptr<udsrv_cx_t> udsrv_create_at(const std::string& path) {
  auto server = std::make_shared<udsrv_cx_t>();
  server->path = path;
  // The path is stored before this check while unlinked is still true, so throwing here leaves any
  // existing file at that path untouched when the server is destroyed.
  if (path_too_long(path)) throw exception_e("udsrv_create - socket name " + path + " is too long");
  server->descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->descriptor == -1)
    throw exception_e("udsrv_create unable to create unix domain socket, errno: " + errno_text(errno));
  if (const int error = bind_replacing_stale(server->descriptor, path); error != 0)
    throw exception_e("udsrv_create - cannot bind to address: " + path + " errno: " + errno_text(error));
  server->unlinked = false;
  if (listen(server->descriptor, c_listen_backlog) != 0)
    throw exception_e("udsrv_create - cannot listen address: " + path + " errno: " + errno_text(errno));
  return server;
}

namespace {

/// The link carries one user's audio: peers running as anyone else are turned away, on both
/// sides (a server of another user could have planted the socket file). `who` names the
/// operation in the log line.
bool peer_is_own_user(int fd, const char* who) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    lgr_err(lgr_area_ipc, "%s - cannot read peer credentials, errno: %d, connection closed", who, errno);
    return false;
  }
  if (credentials.uid == geteuid()) return true;
  lgr_err(lgr_area_ipc, "%s - peer pid %d runs as uid %u, not uid %u, connection closed", who,
          static_cast<int>(credentials.pid), static_cast<unsigned>(credentials.uid),
          static_cast<unsigned>(geteuid()));
  return false;
}

}  // namespace

std::shared_ptr<udcon_t> udsrv_accept(const std::shared_ptr<udsrv_cx_t>& server, bool unlink_path) {
  if (!server) return {};
  int fd = -1;
  do {
    // An accept interrupted by a signal (EINTR) is retried; any other error logs and returns an
    // empty pointer.
    fd = accept4(server->descriptor, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) {
    lgr_err(lgr_area_ipc, "udsrv_accept - accept fails, errno: %d", errno);
    return {};
  }
  // The connection is wrapped before the credential check, so a rejected peer's descriptor is
  // closed by the destructor when the empty pointer is returned.
  auto connection = std::make_shared<udcon_t>(fd);
  if (!peer_is_own_user(fd, "udsrv_accept")) return {};
  // The file is removed once, on the first accepted connection from this user, so later connects
  // to that path fail; a rejected peer never triggers the removal.
  if (unlink_path && !server->unlinked) {
    unlink(server->path.c_str());
    server->unlinked = true;
  }
  return connection;
}

int udsrv_bound_socket(const std::shared_ptr<udsrv_cx_t>& server) { return server ? server->descriptor : -1; }

int udsrv_chmod(const std::shared_ptr<udsrv_cx_t>& server, uint16_t mode) {
  if (!server) return -1;
  return chmod(server->path.c_str(), mode);
}

std::shared_ptr<udcon_t> udcln_connect(const std::string& name) { return udcln_connect_at(socket_path(name)); }

std::shared_ptr<udcon_t> udcln_connect_at(const std::string& path) {
  if (path_too_long(path)) throw exception_e("udcln_connect - path too long: " + path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) throw exception_e("udcln_connect cannot create unix domain socket, errno: " + errno_text(errno));
  auto connection = std::make_shared<udcon_t>(fd);
  const sockaddr_un address = address_of(path);
  // A failed connect is logged and returns an empty pointer rather than throwing; only path-length
  // and socket-creation errors throw.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    lgr_err(lgr_area_ipc, "udcln_connect - cannot connect to socket: %s, socket_fd: %d, errno: %s", path.c_str(),
            fd, std::strerror(errno));
    return {};
  }
  if (!peer_is_own_user(fd, "udcln_connect")) return {};
  return connection;
}

int udcon_fd(const std::shared_ptr<udcon_t>& connection) { return connection ? connection->descriptor : -1; }

}  // namespace ipc
