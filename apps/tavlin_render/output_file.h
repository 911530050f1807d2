// Where a rendering goes. A regular file (or a missing one) is replaced atomically: the sound is
// written to a temporary file next to it and renamed over it when complete, keeping the old
// file's permissions; a symbolic link is followed and its target replaced. Character devices,
// FIFOs and "-" (standard output) are written directly, never replaced; for a pipe the file is
// staged in an unnamed temporary first, since a sound file's header is only known at the end.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <string>

namespace render_app {

struct output_plan_t {
  std::string path;     // as the user gave it
  std::string target;   // the file a rename replaces (symbolic links followed); "" when direct
  bool direct = false;  // written in place: "-", a character device, a FIFO, /dev/stdout …
  bool exists = false;  // the target exists (its permissions are kept)
  mode_t mode = 0;
};

/// Main thread, before any work: how `out` is written. False, with a message naming the path
/// and what would be accepted, for a folder, a missing folder, a block device or socket, or
/// the input file itself (same device and inode, also through links).
bool plan_output(const std::string& out, const std::string& in, output_plan_t* plan, std::string* error);

/// SF_FORMAT_* for a path's extension: float WAV, AIFF or CAF, 24-bit FLAC.
int output_format(const std::string& path);
/// True when the format holds values above full scale (the float formats).
bool format_keeps_overs(int format);

/// A stereo sound file being written for a plan. Main thread.
class output_file_t {
 public:
  output_file_t() = default;
  ~output_file_t();  // removes an uncommitted temporary file
  output_file_t(const output_file_t&) = delete;
  output_file_t& operator=(const output_file_t&) = delete;

  bool open(const output_plan_t& plan, int sample_rate, int format, std::string* error);
  /// An unnamed temporary float file in $TMPDIR (or /tmp), gone when closed.
  bool open_scratch(int sample_rate, std::string* error);
  SNDFILE* sound() const { return sound_; }
  /// Finishes the scratch file and opens it again for reading from the start; null on failure.
  SNDFILE* reopen_scratch_for_reading();
  /// True when the sound goes to this process's standard output.
  bool is_stdout() const { return is_stdout_; }
  /// Puts the finished file in place (rename, or copy into the pipe).
  bool commit(std::string* error);

 private:
  bool open_scratch_fd(std::string* error);
  bool open_sound(int fd, int sample_rate, int format, std::string* error);

  output_plan_t plan_;
  SNDFILE* sound_ = nullptr;
  int fd_ = -1;          // what libsndfile writes: the temporary, the device, or the staging file
  int pipe_fd_ = -1;     // a pipe that receives the staged file at commit
  std::string temp_path_;
  bool is_stdout_ = false;
};

/// Main thread, once: from now on every terminating signal (hang-up, interrupt, quit,
/// terminate, resource limits) removes the temporary output before the process ends with that
/// signal, and a closed pipe makes writes fail instead of killing the process.
void install_cleanup_on_signals();

}  // namespace render_app
