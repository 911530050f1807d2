/*
 * Works out where a rendering is written and then writes it there, either replacing a file
 * atomically or writing straight into a descriptor. plan_output examines the output path once,
 * before any work, and its output_plan_t decides whether output_file_t::open writes in place or
 * into a hidden temporary file in the target's folder. commit then either renames that temporary
 * over the target or copies a staged file into a pipe. The temporary's path and an interrupt
 * message sit in plain static storage shared with the signal handler, so the handler can remove
 * the temporary before the process dies. install_cleanup_on_signals must run before open for that
 * to hold.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace render_app {

namespace {

// What the signal handler needs, kept in plain storage: it may only call async-signal-safe
// functions (unlink, write).
char s_temp_path[PATH_MAX];
char s_interrupt_message[PATH_MAX + 64];
volatile sig_atomic_t s_temp_set = 0;
volatile sig_atomic_t s_message_length = 0;

// Calls only unlink, write and raise, because it may interrupt any code on the main thread.
void on_terminating_signal(int signal) {
  if (s_temp_set) ::unlink(s_temp_path);
  if (s_message_length > 0) (void)!::write(STDERR_FILENO, s_interrupt_message, static_cast<size_t>(s_message_length));
  // The handler was reset to the default on entry: end the process with the same signal.
  ::raise(signal);
}

void register_temp(const std::string& temp, const std::string& out) {
  // The flag is cleared while the path is being rewritten, so a signal arriving in between never
  // unlinks a half-copied name.
  s_temp_set = 0;
  std::snprintf(s_temp_path, sizeof s_temp_path, "%s", temp.c_str());
  const int n = std::snprintf(s_interrupt_message, sizeof s_interrupt_message,
                              "\ntavlin-render: interrupted; %s was not written\n", out.c_str());
  // snprintf returns the length it would have needed, so a long output name could exceed the
  // buffer; the clamp limits the count to the bytes actually stored.
  s_message_length = std::clamp(n, 0, static_cast<int>(sizeof s_interrupt_message) - 1);
  s_temp_set = 1;
}

std::string parent_of(const std::string& path) {
  const std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

// Follows symbolic links (also dangling ones) to the path a rename must replace.
std::string follow_links(std::string path) {
  // A link cycle stops after 40 hops, and the path reached by then is returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return path;
    const std::string link(buffer, static_cast<size_t>(n));
    // A relative link is read against the folder holding the link: "out/a.wav" pointing to "b.wav"
    // gives "out/b.wav".
    path = link[0] == '/' ? link : parent_of(path) + "/" + link;
  }
  return path;
}

// Names of this process's own descriptors: written through, never replaced.
bool names_own_descriptor(const std::string& path) {
  // rfind(prefix, 0) == 0 is a prefix test, so any /dev/fd/N or /proc/self/fd/N matches.
  return path == "/dev/stdout" || path == "/dev/stderr" || path.rfind("/dev/fd/", 0) == 0 ||
         path.rfind("/proc/self/fd/", 0) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n, size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool plan_output(const std::string& out, const std::string& in, output_plan_t* plan, std::string* error) {
  *plan = {};
  plan->path = out;
  struct stat input{};
  // stat follows links, so an output that is a link to the input still compares equal by device
  // and inode.
  const bool have_input = in != "-" && ::stat(in.c_str(), &input) == 0;
  struct stat info{};
  // For "-", standard output itself is examined, which catches a shell redirection into the input
  // file.
  const bool exists = out == "-" ? ::fstat(STDOUT_FILENO, &info) == 0 : ::stat(out.c_str(), &info) == 0;
  if (exists && have_input && same_file(info, input)) {
    *error = "the output " + out + " is the input file " + in + "; give another output name";
    return false;
  }
  // Descriptor names are written through before any check of the file type.
  if (out == "-" || names_own_descriptor(out)) {
    plan->direct = true;
    return true;
  }
  if (exists) {
    if (S_ISDIR(info.st_mode)) {
      *error = "the output " + out + " is a folder; give a file name in it, e.g. " +
               (std::filesystem::path(out) / "binaural.wav").string();
      return false;
    }
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
      plan->direct = true;
      return true;
    }
    if (!S_ISREG(info.st_mode)) {
      *error = "the output " + out + " is neither a regular file, a character device nor a FIFO; give a file name";
      return false;
    }
  }
  plan->target = follow_links(out);
  plan->exists = exists;
  // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the
  // file-type bits.
  plan->mode = exists ? (info.st_mode & 07777) : 0;
  // A trailing slash on a path that does not exist yet is caught here, after the type checks on
  // existing paths.
  if (!out.empty() && out.back() == '/') {
    *error = "the output " + out + " names a folder; give a file name, e.g. " + out + "binaural.wav";
    return false;
  }
  // The folder that counts is the target's, since the rename happens there.
  const std::string folder = parent_of(plan->target);
  struct stat folder_info{};
  if (::stat(folder.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode)) {
    *error = "cannot write " + out + ": the folder " + folder + " does not exist";
    return false;
  }
  return true;
}

// The extension is compared in lower case, so "Mix.FLAC" gives 24-bit FLAC; no extension or an
// unknown one gives float WAV.
int output_format(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;  // FLAC has no float samples
  if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return SF_FORMAT_AIFF | SF_FORMAT_FLOAT;
  if (ext == ".caf") return SF_FORMAT_CAF | SF_FORMAT_FLOAT;
  return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}

bool format_keeps_overs(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// The sound is closed before its descriptor because sf_open_fd was told not to close it. Standard
// output is never closed here.
output_file_t::~output_file_t() {
  if (sound_) sf_close(sound_);
  if (fd_ >= 0) ::close(fd_);
  if (pipe_fd_ >= 0 && pipe_fd_ != STDOUT_FILENO) ::close(pipe_fd_);
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    s_temp_set = 0;
  }
}

bool output_file_t::open_sound(int fd, int sample_rate, int format, std::string* error) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = format;
  // SF_FALSE leaves the descriptor owned by this object; sf_strerror(nullptr) reports why the last
  // open failed.
  sound_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!sound_) {
    *error = "cannot write " + plan_.path + ": " + sf_strerror(nullptr);
    return false;
  }
  return true;
}

bool output_file_t::open_scratch_fd(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tavlin-render-XXXXXX";
  fd_ = ::mkstemp(path.data());
  if (fd_ < 0) {
    *error = "cannot make a temporary file in " + parent_of(path) + ": " + std::strerror(errno);
    return false;
  }
  ::unlink(path.c_str());  // unnamed: nothing is left behind, whatever ends the process
  return true;
}

bool output_file_t::open_scratch(int sample_rate, std::string* error) {
  // From now on, messages name "the temporary file" rather than a user path.
  plan_.path = "the temporary file";
  return open_scratch_fd(error) && open_sound(fd_, sample_rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, error);
}

SNDFILE* output_file_t::reopen_scratch_for_reading() {
  // Closing the sound completes the file's header before it is read back through the same
  // descriptor.
  sf_close(sound_);
  sound_ = nullptr;
  if (::lseek(fd_, 0, SEEK_SET) != 0) return nullptr;
  SF_INFO info{};
  sound_ = sf_open_fd(fd_, SFM_READ, &info, SF_FALSE);
  return sound_;
}

bool output_file_t::open(const output_plan_t& plan, int sample_rate, int format, std::string* error) {
  plan_ = plan;
  struct stat out_info{}, stdout_info{};
  if (plan.direct) {
    // No O_CREAT: a direct output already exists or is standard output.
    const int fd = plan.path == "-" ? STDOUT_FILENO : ::open(plan.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot write " + plan.path + ": " + std::strerror(errno);
      return false;
    }
    ::fstat(fd, &out_info);
    is_stdout_ = ::fstat(STDOUT_FILENO, &stdout_info) == 0 && same_file(out_info, stdout_info);
    // A regular file reached through a descriptor name is emptied first. A failed truncation of
    // standard output is not treated as an error.
    if (S_ISREG(out_info.st_mode) && ::ftruncate(fd, 0) != 0 && fd != STDOUT_FILENO) {
      *error = "cannot write " + plan.path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (!S_ISFIFO(out_info.st_mode) && !S_ISSOCK(out_info.st_mode)) {
      // Standard output is duplicated, so the destructor's close of fd_ never closes the process's
      // standard output.
      fd_ = fd == STDOUT_FILENO ? ::dup(fd) : fd;
      return open_sound(fd_, sample_rate, format, error);
    }
    pipe_fd_ = fd;
    // A pipe or socket cannot seek back to finish the header, so the sound is staged in an unnamed
    // file and copied at commit.
    return open_scratch_fd(error) && open_sound(fd_, sample_rate, format, error);
  }
  const std::string folder = parent_of(plan.target);
  // The temporary sits in the target's folder so the rename stays within one filesystem:
  // "/a/mix.wav" gives "/a/.mix.wav.tmp-" followed by six random characters.
  temp_path_ = folder + "/." + std::filesystem::path(plan.target).filename().string() + ".tmp-XXXXXX";
  fd_ = ::mkstemp(temp_path_.data());
  if (fd_ < 0) {
    *error = "cannot write in " + folder + ": " + std::strerror(errno);
    temp_path_.clear();
    return false;
  }
  register_temp(temp_path_, plan.path);
  mode_t mode = plan.mode;
  if (!plan.exists) {
    // umask can only be read by setting it, so it is set and then restored; with a mask of 022 the
    // new file gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;  // as if created directly, not mkstemp's private 0600
  }
  ::fchmod(fd_, mode);
  return open_sound(fd_, sample_rate, format, error);
}

bool output_file_t::commit(std::string* error) {
  // Closing the sound writes its final header, and any failure from that close is reported.
  sf_write_sync(sound_);
  const int status = sf_close(sound_);
  sound_ = nullptr;
  if (status != 0) {
    *error = "cannot write " + plan_.path + ": " + sf_error_number(status);
    return false;
  }
  if (pipe_fd_ >= 0) {
    char buffer[1 << 16];
    ::lseek(fd_, 0, SEEK_SET);
    // The staged file is read from its start and copied into the pipe; a read interrupted by a
    // signal is retried.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || !write_all(pipe_fd_, buffer, static_cast<size_t>(n))) {
        *error = "cannot write " + plan_.path + ": " + std::strerror(errno);
        return false;
      }
    }
    return true;
  }
  if (temp_path_.empty()) return true;
  // The data is flushed to disk before the rename, so the target name never points to a partly
  // written file.
  if (::fsync(fd_) != 0) {
    *error = "cannot write " + plan_.path + ": " + std::strerror(errno);
    return false;
  }
  if (std::rename(temp_path_.c_str(), plan_.target.c_str()) != 0) {
    *error = "cannot move the result to " + plan_.target + ": " + std::strerror(errno);
    return false;
  }
  // After the rename the temporary name no longer exists, so neither the destructor nor the signal
  // handler tries to remove it.
  temp_path_.clear();
  s_temp_set = 0;
  return true;
}

void install_cleanup_on_signals() {
  struct sigaction action{};
  action.sa_handler = on_terminating_signal;
  // SA_RESETHAND makes the handler run once, so its raise hits the default action; SA_NODEFER lets
  // that raise be delivered inside the handler.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF}) {
    ::sigaction(signal, &action, nullptr);
  }
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE and goes through the normal
  // error path.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace render_app
