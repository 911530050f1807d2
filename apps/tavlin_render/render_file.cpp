#include "render_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "channel_order.h"
#include "component/channel_layout.h"
#include "loudness.h"

namespace render_app {

namespace {

std::atomic<bool> s_interrupted{false};
void on_signal(int) { s_interrupted.store(true); }

struct sndfile_closer_t {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer_t>;

int output_format(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;  // FLAC has no float samples
  if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return SF_FORMAT_AIFF | SF_FORMAT_FLOAT;
  if (ext == ".caf") return SF_FORMAT_CAF | SF_FORMAT_FLOAT;
  return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}

// Removes the temporary output unless the job got as far as renaming it.
struct temp_file_t {
  std::string path;
  bool keep = false;
  ~temp_file_t() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

class progress_t {
 public:
  progress_t(double total_s) : total_s_(total_s), tty_(::isatty(STDERR_FILENO) == 1) {}
  void update(double done_s) {
    if (!tty_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100) && done_s < total_s_) return;
    last_ = now;
    const double fraction = total_s_ > 0 ? std::min(1.0, done_s / total_s_) : 1.0;
    const int width = 40, filled = static_cast<int>(fraction * width);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %.1f / %.1f s", filled, "########################################",
                 width - filled, "", static_cast<int>(fraction * 100), done_s, total_s_);
    std::fflush(stderr);
  }
  void finish() {
    if (tty_) std::fprintf(stderr, "\n");
  }

 private:
  double total_s_;
  bool tty_;
  std::chrono::steady_clock::time_point last_{};
};

// The channel order of the file: --order, else its channel mask, else the usual WAV order.
bool resolve_order(const file_job_t& job, SNDFILE* in, int channels, const bed_layout_t& layout,
                   std::vector<int>* source) {
  std::vector<std::string> names;
  std::string from;
  if (!job.order.empty()) {
    names = parse_order(job.order), from = "--order";
  } else {
    std::vector<int> map(static_cast<size_t>(channels));
    if (sf_command(in, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(sizeof(int) * map.size())) == SF_TRUE) {
      if (auto mapped = names_from_channel_map(map)) {
        names = *mapped, from = "the file's channel mask";
      } else {
        std::fprintf(stderr, "tavlin-render: note: the channel mask of %s has channels this renderer does not "
                             "know; using the usual order for %d channels\n", job.input.c_str(), channels);
      }
    }
    if (names.empty()) names = parse_order(layout.file_order), from = "the usual WAV order";
  }
  std::string error;
  auto mapping = mixer_from_file(layout, names, &error);
  if (!mapping) {
    std::fprintf(stderr, "tavlin-render: cannot use the channel order from %s: %s\n", from.c_str(), error.c_str());
    return false;
  }
  *source = *mapping;
  std::fprintf(stderr, "tavlin-render: %s, channel order from %s\n", layout.name, from.c_str());
  return true;
}

}  // namespace

int render_file(const file_job_t& job) {
  SF_INFO info{};
  sndfile_ptr in(sf_open(job.input.c_str(), SFM_READ, &info));
  if (!in) {
    std::fprintf(stderr, "tavlin-render: cannot read %s: %s\n", job.input.c_str(), sf_strerror(nullptr));
    return 1;
  }
  const int channels = info.channels;
  if (channels < 2 || channels > 32) {
    std::fprintf(stderr, "tavlin-render: %s has %d channel(s); the renderer takes 2 to 32\n", job.input.c_str(), channels);
    return 1;
  }
  if (info.samplerate < 8000 || info.samplerate > 384000) {
    std::fprintf(stderr, "tavlin-render: %s has a sample rate of %d Hz; supported are 8000 to 384000\n",
                 job.input.c_str(), info.samplerate);
    return 1;
  }

  const bed_layout_t* layout = job.layout.empty() ? layout_for_channels(channels) : layout_by_name(job.layout);
  if (!job.layout.empty() && !layout) {
    std::fprintf(stderr, "tavlin-render: unknown layout \"%s\" (known: %s)\n", job.layout.c_str(),
                 known_layout_names().c_str());
    return 2;
  }
  std::vector<int> source(static_cast<size_t>(channels));
  uint32_t tag = 0xFFFF0000;  // unknown: the mixer spreads the channels on a ring
  if (layout) {
    if (static_cast<int>(au::layout_tag_channel_count(layout->tag)) != channels) {
      std::fprintf(stderr, "tavlin-render: layout %s has %d channels, %s has %d\n", layout->name,
                   static_cast<int>(au::layout_tag_channel_count(layout->tag)), job.input.c_str(), channels);
      return 2;
    }
    if (!resolve_order(job, in.get(), channels, *layout, &source)) return 2;
    tag = layout->tag;
  } else {
    for (int c = 0; c < channels; ++c) source[static_cast<size_t>(c)] = c;
    std::fprintf(stderr, "tavlin-render: note: no standard layout has %d channels; they are placed evenly on a "
                         "horizontal ring, the first in front, then counter-clockwise\n", channels);
  }

  std::string error;
  offline_renderer_t renderer(info.samplerate, channels, tag, job.settings, &error);
  if (!renderer.ok()) {
    std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
    return 1;
  }

  // Output: a temporary file next to the target, renamed when complete.
  const std::filesystem::path out_path(job.output);
  const std::string dir = out_path.has_parent_path() ? out_path.parent_path().string() : ".";
  temp_file_t temp;
  temp.path = dir + "/." + out_path.filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.path.data());
  if (fd < 0) {
    std::fprintf(stderr, "tavlin-render: cannot write in %s: %s\n", dir.c_str(), std::strerror(errno));
    temp.path.clear();
    return 1;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);  // as if created directly, not mkstemp's private 0600
  SF_INFO out_info{};
  out_info.samplerate = info.samplerate;
  out_info.channels = 2;
  out_info.format = output_format(job.output);
  sndfile_ptr out(sf_open_fd(fd, SFM_WRITE, &out_info, SF_TRUE));
  if (!out) {
    std::fprintf(stderr, "tavlin-render: cannot write %s: %s\n", job.output.c_str(), sf_strerror(nullptr));
    return 1;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const int block = job.settings.block_frames;
  const sf_count_t tail_frames = job.tail ? static_cast<sf_count_t>(renderer.tail_s() * info.samplerate) : 0;
  const double total_s = static_cast<double>(info.frames + tail_frames) / info.samplerate;
  std::vector<float> interleaved(static_cast<size_t>(block) * channels), planar(interleaved.size());
  std::vector<float> left(static_cast<size_t>(block)), right(left.size()), stereo(2 * left.size());
  std::vector<const float*> ptrs(static_cast<size_t>(channels));
  for (int slot = 0; slot < channels; ++slot) ptrs[static_cast<size_t>(slot)] = planar.data() + static_cast<size_t>(slot) * block;
  loudness_meter_t meter(info.samplerate);
  progress_t progress(total_s);
  sf_count_t done = 0, tail_left = tail_frames;
  bool input_ended = false;
  while (!s_interrupted.load()) {
    sf_count_t got = input_ended ? 0 : sf_readf_float(in.get(), interleaved.data(), block);
    if (got <= 0) {
      input_ended = true;
      got = std::min<sf_count_t>(block, tail_left);
      tail_left -= got;
      std::fill(interleaved.begin(), interleaved.end(), 0.0f);
      if (got <= 0) break;
    }
    const int frames = static_cast<int>(got);
    for (int slot = 0; slot < channels; ++slot) {
      const int c = source[static_cast<size_t>(slot)];
      float* dest = planar.data() + static_cast<size_t>(slot) * block;
      for (int n = 0; n < frames; ++n) dest[n] = interleaved[static_cast<size_t>(n) * channels + c];
    }
    if (!renderer.render(ptrs.data(), frames, left.data(), right.data())) {
      std::fprintf(stderr, "\ntavlin-render: the spatial mixer failed to render\n");
      return 1;
    }
    for (int n = 0; n < frames; ++n) stereo[2 * n] = left[static_cast<size_t>(n)], stereo[2 * n + 1] = right[static_cast<size_t>(n)];
    if (sf_writef_float(out.get(), stereo.data(), frames) != frames) {
      std::fprintf(stderr, "\ntavlin-render: cannot write %s: %s\n", job.output.c_str(), sf_strerror(out.get()));
      return 1;
    }
    meter.add(left.data(), right.data(), static_cast<size_t>(frames));
    done += frames;
    progress.update(static_cast<double>(done) / info.samplerate);
  }
  progress.finish();
  if (s_interrupted.load()) {
    std::fprintf(stderr, "tavlin-render: interrupted; %s was not written\n", job.output.c_str());
    return 130;
  }
  if (sf_error(in.get()) != SF_ERR_NO_ERROR) {
    std::fprintf(stderr, "tavlin-render: error reading %s: %s\n", job.input.c_str(), sf_strerror(in.get()));
    return 1;
  }
  sf_write_sync(out.get());
  out.reset();
  if (std::rename(temp.path.c_str(), job.output.c_str()) != 0) {
    std::fprintf(stderr, "tavlin-render: cannot move the result to %s: %s\n", job.output.c_str(), std::strerror(errno));
    return 1;
  }
  temp.keep = true;
  std::printf("%s: %.2f s, %d Hz, profile %d\n", job.output.c_str(), static_cast<double>(done) / info.samplerate,
              info.samplerate, job.settings.profile);
  std::printf("  peak  L %.2f dBFS, R %.2f dBFS\n", meter.peak_dbfs(0), meter.peak_dbfs(1));
  std::printf("  loudness %.1f LUFS (integrated, BS.1770)\n", meter.integrated_lufs());
  if (std::max(meter.peak_dbfs(0), meter.peak_dbfs(1)) > 0.0) {
    std::printf("  note: peaks above 0 dBFS; lower --gain if you convert to fixed point\n");
  }
  return 0;
}

}  // namespace render_app
