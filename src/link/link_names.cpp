#include "link/link_names.h"

#include <unistd.h>

#include <cstdlib>

namespace ipc {

std::string socket_dir() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || runtime_dir[0] == '\0') return "/tmp/";
  std::string dir = runtime_dir;
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string socket_path(const std::string& name) { return socket_dir() + name; }

}  // namespace ipc

link_names_t link_names_t::defaults() {
  const std::string uid_suffix = "." + std::to_string(geteuid());
  return {ipc::socket_path(kv_const_t::client_socket_name + uid_suffix), kv_const_t::shared_data_name + uid_suffix};
}
