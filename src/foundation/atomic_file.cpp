#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "foundation/lgr.h"

namespace shared {
namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// umask(2) can only be read by setting it, which races with other threads creating files;
// the kernel shows it without that since Linux 4.7.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

bool fail(std::string* error, const std::string& what, int code) {
  if (error != nullptr) *error = what + ": " + std::strerror(code);
  errno = code;
  return false;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool replace_file_atomically(const std::string& path, std::string_view contents, std::string* error,
                             const replace_options_t& options) {
  return replace_file_atomically(path, [contents](int fd) { return write_all(fd, contents); }, error, options);
}

bool replace_file_atomically(const std::string& path, const std::function<bool(int fd)>& fill, std::string* error,
                             const replace_options_t& options) {
  const std::string folder = folder_of(path);
  if (options.create_folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(error, "cannot create the folder " + folder, ec.value());
  }
  std::string temp = folder + "/." + std::filesystem::path(path).filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot write in " + folder, errno);
  const char* step = nullptr;
  // mkstemp makes the file private (0600); give it the permissions a plain open would have.
  if (::fchmod(fd, options.mode & ~process_umask()) != 0 || !fill(fd)) step = "cannot write ";
  else if (::fsync(fd) != 0) step = "cannot flush ";
  int code = errno;
  if (::close(fd) != 0 && step == nullptr) {
    step = "cannot write ";
    code = errno;
  }
  if (step == nullptr && std::rename(temp.c_str(), path.c_str()) != 0) {
    step = "cannot replace ";
    code = errno;
  }
  if (step != nullptr) {
    ::unlink(temp.c_str());
    return fail(error, step + path, code);
  }
  // The new contents are in place from here on; a folder that cannot be flushed only makes the
  // rename less durable, and failing would wrongly say the old file is still there.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    lgr_err(lgr_area_files, "replace_file_atomically, cannot flush the folder %s: %s", folder.c_str(), std::strerror(errno));
  }
  if (dir >= 0) ::close(dir);
  return true;
}

}  // namespace shared
