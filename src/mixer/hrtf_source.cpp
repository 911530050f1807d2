#include "mixer/hrtf_source.h"

#include <mysofa.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace mixer {

std::string sofa_error_text(int err) {
  switch (err) {
    case MYSOFA_OK: return "no error";
    case MYSOFA_INVALID_FORMAT: return "not a SOFA (HDF5) file or a damaged one";
    case MYSOFA_UNSUPPORTED_FORMAT: return "unsupported SOFA convention or data layout";
    case MYSOFA_NO_MEMORY: return "out of memory";
    case MYSOFA_READ_ERROR: return "read error";
    case MYSOFA_INVALID_ATTRIBUTES: return "invalid attributes";
    case MYSOFA_INVALID_DIMENSIONS: return "invalid dimensions";
    case MYSOFA_INVALID_DIMENSION_LIST: return "invalid dimension list";
    case MYSOFA_INVALID_COORDINATE_TYPE: return "invalid coordinate type";
    case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED: return "only emitters with ECI are supported";
    case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED: return "only delays with IR or MR are supported";
    case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED: return "measurements use different sample rates";
    case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED: return "only receivers with RCI are supported";
    case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED: return "only cartesian receivers are supported";
    case MYSOFA_INVALID_RECEIVER_POSITIONS: return "invalid receiver positions";
    case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED: return "only sources with MC are supported";
    default: return "libmysofa error " + std::to_string(err);
  }
}

std::shared_ptr<hrtf_source_t> hrtf_source_t::load(const std::string& path, double sample_rate, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = "not a regular file";
    return nullptr;
  }
  // Opened at the file's own rate: libmysofa's resampler is slow to start, and
  // make_render_table() brings the measurements to the render rate faster.
  int err = 0;
  double native_rate = 0;
  if (MYSOFA_HRTF* probe = mysofa_load(path.c_str(), &err)) {
    if (probe->DataSamplingRate.elements > 0) native_rate = probe->DataSamplingRate.values[0];
    mysofa_free(probe);
  }
  if (err != MYSOFA_OK) {
    if (error) *error = sofa_error_text(err);
    return nullptr;
  }
  if (!(native_rate >= 8000 && native_rate <= 384000)) {
    if (error) *error = "unsupported sampling rate " + std::to_string(native_rate);
    return nullptr;
  }
  int filter_length = 0;
  MYSOFA_EASY* easy = mysofa_open(path.c_str(), static_cast<float>(native_rate), &filter_length, &err);
  if (easy == nullptr || err != MYSOFA_OK) {
    if (easy) mysofa_close(easy);
    if (error) *error = sofa_error_text(err);
    return nullptr;
  }
  if (filter_length <= 0 || filter_length > 65536 || easy->hrtf->M == 0) {
    mysofa_close(easy);
    if (error) *error = "no usable impulse responses";
    return nullptr;
  }
  // Reject sets whose data are not finite: they would render noise.
  const auto& ir = easy->hrtf->DataIR;
  for (unsigned i = 0; i < ir.elements; ++i) {
    if (!std::isfinite(ir.values[i])) {
      mysofa_close(easy);
      if (error) *error = "impulse responses hold non-finite values";
      return nullptr;
    }
  }
  std::shared_ptr<hrtf_source_t> source(new hrtf_source_t());
  source->easy_ = easy;
  source->sample_rate_ = sample_rate;
  source->path_ = path;
  const float* p = easy->hrtf->SourcePosition.values;  // cartesian after mysofa_open
  source->radius_m_ = std::max(0.01f, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  float max_delay_s = 0;
  for (unsigned i = 0; i < easy->hrtf->DataDelay.elements; ++i) {
    max_delay_s = std::max(max_delay_s, easy->hrtf->DataDelay.values[i]);
  }
  source->max_delay_samples_ = static_cast<int>(std::lround(max_delay_s * sample_rate));
  if (!source->make_render_table(error)) return nullptr;
  return source;
}

// Blending is linear, so blending resampled measurements gives what resampling a blend would,
// and each measurement is resampled once here instead of every pair on every head movement.
bool hrtf_source_t::make_render_table(std::string* error) {
  MYSOFA_HRTF* stored = easy_->hrtf;
  if (stored->R != 2) {
    if (error) *error = "needs two receivers (ears), the file has " + std::to_string(stored->R);
    return false;
  }
  const int native_length = static_cast<int>(stored->N);
  const double native_rate = stored->DataSamplingRate.values[0];
  if (native_rate == sample_rate_) {
    table_ = stored;
    filter_length_ = native_length;
  } else {
    const resampler_t resampler(native_rate, sample_rate_);
    filter_length_ = resampled_length(native_length, native_rate, sample_rate_);
    const size_t irs = static_cast<size_t>(stored->M) * stored->R;
    render_ir_.assign(irs * static_cast<size_t>(filter_length_), 0.0f);
    std::vector<float> ir(static_cast<size_t>(native_length));
    for (size_t i = 0; i < irs; ++i) {
      const float* from = stored->DataIR.values + i * static_cast<size_t>(native_length);
      std::copy(from, from + native_length, ir.begin());
      const std::vector<float> resampled = resampler.run(ir);
      std::copy(resampled.begin(), resampled.end(), render_ir_.begin() + static_cast<long>(i * static_cast<size_t>(filter_length_)));
    }
    // libmysofa's lookups read only the description and the data arrays; the copy shares
    // every array but the data and is never handed to mysofa_free.
    render_hrtf_ = std::make_unique<MYSOFA_HRTF>(*stored);
    render_hrtf_->N = static_cast<unsigned>(filter_length_);
    render_hrtf_->DataIR.values = render_ir_.data();
    render_hrtf_->DataIR.elements = static_cast<unsigned>(render_ir_.size());
    table_ = render_hrtf_.get();
  }
  fir_.assign(static_cast<size_t>(filter_length_) * 2, 0.0f);
  return true;
}

// Opening a SOFA file (resampling, neighbour search) takes a noticeable time, and render
// cores prepare again for every rate or block-size change: loaded sets stay for the process,
// keyed by path, rate and the file's size and modification time (a changed file is re-read).
std::shared_ptr<hrtf_source_t> hrtf_source_t::load_shared(const std::string& path, double sample_rate, std::string* error) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const std::string key = path + "|" + std::to_string(sample_rate) + "|" +
                          (exists ? std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                                        std::to_string(st.st_mtim.tv_nsec)
                                  : std::string("missing"));
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<hrtf_source_t>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto loaded = load(path, sample_rate, error);
  if (loaded) {
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache[key] = loaded;
  }
  return loaded;
}

int resampled_length(int frames, double from_rate, double to_rate) {
  return static_cast<int>(std::ceil(frames * to_rate / from_rate));
}

// Windowed-sinc interpolation (Blackman window, 16 zero crossings each side, cut-off at the
// lower Nyquist frequency), read from a table with 512 points per zero crossing. Scaled by
// from/to so that the frequency response keeps its level.
resampler_t::resampler_t(double from_rate, double to_rate)
    : from_rate_(from_rate), to_rate_(to_rate), step_(from_rate / to_rate), cutoff_(std::min(1.0, to_rate / from_rate)) {
  constexpr double c_pi = 3.14159265358979323846;
  half_width_ = c_zero_crossings / cutoff_;
  table_.resize(static_cast<size_t>(c_zero_crossings * c_table_resolution) + 2);
  for (size_t i = 0; i < table_.size(); ++i) {
    const double x = static_cast<double>(i) / c_table_resolution;  // in zero crossings
    const double u = std::min(1.0, x / c_zero_crossings);
    const double window = 0.42 + 0.5 * std::cos(c_pi * u) + 0.08 * std::cos(2 * c_pi * u);
    const double sinc = x < 1e-12 ? 1.0 : std::sin(c_pi * x) / (c_pi * x);
    table_[i] = static_cast<float>(sinc * window);
  }
  make_phases();
}

// Integer rates with a ratio P/Q in lowest terms repeat the same Q fractional positions, so
// each position's taps (the table lookups and interpolations of run_reference) are computed
// once here and run() is a plain dot product per output sample.
void resampler_t::make_phases() {
  const auto from = static_cast<long long>(from_rate_), to = static_cast<long long>(to_rate_);
  if (from <= 0 || to <= 0 || static_cast<double>(from) != from_rate_ || static_cast<double>(to) != to_rate_) return;
  const long long g = std::gcd(from, to);
  if (to / g > c_max_phases) return;
  step_num_ = from / g;
  phases_ = static_cast<int>(to / g);
  const double scale = cutoff_ * step_;
  // Whole vectors of 8: the taps past the window stay zero.
  taps_ = (static_cast<int>(std::floor(2 * half_width_)) + 2 + 7) / 8 * 8;
  phase_first_.assign(static_cast<size_t>(phases_), 0);
  phase_taps_.assign(static_cast<size_t>(phases_) * static_cast<size_t>(taps_), 0.0f);
  for (int p = 0; p < phases_; ++p) {
    const double frac = static_cast<double>(p) / phases_;
    const int first = static_cast<int>(std::ceil(frac - half_width_));
    phase_first_[static_cast<size_t>(p)] = first;
    for (int j = 0; j < taps_; ++j) {
      const double pos = std::fabs(frac - (first + j)) * cutoff_ * c_table_resolution;
      const size_t i = static_cast<size_t>(pos);
      if (pos > half_width_ * cutoff_ * c_table_resolution + 1e-9 || i + 1 >= table_.size()) continue;
      const double f = pos - static_cast<double>(i);
      phase_taps_[static_cast<size_t>(p) * static_cast<size_t>(taps_) + static_cast<size_t>(j)] =
          static_cast<float>((table_[i] + f * (table_[i + 1] - table_[i])) * scale);
    }
  }
}

namespace {
using v8sf = float __attribute__((vector_size(32)));

// The polyphase loop of resampler_t::run over an input padded with `taps` zeros on either
// side; `taps` is a multiple of 8. The x86-64-v3 clone (AVX2 + FMA) runs on any such CPU.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void polyphase_outputs(
    const float* padded, const int* nonzero_before, const float* phase_taps, const int* phase_first,
    long long step_num, int phases, int taps, int frames, float* out) {
  const auto pad = static_cast<size_t>(taps);
  for (int m = 0; m < frames; ++m) {
    const long long position = static_cast<long long>(m) * step_num;
    const auto phase = static_cast<size_t>(position % phases);
    const auto first = static_cast<size_t>(position / phases + phase_first[phase] + taps);
    if (nonzero_before[first + pad] == nonzero_before[first]) continue;
    const float* h = phase_taps + phase * pad;
    const float* x = padded + first;
    v8sf acc = {};
    for (size_t j = 0; j < pad; j += 8) {
      v8sf a, b;
      __builtin_memcpy(&a, x + j, sizeof a);
      __builtin_memcpy(&b, h + j, sizeof b);
      acc += a * b;
    }
    out[m] = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  }
}
}  // namespace

std::vector<float> resampler_t::run(const std::vector<float>& ir, int max_frames) const {
  if (phases_ == 0) return run_reference(ir, max_frames);
  int frames = resampled_length(static_cast<int>(ir.size()), from_rate_, to_rate_);
  if (max_frames > 0) frames = std::min(frames, max_frames);
  std::vector<float> out(static_cast<size_t>(frames));
  // The input sits between taps_ zeros on either side, so that every output is a dot product
  // over all taps_ (a multiple of 8) with no bounds to check.
  const size_t pad = static_cast<size_t>(taps_);
  std::vector<float> padded(pad + ir.size() + pad, 0.0f);
  std::copy(ir.begin(), ir.end(), padded.begin() + static_cast<long>(pad));
  // Impulse responses with reflections are mostly silence between them: outputs whose window
  // holds no nonzero input stay zero without a dot product. nonzero_before[i] counts them in
  // padded[0, i).
  std::vector<int> nonzero_before(padded.size() + 1, 0);
  for (size_t i = 0; i < padded.size(); ++i) nonzero_before[i + 1] = nonzero_before[i] + (padded[i] != 0.0f ? 1 : 0);
  polyphase_outputs(padded.data(), nonzero_before.data(), phase_taps_.data(), phase_first_.data(), step_num_, phases_,
                    taps_, frames, out.data());
  return out;
}

std::vector<float> resampler_t::run_reference(const std::vector<float>& ir, int max_frames) const {
  int frames = resampled_length(static_cast<int>(ir.size()), from_rate_, to_rate_);
  if (max_frames > 0) frames = std::min(frames, max_frames);
  std::vector<float> out(static_cast<size_t>(frames));
  const double scale = cutoff_ * step_;
  for (int m = 0; m < frames; ++m) {
    const double t = m * step_;
    const long first = std::max(0L, static_cast<long>(std::ceil(t - half_width_)));
    const long last = std::min(static_cast<long>(ir.size()) - 1, static_cast<long>(std::floor(t + half_width_)));
    double sum = 0;
    for (long k = first; k <= last; ++k) {
      const double pos = std::fabs(t - static_cast<double>(k)) * cutoff_ * c_table_resolution;
      const size_t i = static_cast<size_t>(pos);
      if (i + 1 >= table_.size()) continue;
      const double frac = pos - static_cast<double>(i);
      sum += ir[static_cast<size_t>(k)] * (table_[i] + frac * (table_[i + 1] - table_[i]));
    }
    out[static_cast<size_t>(m)] = static_cast<float>(sum * scale);
  }
  return out;
}

hrtf_source_t::~hrtf_source_t() {
  if (easy_) mysofa_close(easy_);
}

namespace {
// The point on a sphere of `radius_m` in a direction (libmysofa's cartesian frame).
void to_cartesian(float azimuth_deg, float elevation_deg, float radius_m, float c[3]) {
  constexpr float c_rad = 3.14159265358979f / 180.0f;
  const float az = azimuth_deg * c_rad;
  const float el = elevation_deg * c_rad;
  c[0] = radius_m * std::cos(el) * std::cos(az);
  c[1] = radius_m * std::cos(el) * std::sin(az);
  c[2] = radius_m * std::sin(el);
}
}  // namespace

int hrtf_source_t::nearest_measurement(float azimuth_deg, float elevation_deg) const {
  float c[3];
  to_cartesian(azimuth_deg, elevation_deg, radius_m_, c);
  std::lock_guard lock(mutex_);
  return std::clamp(mysofa_lookup(easy_->lookup, c), 0, measurement_count() - 1);
}

int hrtf_source_t::measurement_count() const { return static_cast<int>(easy_->hrtf->M); }

void hrtf_source_t::stored_delays(int index, float delays_s[2]) const {
  const MYSOFA_ARRAY& delay = table_->DataDelay;
  const size_t ears = table_->R;
  delays_s[0] = delays_s[1] = 0;
  if (delay.elements >= (static_cast<size_t>(index) + 1) * ears) {
    delays_s[0] = delay.values[static_cast<size_t>(index) * ears];
    delays_s[1] = delay.values[static_cast<size_t>(index) * ears + 1];
  } else if (delay.elements == ears) {
    delays_s[0] = delay.values[0];
    delays_s[1] = delay.values[1];
  }
}

hrir_pair_t hrtf_source_t::finish(const float* fir, const float delays_s[2], int max_taps) const {
  // The data were checked to be finite when the set was loaded, and blending finite values
  // with weights that sum to one stays finite.
  hrir_pair_t pair;
  const auto length = static_cast<size_t>(filter_length_);
  for (int ear = 0; ear < 2; ++ear) {
    std::vector<float>& out = ear == 0 ? pair.left : pair.right;
    const auto shift = static_cast<size_t>(std::clamp(static_cast<int>(std::lround(delays_s[ear] * sample_rate_)), 0, max_delay_samples_));
    size_t size = shift + length;
    if (max_taps > 0) size = std::min(size, static_cast<size_t>(max_taps));
    out.assign(size, 0.0f);
    const float* from = fir + static_cast<size_t>(ear) * length;
    if (size > shift) std::copy(from, from + (size - shift), out.begin() + static_cast<long>(shift));
  }
  return pair;
}

hrir_pair_t hrtf_source_t::hrir(float azimuth_deg, float elevation_deg, int max_taps) const {
  float c[3];
  to_cartesian(azimuth_deg, elevation_deg, radius_m_, c);
  std::lock_guard lock(mutex_);
  const int nearest = std::clamp(mysofa_lookup(easy_->lookup, c), 0, measurement_count() - 1);
  int* neighbours = mysofa_neighborhood(easy_->neighborhood, nearest);
  float delays_s[2] = {0, 0};
  if (neighbours == nullptr) return measurement(nearest, max_taps);
  // Returns the stored data themselves when the direction is a measured one.
  const float* fir = mysofa_interpolate(table_, c, nearest, neighbours, fir_.data(), delays_s);
  return finish(fir, delays_s, max_taps);
}

hrir_pair_t hrtf_source_t::measurement(int index, int max_taps) const {
  index = std::clamp(index, 0, measurement_count() - 1);
  float delays_s[2];
  stored_delays(index, delays_s);
  const float* stored = table_->DataIR.values + static_cast<size_t>(index) * 2 * static_cast<size_t>(filter_length_);
  return finish(stored, delays_s, max_taps);
}

}  // namespace mixer
