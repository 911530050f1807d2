/*
 * Builds the link's meeting names. The socket folder comes from $XDG_RUNTIME_DIR, or "/tmp/" when
 * it is unset or empty. The default names get "." and the effective uid appended, and environment
 * variables can replace those defaults.
 */
#include "link/link_names.h"

#include <unistd.h>

#include <cstdlib>

namespace ipc {

std::string socket_dir() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || runtime_dir[0] == '\0') return "/tmp/";
  std::string dir = runtime_dir;
  // A runtime directory given without a trailing slash, such as /run/user/1000, becomes
  // /run/user/1000/, so socket_path can append the name directly.
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string socket_path(const std::string& name) { return socket_dir() + name; }

}  // namespace ipc

link_names_t link_names_t::defaults() {
  const std::string uid_suffix = "." + std::to_string(geteuid());
  return {ipc::socket_path(kv_const_t::client_socket_name + uid_suffix), kv_const_t::shared_data_name + uid_suffix};
}

link_names_t link_names_t::from_environment() {
  link_names_t names = defaults();
  if (const char* socket = std::getenv("TAVLIN_LINK_SOCKET"); socket != nullptr && socket[0] != '\0')
    names.socket_path = socket;
  if (const char* region = std::getenv("TAVLIN_LINK_SHARED_DATA"); region != nullptr && region[0] != '\0')
    names.shared_data_name = region;
  return names;
}
