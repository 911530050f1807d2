/*
 * Renders one multichannel sound file to binaural stereo, from checking the paths through to a
 * printed summary. render_file checks the output plan, opens and validates the input, and maps its
 * channels onto mixer slots through resolve_order; then it builds the renderer and opens the
 * output. render_pass feeds planar blocks, followed by the room's tail, through offline_renderer_t
 * into a stereo_sink_t, which scales, meters, clips and writes them. With --normalize the first
 * pass goes to a scratch file for measuring, and copy_scaled writes the scaled result in a second
 * pass. The return value is 2 for a bad command or channel order, 1 for a failure while reading,
 * rendering or writing, and 0 on success.
 */
#include "render_file.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channel_order.h"
#include "component/channel_layout.h"
#include "loudness.h"
#include "output_file.h"
#include "wav_header.h"

namespace render_app {

namespace {

struct sndfile_closer_t {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer_t>;

class progress_t {
 public:
  // The bar is drawn only when standard error is a terminal, so redirected logs stay free of
  // carriage returns.
  progress_t(double total_s) : total_s_(total_s), tty_(::isatty(STDERR_FILENO) == 1) {}
  void update(double done_s) {
    if (!tty_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms, except the final update, which always draws.
    if (now - last_ < std::chrono::milliseconds(100) && done_s < total_s_) return;
    last_ = now;
    // With a zero total the bar shows full. At half done, 20 of the 40 marks are filled and it
    // reads 50%.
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

// Where rendered stereo goes: scaled, metered, and for integer formats clipped at full scale
// (counted) so that values above it never make the encoder fail.
class stereo_sink_t {
 public:
  stereo_sink_t(SNDFILE* file, double sample_rate, bool clip, double gain_db = 0)
      : file_(file), clip_(clip), scale_(static_cast<float>(std::pow(10.0, gain_db / 20.0))), meter_(sample_rate) {}
  // Works in place on left and right. The meter sees the samples after scaling and before
  // clipping, so the reported peaks include any overs.
  bool write(float* left, float* right, int frames) {
    if (scale_ != 1.0f) {
      for (int n = 0; n < frames; ++n) left[n] *= scale_, right[n] *= scale_;
    }
    meter_.add(left, right, static_cast<size_t>(frames));
    interleaved_.resize(2 * static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) interleaved_[2 * n] = left[n], interleaved_[2 * n + 1] = right[n];
    if (clip_) {
      for (float& v : interleaved_) {
        // clipped_ counts samples, one per channel, not frames.
        if (std::fabs(v) > 1.0f) v = std::copysign(1.0f, v), ++clipped_;
      }
    }
    // Frames are counted before the write, so the count includes a block that failed to write.
    frames_ += frames;
    return sf_writef_float(file_, interleaved_.data(), frames) == frames;
  }
  long long frames() const { return frames_; }
  /// Why the last write failed, in words ("No Error." from libsndfile says nothing).
  std::string error_text() const {
    const int code = sf_error(file_);
    // A failure that libsndfile does not name falls back to errno, or to EIO when errno is zero.
    return code != SF_ERR_NO_ERROR ? sf_strerror(file_) : std::strerror(errno ? errno : EIO);
  }
  const loudness_meter_t& meter() const { return meter_; }
  double peak_dbfs() const { return std::max(meter_.peak_dbfs(0), meter_.peak_dbfs(1)); }
  long long clipped() const { return clipped_; }

 private:
  SNDFILE* file_;
  bool clip_;
  float scale_;
  loudness_meter_t meter_;
  std::vector<float> interleaved_;
  long long clipped_ = 0;
  long long frames_ = 0;
};

// The channel order of the file: --order, else its channel mask, else the usual WAV order; and
// the layout that places those channels. For each mixer slot, the file channel (-1: silent).
bool resolve_order(const file_job_t& job, SNDFILE* in, int channels, const bed_layout_t** layout,
                   std::vector<int>* source) {
  // Names come from --order, else from the file's channel mask. When both are missing, they come
  // from the chosen layout's usual WAV order.
  std::vector<std::string> names;
  std::string from;
  if (!job.order.empty()) {
    std::string error;
    const auto parsed = parse_user_order(job.order, &error);
    if (!parsed) {
      std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
      return false;
    }
    if (static_cast<int>(parsed->size()) != channels) {
      std::fprintf(stderr, "tavlin-render: --order \"%s\" names %zu channels, %s has %d; give one name per channel\n",
                   job.order.c_str(), parsed->size(), job.input.c_str(), channels);
      return false;
    }
    names = *parsed, from = "--order";
  } else {
    std::vector<int> map(static_cast<size_t>(channels));
    // The command succeeds only when the file carries a channel map. The channel index in the note
    // is shown counting from 1.
    if (sf_command(in, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(sizeof(int) * map.size())) == SF_TRUE) {
      int unknown = -1;
      if (auto mapped = names_from_channel_map(map, &unknown)) {
        names = *mapped, from = "the file's channel mask";
      } else {
        std::fprintf(stderr, "tavlin-render: note: the channel mask of %s gives channel %d a position this renderer "
                             "does not know; using the usual order for %d channels (--order overrides it)\n",
                     job.input.c_str(), unknown + 1, channels);
      }
    }
  }
  // An explicit --layout always wins. render_file has already rejected unknown layout names.
  const bed_layout_t* chosen = job.layout.empty() ? nullptr : layout_by_name(job.layout);
  if (names.empty()) {
    if (!chosen) chosen = layout_for_channels(channels);
    // Returns true with no layout and no mapping; render_file then spreads the channels on a ring.
    if (!chosen) return true;  // no names, no layout: the ring
    if (static_cast<int>(au::layout_tag_channel_count(chosen->tag)) != channels) {
      std::fprintf(stderr, "tavlin-render: layout %s has %d channels, %s has %d\n", chosen->name,
                   static_cast<int>(au::layout_tag_channel_count(chosen->tag)), job.input.c_str(), channels);
      return false;
    }
    names = parse_order(chosen->file_order), from = "the usual WAV order";
  }
  if (!chosen) {
    const bed_layout_t* same_count = layout_for_channels(channels);
    // For names given by the user or the mask, a layout with the same channel count is preferred
    // when it holds them all; otherwise any layout that holds them is used.
    chosen = same_count && layout_holds(*same_count, names) ? same_count : layout_holding(names);
  }
  std::string order_text;
  for (const auto& n : names) order_text += (order_text.empty() ? "" : " ") + n;
  if (!chosen) {
    std::fprintf(stderr, "tavlin-render: the channels %s (from %s) do not all fit one layout the renderer knows (%s)\n",
                 order_text.c_str(), from.c_str(), known_layout_names().c_str());
    return false;
  }
  std::string error;
  // The mapping has one entry per mixer slot, so a layout with more speakers than the file has
  // channels leaves the extra slots at -1.
  auto mapping = mixer_from_file(*chosen, names, &error, true);
  if (!mapping) {
    std::fprintf(stderr, "tavlin-render: cannot use the channel order %s from %s: %s\n", order_text.c_str(),
                 from.c_str(), error.c_str());
    return false;
  }
  *source = *mapping;
  *layout = chosen;
  const int silent = static_cast<int>(std::count(source->begin(), source->end(), -1));
  if (silent == 0) {
    std::fprintf(stderr, "tavlin-render: %s, channel order from %s\n", chosen->name, from.c_str());
  } else {
    std::fprintf(stderr, "tavlin-render: channels %s (from %s) placed as in %s; its other %d speakers stay silent\n",
                 order_text.c_str(), from.c_str(), chosen->name, silent);
  }
  return true;
}

struct input_t {
  SNDFILE* file;
  SF_INFO info;
  std::vector<int> source;  // per mixer slot, the file channel; -1 silent
};

// Renders the whole input (and the room's tail) into `sink`; the input frames read, -1 on failure.
long long render_pass(const file_job_t& job, const input_t& in, offline_renderer_t& renderer, stereo_sink_t& sink,
                      const std::string& out_name) {
  const int channels = in.info.channels, slots = static_cast<int>(in.source.size());
  const int block = job.settings.block_frames;
  const double rate = in.info.samplerate;
  // The tail length comes from the room profile: 2.5 s at 48000 Hz gives 120000 extra frames.
  const sf_count_t tail_frames = job.tail ? static_cast<sf_count_t>(renderer.tail_s() * rate) : 0;
  // Planar rows for silent slots start at zero and are never written, so those speakers get
  // silence.
  std::vector<float> interleaved(static_cast<size_t>(block) * channels), planar(static_cast<size_t>(block) * slots, 0.0f);
  std::vector<float> left(static_cast<size_t>(block)), right(left.size());
  std::vector<const float*> ptrs(static_cast<size_t>(slots));
  for (int slot = 0; slot < slots; ++slot) ptrs[static_cast<size_t>(slot)] = planar.data() + static_cast<size_t>(slot) * block;
  progress_t progress(static_cast<double>(in.info.frames + tail_frames) / rate);
  sf_count_t done = 0, read = 0, tail_left = tail_frames;
  bool input_ended = false;
  for (;;) {
    sf_count_t got = input_ended ? 0 : sf_readf_float(in.file, interleaved.data(), block);
    if (got > 0) read += got;
    // An end of file or a read error both end the input; render_file checks sf_error afterwards.
    // From then on, blocks of silence are fed until the tail is used up, and the last block may be
    // shorter.
    if (got <= 0) {
      input_ended = true;
      got = std::min<sf_count_t>(block, tail_left);
      tail_left -= got;
      std::fill(interleaved.begin(), interleaved.end(), 0.0f);
      if (got <= 0) break;
    }
    const int frames = static_cast<int>(got);
    for (int slot = 0; slot < slots; ++slot) {
      const int c = in.source[static_cast<size_t>(slot)];
      if (c < 0) continue;  // a speaker the file has no channel for stays silent
      float* dest = planar.data() + static_cast<size_t>(slot) * block;
      // Picks the source channel out of each interleaved frame.
      for (int n = 0; n < frames; ++n) dest[n] = interleaved[static_cast<size_t>(n) * channels + c];
    }
    if (!renderer.render(ptrs.data(), frames, left.data(), right.data())) {
      std::fprintf(stderr, "\ntavlin-render: the spatial mixer failed to render\n");
      return -1;
    }
    if (!sink.write(left.data(), right.data(), frames)) {
      std::fprintf(stderr, "\ntavlin-render: cannot write %s: %s\n", out_name.c_str(), sink.error_text().c_str());
      return -1;
    }
    done += frames;
    progress.update(static_cast<double>(done) / rate);
  }
  progress.finish();
  // Only input frames are counted, not tail frames, so the truncation check compares like with
  // like.
  return read;
}

// Second pass of --normalize: the scratch rendering, scaled, into the output.
bool copy_scaled(SNDFILE* scratch, stereo_sink_t& sink, int block, const std::string& out_name) {
  std::vector<float> interleaved(2 * static_cast<size_t>(block)), left(static_cast<size_t>(block)), right(left.size());
  for (sf_count_t got; (got = sf_readf_float(scratch, interleaved.data(), block)) > 0;) {
    // Splits the scratch file's stereo frames into the two channel buffers the sink takes; the
    // gain is applied by the sink.
    for (sf_count_t n = 0; n < got; ++n) left[static_cast<size_t>(n)] = interleaved[2 * n], right[static_cast<size_t>(n)] = interleaved[2 * n + 1];
    if (!sink.write(left.data(), right.data(), static_cast<int>(got))) {
      std::fprintf(stderr, "tavlin-render: cannot write %s: %s\n", out_name.c_str(), sink.error_text().c_str());
      return false;
    }
  }
  return true;
}

void warn_if_truncated(const file_job_t& job, const SF_INFO& info, long long read) {
  const auto promised = wav_header_frames(job.input);
  // The larger of the header's promise and libsndfile's count is used. A header of 480000 frames
  // with 240000 read at 48000 Hz reports 10.00 s promised against 5.00 s read.
  const long long expected = promised ? std::max<long long>(*promised, info.frames) : info.frames;
  if (read >= expected) return;
  const double rate = info.samplerate;
  std::fprintf(stderr, "tavlin-render: warning: %s is truncated: its header promises %.2f s (%lld frames), "
                       "%.2f s (%lld frames) were read; the rendering covers what was read\n",
               job.input.c_str(), static_cast<double>(expected) / rate, expected, static_cast<double>(read) / rate, read);
}

// Over full scale: for integer formats what was clipped and the --gain (or target) that avoids it;
// for float formats a note for whoever converts the file later.
void report_overs(const file_job_t& job, const stereo_sink_t& sink, bool keeps_overs, FILE* out) {
  const double peak = sink.peak_dbfs();
  // Written as !(peak > 0) so that a NaN peak is skipped as well.
  if (!(peak > 0.0)) return;
  // Rounds the excess up to a tenth of a dB: a 0.43 dBFS peak gives 0.5, so a gain of 0 suggests
  // --gain -0.5 and a target of -14 suggests --normalize -14.5.
  const double lower_db = std::ceil(peak * 10.0) / 10.0;
  char remedy[128];
  if (job.normalize_lufs) {
    std::snprintf(remedy, sizeof remedy, "--normalize %.1f", *job.normalize_lufs - lower_db);
  } else {
    std::snprintf(remedy, sizeof remedy, "--gain %.1f", job.settings.gain_db - lower_db);
  }
  // The float-format note goes with the summary; the clipping warning always goes to standard
  // error.
  if (keeps_overs) {
    std::fprintf(out, "  note: peaks above 0 dBFS (%+.2f dBFS), kept in the float file; %s keeps them below full "
                      "scale if you convert to fixed point\n", peak, remedy);
  } else {
    std::fprintf(stderr, "tavlin-render: warning: the rendering peaks at %+.2f dBFS; %s holds nothing above full "
                         "scale, so %lld samples were clipped. %s avoids that (or write .wav, .aiff or .caf, "
                         "which keep values above full scale)\n",
                 peak, job.output.c_str(), sink.clipped(), remedy);
  }
}

}  // namespace

int render_file(const file_job_t& job) {
  output_plan_t plan;
  std::string error;
  // Runs before the input is opened, so a bad output name is reported without any rendering.
  if (!plan_output(job.output, job.input, &plan, &error)) {  // before any work
    std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
    return 2;
  }
  input_t in{nullptr, {}, {}};
  sndfile_ptr in_file(sf_open(job.input.c_str(), SFM_READ, &in.info));
  in.file = in_file.get();
  if (!in.file) {
    std::fprintf(stderr, "tavlin-render: cannot read %s: %s\n", job.input.c_str(), sf_strerror(nullptr));
    return 1;
  }
  const SF_INFO& info = in.info;
  const int channels = info.channels;
  // Input is refused outside 2 to 32 channels or 8000 to 384000 Hz.
  if (channels < 2 || channels > 32) {
    std::fprintf(stderr, "tavlin-render: %s has %d channel(s); the renderer takes 2 to 32\n", job.input.c_str(), channels);
    return 1;
  }
  if (info.samplerate < 8000 || info.samplerate > 384000) {
    std::fprintf(stderr, "tavlin-render: %s has a sample rate of %d Hz; supported are 8000 to 384000\n",
                 job.input.c_str(), info.samplerate);
    return 1;
  }
  // Unknown layout names are rejected up front with the list of known names.
  if (!job.layout.empty() && !layout_by_name(job.layout)) {
    std::fprintf(stderr, "tavlin-render: unknown layout \"%s\" (known: %s)\n", job.layout.c_str(),
                 known_layout_names().c_str());
    return 2;
  }
  const bed_layout_t* layout = nullptr;
  if (!resolve_order(job, in.file, channels, &layout, &in.source)) return 2;
  uint32_t tag = au::layout_tag_unknown;  // the mixer spreads the channels on a ring
  int mixer_channels = channels;
  if (layout) {
    tag = layout->tag;
    mixer_channels = static_cast<int>(in.source.size());
  } else {
    // The ring uses file channel c for slot c.
    in.source.resize(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) in.source[static_cast<size_t>(c)] = c;
    std::fprintf(stderr, "tavlin-render: note: no standard layout has %d channels; they are placed evenly on a "
                         "horizontal ring, the first in front, then counter-clockwise\n", channels);
  }

  // The renderer is built before the output is opened, so a SOFA or EQ failure leaves no temporary
  // file behind.
  offline_renderer_t renderer(info.samplerate, mixer_channels, tag, job.settings, &error);
  if (!renderer.ok()) {
    std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
    return 1;
  }

  // Handlers are installed before open creates the temporary, so an interrupt from here on removes
  // it.
  install_cleanup_on_signals();
  // "-" has no name, so it gets float WAV. A replaced file takes its format from the link target's
  // extension, not from the link's name.
  const int format = output_format(plan.direct ? (plan.path == "-" ? "" : plan.path) : plan.target);
  const bool keeps_overs = format_keeps_overs(format);
  output_file_t out;
  if (!out.open(plan, info.samplerate, format, &error)) {
    std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
    return 1;
  }
  // Clipping is applied only when the chosen format cannot hold values above full scale.
  stereo_sink_t direct_sink(out.sound(), info.samplerate, !keeps_overs);
  long long read = 0;
  std::optional<stereo_sink_t> scaled_sink;
  if (job.normalize_lufs) {
    // Two passes: render to a scratch file measuring the loudness, then scale into the output.
    output_file_t scratch;
    // The scratch file belongs to this branch and is closed at its end. scaled_sink writes into
    // out and lives until the summary.
    if (!scratch.open_scratch(info.samplerate, &error)) {
      std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
      return 1;
    }
    // The measuring pass is never clipped, so the scaled copy keeps the true waveform.
    stereo_sink_t measure(scratch.sound(), info.samplerate, false);
    read = render_pass(job, in, renderer, measure, "the temporary file");
    if (read < 0) return 1;
    const double measured = measure.meter().integrated_lufs();
    double gain_db = 0;
    // Silence measures as a non-finite loudness, below the -70 LUFS gate, and is then copied
    // unscaled.
    if (std::isfinite(measured)) {
      gain_db = *job.normalize_lufs - measured;
    } else {
      std::fprintf(stderr, "tavlin-render: warning: the rendering is too quiet to measure (below -70 LUFS); "
                           "written without scaling\n");
    }
    SNDFILE* rendered = scratch.reopen_scratch_for_reading();
    if (!rendered) {
      std::fprintf(stderr, "tavlin-render: cannot read back the temporary file: %s\n", sf_strerror(nullptr));
      return 1;
    }
    scaled_sink.emplace(out.sound(), info.samplerate, !keeps_overs, gain_db);
    if (!copy_scaled(rendered, *scaled_sink, job.settings.block_frames, job.output)) return 1;
  } else {
    read = render_pass(job, in, renderer, direct_sink, job.output);
    if (read < 0) return 1;
  }
  // Catches a read error that ended render_pass early as if the input had ended.
  if (sf_error(in.file) != SF_ERR_NO_ERROR) {
    std::fprintf(stderr, "tavlin-render: error reading %s: %s\n", job.input.c_str(), sf_strerror(in.file));
    return 1;
  }
  warn_if_truncated(job, info, read);
  // With --normalize the direct sink was never written, so the summary and the overs come from the
  // scaled sink.
  const stereo_sink_t& sink = scaled_sink ? *scaled_sink : direct_sink;
  // The summary is printed only after the file is in place, so a failed rename or pipe copy ends
  // without one.
  if (!out.commit(&error)) {
    std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
    return 1;
  }
  FILE* summary = out.is_stdout() ? stderr : stdout;  // never into the sound on standard output
  std::fprintf(summary, "%s: %.2f s, %d Hz, profile %d\n", job.output == "-" ? "standard output" : job.output.c_str(),
               static_cast<double>(sink.frames()) / info.samplerate, info.samplerate, job.settings.profile);
  std::fprintf(summary, "  peak  L %.2f dBFS, R %.2f dBFS\n", sink.meter().peak_dbfs(0), sink.meter().peak_dbfs(1));
  std::fprintf(summary, "  loudness %.1f LUFS (integrated, BS.1770)\n", sink.meter().integrated_lufs());
  report_overs(job, sink, keeps_overs, summary);
  return 0;
}

}  // namespace render_app
