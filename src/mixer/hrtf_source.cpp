#include "mixer/hrtf_source.h"

#include <mysofa.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
  int filter_length = 0;
  int err = 0;
  MYSOFA_EASY* easy = mysofa_open(path.c_str(), static_cast<float>(sample_rate), &filter_length, &err);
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
  std::shared_ptr<hrtf_source_t> source(new hrtf_source_t());
  source->easy_ = easy;
  source->filter_length_ = filter_length;
  source->sample_rate_ = sample_rate;
  source->path_ = path;
  const float* p = easy->hrtf->SourcePosition.values;  // cartesian after mysofa_open
  source->radius_m_ = std::max(0.01f, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  float max_delay_s = 0;
  for (unsigned i = 0; i < easy->hrtf->DataDelay.elements; ++i) {
    max_delay_s = std::max(max_delay_s, easy->hrtf->DataDelay.values[i]);
  }
  source->max_delay_samples_ = static_cast<int>(std::lround(max_delay_s * sample_rate));
  // Reject sets whose data are not finite: they would render noise.
  const auto& ir = easy->hrtf->DataIR;
  for (unsigned i = 0; i < ir.elements; ++i) {
    if (!std::isfinite(ir.values[i])) {
      if (error) *error = "impulse responses hold non-finite values";
      return nullptr;
    }
  }
  return source;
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

hrtf_source_t::~hrtf_source_t() {
  if (easy_) mysofa_close(easy_);
}

hrir_pair_t hrtf_source_t::hrir(float azimuth_deg, float elevation_deg) const {
  constexpr float c_rad = 3.14159265358979f / 180.0f;
  const float az = azimuth_deg * c_rad;
  const float el = elevation_deg * c_rad;
  const float x = radius_m_ * std::cos(el) * std::cos(az);
  const float y = radius_m_ * std::cos(el) * std::sin(az);
  const float z = radius_m_ * std::sin(el);
  std::vector<float> left(static_cast<size_t>(filter_length_)), right(left.size());
  float delay_left_s = 0, delay_right_s = 0;
  {
    std::lock_guard lock(mutex_);
    mysofa_getfilter_float(easy_, x, y, z, left.data(), right.data(), &delay_left_s, &delay_right_s);
  }
  auto shifted = [this](std::vector<float>& ir, float delay_s) {
    const int shift = std::clamp(static_cast<int>(std::lround(delay_s * sample_rate_)), 0, max_delay_samples_);
    if (shift > 0) ir.insert(ir.begin(), static_cast<size_t>(shift), 0.0f);
    for (float& v : ir) {
      if (!std::isfinite(v)) v = 0;
    }
  };
  shifted(left, delay_left_s);
  shifted(right, delay_right_s);
  return {std::move(left), std::move(right)};
}

}  // namespace mixer
