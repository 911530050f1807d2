/*
 * Installs a user-chosen SOFA set. The source is checked, opened and compared by device, inode,
 * size and modification time with what was checked, then copied through
 * shared::replace_file_atomically. A JSON note written beside the set records the source's name
 * together with the installed file's size and mtime. personal_sofa_display_name reads the note
 * back and trusts its name only while both values still match the set, else it shows the set's own
 * file name. unique_fd_t closes the source descriptor on every return path.
 */
#include "mixer/personal_hrtf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/atomic_file.h"
#include "foundation/lgr.h"
#include "mixer/hrtf_source.h"
#include "mixer/spatial_mixer_unit.h"

namespace mixer {

namespace {

// Owns one descriptor and cannot be copied; −1 means none.
class unique_fd_t {
 public:
  explicit unique_fd_t(int fd) : fd_(fd) {}
  ~unique_fd_t() { reset(); }
  unique_fd_t(const unique_fd_t&) = delete;
  unique_fd_t& operator=(const unique_fd_t&) = delete;
  int get() const { return fd_; }
  /// Closes now; false when the close reported an error (data may not have been written).
  bool reset() {
    const int fd = fd_;
    fd_ = -1;
    // Idempotent: a second call sees −1 and returns true without closing anything.
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The set and its note are the user's own, made in a folder that may not exist yet.
constexpr shared::replace_options_t c_private_file{.create_folder = true, .mode = 0600};

std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

int64_t mtime_ns(const struct stat& st) {
  // Seconds and nanoseconds as one count, e.g. 1 s + 5 ns → 1000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool same_content_state(const struct stat& a, const struct stat& b) {
  // Same device and inode means the same file; equal size and mtime are taken as unchanged
  // content.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && mtime_ns(a) == mtime_ns(b);
}

// Copies in 64 KiB reads until end of file (true); a read interrupted by a signal is retried, and
// any other read error or a failed write gives false.
bool copy_all(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!shared::write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
  }
}

// e.g. "personal.sofa" → "personal.sofa.source.json".
std::string note_path(const std::string& target) { return target + ".source.json"; }

// The note says which file the set came from; it holds the installed set's size and
// modification time, so a set put there some other way is not given the old name.
void write_note(const std::string& target, const std::string& source_name) {
  struct stat st {};
  // When the installed set cannot be stat'd, no note is written and nothing is reported.
  if (::stat(target.c_str(), &st) != 0) return;
  const nlohmann::json note = {{"name", source_name}, {"size", static_cast<int64_t>(st.st_size)}, {"mtime_ns", mtime_ns(st)}};
  // The replace handler substitutes invalid UTF-8 in a file name instead of throwing.
  const std::string text = note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string error;
  const bool written = shared::replace_file_atomically(note_path(target), text, &error, c_private_file);
  // A failed note is only logged; the set itself is already installed.
  if (!written) lgr_err(lgr_area_audio, "install_personal_sofa, the chosen file's name is not kept: %s", error.c_str());
}

}  // namespace

std::string personal_sofa_path() { return mixer_settings_t::from_config().personal_sofa_file; }

bool install_personal_sofa(const std::string& source, const std::string& target, double sample_rate,
                           std::string* error) {
  std::string reason;
  struct stat checked {};
  // Taken before the check so that the state compared below is the one the check started from; a
  // failure here is reported only after the check, as a changed file.
  const bool stat_ok = ::stat(source.c_str(), &checked) == 0;
  if (!check_sofa_file(source, sample_rate, &reason, false)) {
    *error = reason;
    return false;
  }
  unique_fd_t in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat opened {};
  if (in.get() < 0 || ::fstat(in.get(), &opened) != 0) {
    *error = "cannot read " + source + ": " + std::strerror(errno);
    return false;
  }
  // What is copied must be what was checked.
  if (!stat_ok || !same_content_state(checked, opened)) {
    *error = "the file " + source + " changed while it was checked; choose it again";
    return false;
  }
  // The copy reads the descriptor opened and compared above, not the path, so a file put at
  // `source` after the fstat is not what gets installed.
  if (!shared::replace_file_atomically(target, [&](int fd) { return copy_all(in.get(), fd); }, &reason, c_private_file)) {
    *error = "cannot install the personal HRTF set: " + reason;
    return false;
  }
  // After the replacement, so the note holds the installed file's size and mtime.
  write_note(target, file_name_of(source));
  return true;
}

std::string personal_sofa_display_name(const std::string& target) {
  struct stat st {};
  // "" for an empty path, a missing target or one that is not a regular file.
  if (target.empty() || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::ifstream in(note_path(target));
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions: a missing or corrupt note yields a value that is not an object,
  // and the set's own name is shown.
  const nlohmann::json note = nlohmann::json::parse(text.str(), nullptr, false);
  if (!note.is_object()) return file_name_of(target);
  auto number = [&note](const char* key) {
    const auto it = note.find(key);
    // A missing or non-integer field reads as −1, which no file size equals.
    return it != note.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{-1};
  };
  const auto name = note.find("name");
  // The note counts only while both size and mtime still match the set on disk.
  const bool current = number("size") == static_cast<int64_t>(st.st_size) && number("mtime_ns") == mtime_ns(st);
  if (current && name != note.end() && name->is_string() && !name->get<std::string>().empty()) {
    return name->get<std::string>();
  }
  return file_name_of(target);
}

}  // namespace mixer
