// Where the driver and the application meet: the socket file and the shared memory object.
#pragma once

#include <string>

struct kv_const_t {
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

  /// The installed system's names.
  static link_names_t defaults();
};
