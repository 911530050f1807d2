/*
 * Builds a 12-channel 7.1.4 test signal in which each file channel in turn plays a half-second
 * pink-noise burst followed by a 0.2 s gap. The signal is rendered to binaural stereo through
 * offline_renderer_t block by block, and interaural time and level differences are measured on
 * each burst. Channels are held planar in mixer order for rendering, while slot_of maps each file
 * channel, in the usual WAV order, to its mixer slot, so the walk can be written back in WAV
 * order. Both the walk, with its channel mask, and the stereo result are written as float WAV
 * files, and each channel gets one printed table row.
 */
#include "demo.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "channel_order.h"
#include "component/channel_layout.h"
#include "component/channel_names.h"
#include "mixer/speaker_layout.h"

namespace render_app {

namespace {

constexpr int c_rate = 48000;
// Each burst is 24000 frames at 48 kHz.
constexpr double c_burst_s = 0.5;
// The gap is 9600 frames, so one step is 33600 frames and the whole walk is 12 × 33600 = 403200
// frames (8.4 s).
constexpr double c_gap_s = 0.2;
// A 1 ms limit is 48 samples of lag searched each way.
constexpr double c_max_itd_s = 0.001;

// Pink noise burst with 10 ms raised-cosine edges.
std::vector<float> burst(size_t frames, uint32_t seed) {
  // The generator is seeded, so each run gives the same noise; run_demo passes 1000 + f, so each
  // channel gets different noise.
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(frames);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  // 480 frames, which is 10 ms.
  const size_t edge = c_rate / 100;
  for (size_t n = 0; n < frames; ++n) {
    const double w = dist(rng);
    // Each of b0 to b5 is a one-pole filter of the same white sample with its own decay; their
    // sum, plus b6 and a direct term, is scaled by 0.03.
    b0 = 0.99886 * b0 + w * 0.0555179, b1 = 0.99332 * b1 + w * 0.0750759, b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856, b4 = 0.55000 * b4 + w * 0.5329522, b5 = -0.7616 * b5 - w * 0.0168980;
    double v = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.03;
    // b6 is set after v has been computed, so its term in v comes from the previous sample.
    b6 = w * 0.115926;
    const size_t from_end = frames - 1 - n;
    // d is the distance to the nearer end. The window rises from 0 at either end to 1 at 480
    // frames in; at d = 240 it gives 0.5 − 0.5·cos(π/2) = 0.5.
    const size_t d = std::min(n, from_end);
    if (d < edge) v *= 0.5 - 0.5 * std::cos(3.14159265358979 * static_cast<double>(d) / edge);
    x[n] = static_cast<float>(v);
  }
  return x;
}

// Lag (seconds) at which the right ear best matches the left; positive: the left ear leads.
double itd_s(const float* l, const float* r, size_t frames) {
  const int max_lag = static_cast<int>(c_max_itd_s * c_rate);
  std::vector<double> corr(static_cast<size_t>(2 * max_lag + 1));
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double sum = 0;
    // n runs from max_lag to max_lag before the end, so n + lag stays inside the buffer for every
    // lag, and each lag sums over the same range of n, which keeps the sums comparable.
    for (size_t n = static_cast<size_t>(max_lag); n + static_cast<size_t>(max_lag) < frames; ++n) {
      // A positive lag pairs l[n] with a later right sample, so a peak at positive lag means the
      // right ear lags behind.
      sum += static_cast<double>(l[n]) * r[static_cast<size_t>(static_cast<long>(n) + lag)];
    }
    corr[static_cast<size_t>(lag + max_lag)] = sum;
  }
  // Ties keep the earliest, that is the most negative, lag because the comparison is strict.
  size_t best = 0;
  for (size_t i = 1; i < corr.size(); ++i) {
    if (corr[i] > corr[best]) best = i;
  }
  double offset = 0;  // parabolic refinement between samples
  // The refinement needs a neighbour on both sides; a peak at ±48 returns the whole-sample lag.
  if (best > 0 && best + 1 < corr.size()) {
    const double a = corr[best - 1], b = corr[best], c = corr[best + 1];
    const double denom = a - 2 * b + c;
    // This is the vertex of the parabola through the three points. For a = 1, b = 3, c = 2 the
    // offset is 0.5·(1 − 2)/(−3) = +1/6 sample, leaning toward c.
    if (denom != 0) offset = 0.5 * (a - c) / denom;
  }
  // For example, best = 58 means a lag of 10 samples, which is 10/48000 ≈ 208 µs.
  return (static_cast<double>(best) - max_lag + offset) / c_rate;
}

double rms(const float* x, size_t frames) {
  double sum = 0;
  for (size_t n = 0; n < frames; ++n) sum += static_cast<double>(x[n]) * x[n];
  return std::sqrt(sum / static_cast<double>(frames));
}

bool write_file(const std::string& path, int channels, const std::vector<float>& interleaved,
                const std::vector<int>& channel_map) {
  SF_INFO info{};
  info.samplerate = c_rate;
  info.channels = channels;
  // Two or fewer channels use plain WAV; more use WAVEX so the mask can be stored.
  info.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_FLOAT;  // WAVEX carries the mask
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "tavlin-render: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  if (!channel_map.empty()) {
    // The channel map is set after opening and before any frames are written.
    sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(channel_map.data()),
               static_cast<int>(sizeof(int) * channel_map.size()));
  }
  // The interleaved sample count divided by the channel count gives frames.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  // Success requires libsndfile to report every frame written; the file is closed either way.
  const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
  sf_close(f);
  return ok;
}

}  // namespace

int run_demo(const std::string& folder, const render_settings_t& settings) {
  const bed_layout_t& layout = *layout_by_name("7.1.4");
  const int channels = 12;
  const std::vector<std::string> mixer_names = parse_order(layout.mixer_order);
  const std::vector<std::string> file_names = parse_order(layout.file_order);
  // speakers is indexed by mixer slot, the same index used by planar.
  const auto speakers = mixer::speakers_for_layout(layout.tag, channels).speakers;
  const size_t burst_frames = static_cast<size_t>(c_burst_s * c_rate);
  const size_t slot_frames = burst_frames + static_cast<size_t>(c_gap_s * c_rate);
  const size_t total = slot_frames * channels;
  // The mixer slot of each file channel.
  std::vector<size_t> slot_of(channels);
  for (int f = 0; f < channels; ++f) {
    const auto& name = file_names[static_cast<size_t>(f)];
    // Gives the position of file channel f's name in the mixer order, so the burst for file
    // channel f goes to the speaker of that name.
    slot_of[static_cast<size_t>(f)] = static_cast<size_t>(std::find(mixer_names.begin(), mixer_names.end(), name) - mixer_names.begin());
  }

  // The walk goes through the file's channels in order: file channel k sounds in step k.
  std::vector<std::vector<float>> planar(channels, std::vector<float>(total, 0.0f));  // mixer order
  for (int f = 0; f < channels; ++f) {
    const auto b = burst(burst_frames, 1000 + static_cast<uint32_t>(f));
    // Step f starts at slot_frames·f, that is at 33600·f frames.
    std::copy(b.begin(), b.end(), planar[slot_of[static_cast<size_t>(f)]].begin() + static_cast<long>(slot_frames * f));
  }

  std::string error;
  offline_renderer_t renderer(c_rate, channels, layout.tag, settings, &error);
  if (!renderer.ok()) {
    std::fprintf(stderr, "tavlin-render: %s\n", error.c_str());
    return 1;
  }
  std::vector<float> left(total), right(total);
  std::vector<const float*> ptrs(channels);
  // A short last block is rendered too: 403200 frames at 512 per block is 787 full blocks and one
  // of 256.
  const int block = settings.block_frames;
  for (size_t pos = 0; pos < total; pos += static_cast<size_t>(block)) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), total - pos));
    // Each mixer-slot pointer is advanced to pos for this block.
    for (int c = 0; c < channels; ++c) ptrs[static_cast<size_t>(c)] = planar[static_cast<size_t>(c)].data() + pos;
    if (!renderer.render(ptrs.data(), n, left.data() + pos, right.data() + pos)) {
      std::fprintf(stderr, "tavlin-render: the spatial mixer failed to render\n");
      return 1;
    }
  }

  // Keep the walk (in the usual WAV order, with its channel mask) and the result for listening.
  std::error_code ec;
  // A failure here lands in ec and is not reported; write_file reports it when the open fails.
  std::filesystem::create_directories(folder, ec);
  std::vector<float> walk(total * channels), stereo(total * 2);
  for (size_t n = 0; n < total; ++n) {
    // Reading each file channel's mixer slot undoes the reordering, so the walk is interleaved in
    // file order.
    for (int f = 0; f < channels; ++f) walk[n * channels + static_cast<size_t>(f)] = planar[slot_of[static_cast<size_t>(f)]][n];
    stereo[2 * n] = left[n], stereo[2 * n + 1] = right[n];
  }
  // Read back through names_from_channel_map, this 12-entry map gives L R C LFE Rls Rrs Lss Rss
  // Ltf Rtf Ltr Rtr.
  const std::vector<int> wav_map = {SF_CHANNEL_MAP_LEFT,           SF_CHANNEL_MAP_RIGHT,
                                    SF_CHANNEL_MAP_CENTER,         SF_CHANNEL_MAP_LFE,
                                    SF_CHANNEL_MAP_REAR_LEFT,      SF_CHANNEL_MAP_REAR_RIGHT,
                                    SF_CHANNEL_MAP_SIDE_LEFT,      SF_CHANNEL_MAP_SIDE_RIGHT,
                                    SF_CHANNEL_MAP_TOP_FRONT_LEFT, SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
                                    SF_CHANNEL_MAP_TOP_REAR_LEFT,  SF_CHANNEL_MAP_TOP_REAR_RIGHT};
  const std::string walk_path = folder + "/channel-walk-7.1.4.wav";
  const std::string out_path = folder + "/channel-walk-binaural.wav";
  // Because of &&, the stereo file is not written when the walk fails.
  const bool written = write_file(walk_path, channels, walk, wav_map) && write_file(out_path, 2, stereo, {});

  std::printf("7.1.4 channel walk, %d Hz, profile %d, each channel of the file %.1f s of pink noise in turn\n", c_rate,
              settings.profile, c_burst_s);
  std::printf("ITD > 0: the left ear hears it first; ILD > 0: louder at the left ear\n\n");
  std::printf("%-3s %-4s %-16s %8s %8s %9s %9s  %s\n", "ch", "name", "speaker", "az(deg)", "el(deg)", "ITD (us)",
              "ILD (dB)", "heard");
  for (int f = 0; f < channels; ++f) {
    // Only the burst portion of each step is measured, at the same offset as the input burst; the
    // gap that follows is left out.
    const size_t from = slot_frames * static_cast<size_t>(f);
    const float* l = left.data() + from;
    const float* r = right.data() + from;
    const double itd_us = itd_s(l, r, burst_frames) * 1e6;
    // The ratio of left RMS to right RMS, so a positive value means the left ear is louder.
    const double ild_db = 20 * std::log10(rms(l, burst_frames) / rms(r, burst_frames));
    const auto& s = speakers[slot_of[static_cast<size_t>(f)]];
    const std::string& name = file_names[static_cast<size_t>(f)];
    // Within ±60 µs the burst counts as centred.
    const char* side = itd_us > 60 ? "left" : itd_us < -60 ? "right" : "centre";
    std::printf("%-3d %-4s %-16s %+8.0f %+8.0f %+9.0f %+9.1f  %s%s\n", f + 1, name.c_str(), chn::description(name),
                s.azimuth_deg, s.elevation_deg, itd_us, ild_db, s.lfe ? "centre (LFE, not spatialised)" : side,
                !s.lfe && s.elevation_deg > 0 ? ", height layer" : "");
  }
  if (written) std::printf("\nwrote %s\n  and %s\n", walk_path.c_str(), out_path.c_str());
  return written ? 0 : 1;
}

}  // namespace render_app
