// Replacing a whole file so that readers, a crash or a full disk only ever leave the old
// contents or the new ones, never a mix or a truncated file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace shared {

struct replace_options_t {
  /// Makes the missing folders on the way to the file first; otherwise a missing folder fails.
  bool create_folder = false;
  /// The new file's permissions as open(2) takes them: the process umask still applies.
  mode_t mode = 0666;
};

/// Writes contents to a uniquely named temporary beside path, flushes it to disk, renames it
/// over path and flushes the folder, so the rename itself survives a crash. On failure the old
/// file is untouched, no temporary is left behind, *error (when given) says which step failed
/// and why ("cannot flush /a/b: No space left on device"), and errno holds the cause. Blocks on
/// the disk: never from an audio thread.
bool replace_file_atomically(const std::string& path, std::string_view contents, std::string* error = nullptr,
                             const replace_options_t& options = {});

/// The same with the contents written by `fill` into the temporary's descriptor (for contents
/// streamed from elsewhere); `fill` returns false with errno set when it cannot write them all.
bool replace_file_atomically(const std::string& path, const std::function<bool(int fd)>& fill, std::string* error,
                             const replace_options_t& options = {});

/// Writes all of `data` to `fd`, again after interruptions; false with errno set on failure.
bool write_all(int fd, std::string_view data);

}  // namespace shared
