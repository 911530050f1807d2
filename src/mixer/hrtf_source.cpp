#include "mixer/hrtf_source.h"
#include "foundation/target_clones.h"

#include "mixer/hrtf_cache.h"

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

bool check_sofa_delays(const float* delays, size_t count, int filter_length, double file_rate, std::string* error) {
  const double limit = std::min(static_cast<double>(filter_length), c_max_sofa_delay_s * file_rate);
  for (size_t i = 0; i < count; ++i) {
    const float d = delays[i];
    std::string why;
    if (!std::isfinite(d)) {
      why = "holds a value that is not a number";
    } else if (d < 0) {
      why = "holds a negative delay (" + std::to_string(d) + " samples)";
    } else if (d > limit) {
      why = "holds a delay of " + std::to_string(d) + " samples, longer than the filter (" +
            std::to_string(filter_length) + " samples) or " + std::to_string(c_max_sofa_delay_s * 1000) + " ms";
    } else {
      continue;
    }
    if (error) *error = "Data.Delay " + why + " (delays are samples at the file's rate, " + std::to_string(file_rate) + " Hz)";
    return false;
  }
  return true;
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
  std::shared_ptr<hrtf_source_t> source(new hrtf_source_t());
  source->sample_rate_ = sample_rate;
  source->path_ = path;
  const std::string key = hrtf_cache_key(path, st, sample_rate);
  if (hrtf_cache_read(key, *source) && source->finish_table(nullptr)) return source;
  source.reset(new hrtf_source_t());
  source->sample_rate_ = sample_rate;
  source->path_ = path;
  if (!source->read_sofa(error) || !source->finish_table(error)) return nullptr;
  hrtf_cache_write(key, *source);
  return source;
}

namespace {
struct sofa_deleter_t {
  void operator()(MYSOFA_HRTF* h) const { mysofa_free(h); }
};
struct lookup_deleter_t {
  void operator()(MYSOFA_LOOKUP* l) const { mysofa_lookup_free(l); }
};
struct neighbourhood_deleter_t {
  void operator()(MYSOFA_NEIGHBORHOOD* n) const { mysofa_neighborhood_free(n); }
};
}  // namespace

// The steps of libmysofa's mysofa_open at the file's own rate (check, loudness
// normalisation, cartesian positions, neighbourhood), on one reading of the file; the
// measurements are then brought to the render rate by our resampler, which is faster than
// libmysofa's.
bool hrtf_source_t::read_sofa(std::string* error) {
  int err = 0;
  std::unique_ptr<MYSOFA_HRTF, sofa_deleter_t> stored(mysofa_load(path_.c_str(), &err));
  if (!stored || err != MYSOFA_OK) {
    if (error) *error = sofa_error_text(err != MYSOFA_OK ? err : MYSOFA_INVALID_FORMAT);
    return false;
  }
  file_rate_ = stored->DataSamplingRate.elements > 0 ? stored->DataSamplingRate.values[0] : 0;
  if (!(file_rate_ >= 8000 && file_rate_ <= 384000)) {
    if (error) *error = "unsupported sampling rate " + std::to_string(file_rate_);
    return false;
  }
  if ((err = mysofa_check(stored.get())) != MYSOFA_OK) {
    if (error) *error = sofa_error_text(err);
    return false;
  }
  const int native_length = static_cast<int>(stored->N);
  if (native_length <= 0 || native_length > 65536 || stored->M == 0) {
    if (error) *error = "no usable impulse responses";
    return false;
  }
  if (stored->R != 2) {
    if (error) *error = "needs two receivers (ears), the file has " + std::to_string(stored->R);
    return false;
  }
  // Reject sets whose data are not finite: they would render noise.
  const auto& ir = stored->DataIR;
  for (unsigned i = 0; i < ir.elements; ++i) {
    if (!std::isfinite(ir.values[i])) {
      if (error) *error = "impulse responses hold non-finite values";
      return false;
    }
  }
  if (!check_sofa_delays(stored->DataDelay.values, stored->DataDelay.elements, native_length, file_rate_, error)) {
    return false;
  }
  mysofa_loudness(stored.get());
  mysofa_tocartesian(stored.get());
  {
    std::unique_ptr<MYSOFA_LOOKUP, lookup_deleter_t> lookup(mysofa_lookup_init(stored.get()));
    if (!lookup) {
      if (error) *error = "cannot index the measurement positions";
      return false;
    }
    std::unique_ptr<MYSOFA_NEIGHBORHOOD, neighbourhood_deleter_t> near(
        mysofa_neighborhood_init(stored.get(), lookup.get()));
    if (!near) {
      if (error) *error = "cannot find the measurements' neighbours";
      return false;
    }
    neighbours_.assign(near->index, near->index + static_cast<size_t>(near->elements) * 6);
  }
  positions_.assign(stored->SourcePosition.values, stored->SourcePosition.values + stored->SourcePosition.elements);
  // One delay per ear for every measurement: libmysofa's blending reads a delay for each
  // neighbour it blends, past the end of a file's single pair.
  const MYSOFA_ARRAY& delay = stored->DataDelay;
  if (delay.elements == stored->R) {
    delays_.clear();
    for (unsigned i = 0; i < stored->M; ++i) delays_.insert(delays_.end(), delay.values, delay.values + 2);
  } else {
    delays_.assign(delay.values, delay.values + delay.elements);
  }
  table_.M = stored->M;
  table_.R = stored->R;
  table_.C = stored->C;
  table_.I = stored->I;
  table_.E = stored->E;
  // Blending is linear, so blending resampled measurements gives what resampling a blend
  // would, and each measurement is resampled once here instead of every pair on every head
  // movement.
  const size_t irs = static_cast<size_t>(stored->M) * stored->R;
  if (file_rate_ == sample_rate_) {
    filter_length_ = native_length;
    ir_.assign(ir.values, ir.values + irs * static_cast<size_t>(native_length));
  } else {
    const resampler_t resampler(file_rate_, sample_rate_);
    filter_length_ = resampled_length(native_length, file_rate_, sample_rate_);
    ir_.assign(irs * static_cast<size_t>(filter_length_), 0.0f);
    std::vector<float> one(static_cast<size_t>(native_length));
    for (size_t i = 0; i < irs; ++i) {
      const float* from = ir.values + i * static_cast<size_t>(native_length);
      std::copy(from, from + native_length, one.begin());
      const std::vector<float> resampled = resampler.run(one);
      std::copy(resampled.begin(), resampled.end(), ir_.begin() + static_cast<long>(i * static_cast<size_t>(filter_length_)));
    }
  }
  return true;
}

bool hrtf_source_t::finish_table(std::string* error) {
  // libmysofa's lookup reads the positions' type from their attributes.
  static char c_type[] = "Type", c_cartesian[] = "cartesian";
  static MYSOFA_ATTRIBUTE c_cartesian_type{nullptr, c_type, c_cartesian};
  table_.SourcePosition.attributes = &c_cartesian_type;
  table_.N = static_cast<unsigned>(filter_length_);
  table_.SourcePosition.values = positions_.data();
  table_.SourcePosition.elements = static_cast<unsigned>(positions_.size());
  if (!ir_mapping_) ir_view_ = ir_.data();
  const size_t ir_count = table_.M * size_t{2} * static_cast<size_t>(filter_length_);
  table_.DataIR.values = const_cast<float*>(ir_view_);  // libmysofa only reads it
  table_.DataIR.elements = static_cast<unsigned>(ir_count);
  table_.DataDelay.values = delays_.data();
  table_.DataDelay.elements = static_cast<unsigned>(delays_.size());
  file_rate_value_ = static_cast<float>(file_rate_);
  table_.DataSamplingRate.values = &file_rate_value_;
  table_.DataSamplingRate.elements = 1;
  neighbourhood_.elements = static_cast<int>(table_.M);
  neighbourhood_.index = neighbours_.data();
  lookup_ = mysofa_lookup_init(&table_);
  if (lookup_ == nullptr) {
    if (error) *error = "cannot index the measurement positions";
    return false;
  }
  const float* p = positions_.data();
  radius_m_ = std::max(0.01f, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  float max_delay = 0;
  for (float d : delays_) max_delay = std::max(max_delay, d);
  max_delay_samples_ = static_cast<int>(std::lround(max_delay * sample_rate_ / file_rate_));
  fir_.assign(static_cast<size_t>(filter_length_) * 2, 0.0f);
  return true;
}

// Opening a SOFA file (resampling, neighbour search) takes a noticeable time, and render
// cores prepare again for every rate or block-size change: loaded sets stay for the process,
// keyed by path, rate and the file's size and modification time (a changed file is re-read).
namespace {
struct shared_sets_t {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<hrtf_source_t>> sets;
};
shared_sets_t& shared_sets() {
  static shared_sets_t sets;
  return sets;
}
std::string shared_key(const std::string& path, double sample_rate) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  return path + "|" + std::to_string(sample_rate) + "|" +
         (exists ? std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec)
                 : std::string("missing"));
}
}  // namespace

std::shared_ptr<hrtf_source_t> hrtf_source_t::load_shared(const std::string& path, double sample_rate, std::string* error) {
  const std::string key = shared_key(path, sample_rate);
  if (auto found = find_shared(path, sample_rate)) return found;
  // Loaded without the lock: a file that takes long to parse (on a loader's worker) must not
  // hold up lookups of other sets.
  auto loaded = load(path, sample_rate, error);
  if (!loaded) return nullptr;
  auto& shared = shared_sets();
  std::lock_guard lock(shared.mutex);
  auto& slot = shared.sets[key];
  if (!slot) {
    if (shared.sets.size() > 8) shared.sets.erase(shared.sets.begin()->first == key ? std::next(shared.sets.begin()) : shared.sets.begin());
    slot = loaded;
  }
  return slot;
}

std::shared_ptr<hrtf_source_t> check_sofa_file(const std::string& path, double sample_rate, std::string* error,
                                               bool share) {
  std::string why;
  auto set = share ? hrtf_source_t::load_shared(path, sample_rate, &why) : hrtf_source_t::load(path, sample_rate, &why);
  if (!set && error) *error = "cannot use the SOFA file " + path + ": " + why;
  return set;
}

std::shared_ptr<hrtf_source_t> hrtf_source_t::find_shared(const std::string& path, double sample_rate) {
  const std::string key = shared_key(path, sample_rate);
  auto& shared = shared_sets();
  std::lock_guard lock(shared.mutex);
  auto it = shared.sets.find(key);
  return it != shared.sets.end() ? it->second : nullptr;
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
TAVLIN_CLONES_X86_64_V3 void polyphase_outputs(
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
  if (lookup_) mysofa_lookup_free(lookup_);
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
  return std::clamp(mysofa_lookup(lookup_, c), 0, measurement_count() - 1);
}

void hrtf_source_t::stored_delays(int index, float delays_file_samples[2]) const {
  const size_t ears = table_.R;
  delays_file_samples[0] = delays_file_samples[1] = 0;
  if (delays_.size() >= (static_cast<size_t>(index) + 1) * ears) {
    delays_file_samples[0] = delays_[static_cast<size_t>(index) * ears];
    delays_file_samples[1] = delays_[static_cast<size_t>(index) * ears + 1];
  } else if (delays_.size() == ears) {
    delays_file_samples[0] = delays_[0];
    delays_file_samples[1] = delays_[1];
  }
}

hrir_pair_t hrtf_source_t::finish(const float* fir, const float delays_file_samples[2], int max_taps) const {
  // The data were checked to be finite when the set was loaded, and blending finite values
  // with weights that sum to one stays finite; so do the delays, checked to lie between 0
  // and a few milliseconds.
  hrir_pair_t pair;
  const auto length = static_cast<size_t>(filter_length_);
  const double to_render = sample_rate_ / file_rate_;
  for (int ear = 0; ear < 2; ++ear) {
    std::vector<float>& out = ear == 0 ? pair.left : pair.right;
    const long delay = std::lround(static_cast<double>(delays_file_samples[ear]) * to_render);
    const auto shift = static_cast<size_t>(std::clamp(delay, 0L, static_cast<long>(max_delay_samples_)));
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
  const int nearest = std::clamp(mysofa_lookup(lookup_, c), 0, measurement_count() - 1);
  int* neighbours = mysofa_neighborhood(const_cast<MYSOFA_NEIGHBORHOOD*>(&neighbourhood_), nearest);
  float delays[2] = {0, 0};
  if (neighbours == nullptr) return measurement(nearest, max_taps);
  // Returns the stored data themselves when the direction is a measured one.
  const float* fir = mysofa_interpolate(const_cast<MYSOFA_HRTF*>(&table_), c, nearest, neighbours, fir_.data(), delays);
  return finish(fir, delays, max_taps);
}

hrir_pair_t hrtf_source_t::measurement(int index, int max_taps) const {
  index = std::clamp(index, 0, measurement_count() - 1);
  float delays[2];
  stored_delays(index, delays);
  const float* stored = ir_view_ + static_cast<size_t>(index) * 2 * static_cast<size_t>(filter_length_);
  return finish(stored, delays, max_taps);
}

}  // namespace mixer
