// Where the driver and the application meet: the socket file and the shared memory object.
#pragma once

#include <string>

struct kv_const_t {
  /// Base names; the link's names add the user's uid (link_names_t::defaults()), so that
  /// users never meet each other's objects.
  static constexpr const char* client_socket_name = "com.kelvadorine.tavlin.driver.client_socket";
  /// POSIX shared memory names allow no slash after the leading one.
  static constexpr const char* shared_data_name = "/tavlin_driver.shrd_data";
};

namespace ipc {

/// Folder of the link's socket: $XDG_RUNTIME_DIR (private to the user) when set, else "/tmp/".
/// Always ends in '/'.
std::string socket_dir();
/// socket_dir() + name.
std::string socket_path(const std::string& name);

}  // namespace ipc

/// The two rendezvous names of one link. Tests give their own so that parallel runs and a
/// running driver never meet.
struct link_names_t {
  std::string socket_path;       // full path of the socket file
  std::string shared_data_name;  // POSIX shared memory object name

  /// The installed system's names for the calling user: the base names followed by "." and
  /// the effective uid, e.g. "/tavlin_driver.shrd_data.1000".
  static link_names_t defaults();
  /// defaults(), with $TAVLIN_LINK_SOCKET and $TAVLIN_LINK_SHARED_DATA in their place when set
  /// (private sessions, tests). The driver and the standalone front end both use it, so that a
  /// private daemon and its application meet under the same names.
  static link_names_t from_environment();
};
