// A head-related impulse response set read from a SOFA file (libmysofa) and resampled to the
// render rate pair by pair. Control threads only: loading and lookups allocate and take a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MYSOFA_EASY;

namespace mixer {

class resampler_t;

constexpr const char* c_default_sofa_file = "/usr/share/libmysofa/default.sofa";

struct hrir_pair_t {
  std::vector<float> left;
  std::vector<float> right;
};

class hrtf_source_t {
 public:
  /// Control thread: opens `path` at `sample_rate`. Null on failure, with the reason in `error`.
  static std::shared_ptr<hrtf_source_t> load(const std::string& path, double sample_rate, std::string* error);
  /// Control thread: like load(), but a set loaded before (same path, rate, file size and
  /// modification time) is shared instead of read again; up to 8 sets stay for the process,
  /// because opening and resampling a set takes a noticeable time and render cores prepare
  /// again on every rate or block-size change.
  static std::shared_ptr<hrtf_source_t> load_shared(const std::string& path, double sample_rate,
                                                    std::string* error);
  ~hrtf_source_t();
  hrtf_source_t(const hrtf_source_t&) = delete;
  hrtf_source_t& operator=(const hrtf_source_t&) = delete;

  /// Control thread: the pair for a direction. Between measured directions libmysofa blends the
  /// nearest measurements with inverse-distance weights; each ear's stored delay is applied as
  /// a whole-sample shift (rounded), so the result may be longer than filter_length().
  hrir_pair_t hrir(float azimuth_deg, float elevation_deg) const;
  /// Control thread: like hrir(), at the file's own rate (native_rate()); callers that reshape
  /// the pair first (shorten it, add to it) bring it to the render rate with to_render_rate().
  /// `nearest`: the closest measurement without blending (cheaper; used for reflections).
  hrir_pair_t native_hrir(float azimuth_deg, float elevation_deg, bool nearest = false) const;
  /// Control thread: the index of the measurement native_hrir(…, nearest = true) returns for
  /// a direction, below measurement_count().
  int nearest_measurement(float azimuth_deg, float elevation_deg) const;
  int measurement_count() const;
  /// Control thread: a pair at the file's rate brought to the render rate; with `max_taps`
  /// above 0, only that many leading taps (the same values the whole pair would have).
  hrir_pair_t to_render_rate(hrir_pair_t pair, int max_taps = 0) const;
  double native_rate() const { return native_rate_; }

  int filter_length() const { return filter_length_; }
  /// Upper bound for hrir() lengths: filter length plus the largest stored delay.
  int max_hrir_length() const { return filter_length_ + max_delay_samples_; }
  double sample_rate() const { return sample_rate_; }
  const std::string& path() const { return path_; }

 private:
  hrtf_source_t() = default;

  MYSOFA_EASY* easy_ = nullptr;
  int filter_length_ = 0;       // at the render rate
  int max_delay_samples_ = 0;   // at the render rate
  int native_length_ = 0;       // as stored
  int max_delay_native_ = 0;
  double native_rate_ = 0;
  std::unique_ptr<resampler_t> resampler_;  // null when the file has the render rate
  float radius_m_ = 1;
  double sample_rate_ = 0;
  std::string path_;
  mutable std::mutex mutex_;  // libmysofa's lookup uses scratch space inside the handle
};

/// Length of `frames` samples at `from_rate` resampled to `to_rate`.
int resampled_length(int frames, double from_rate, double to_rate);

/// Resamples impulse responses from one rate to another, keeping their frequency response.
class resampler_t {
 public:
  resampler_t(double from_rate, double to_rate);
  /// At most `max_frames` leading output samples when above 0.
  std::vector<float> run(const std::vector<float>& ir, int max_frames = 0) const;
  /// The same from the interpolated table for every tap: the reference for tests, and the
  /// path for rates whose ratio has no small common period.
  std::vector<float> run_reference(const std::vector<float>& ir, int max_frames = 0) const;

 private:
  static constexpr int c_zero_crossings = 16;
  static constexpr int c_table_resolution = 512;
  static constexpr int c_max_phases = 4096;
  void make_phases();
  double from_rate_, to_rate_, step_, cutoff_, half_width_ = 0;
  std::vector<float> table_;  // windowed sinc over |x| in zero crossings
  // Polyphase form: output m reads input from (m·step_num_) / phases_ + phase_first_[phase].
  long long step_num_ = 0;
  int phases_ = 0;
  int taps_ = 0;
  std::vector<int> phase_first_;
  std::vector<float> phase_taps_;  // phases_ × taps_, the scale folded in
};

/// Text for a libmysofa error code.
std::string sofa_error_text(int err);

}  // namespace mixer
