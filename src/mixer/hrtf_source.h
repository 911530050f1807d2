// A head-related impulse response set read from a SOFA file (libmysofa). Every measurement is
// resampled to the render rate once, when the set loads, so that lookups (one per channel and
// reflection on every head movement) only blend. Control threads only: loading and lookups
// allocate and take a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mysofa.h>

namespace mixer {

constexpr const char* c_default_sofa_file = "/usr/share/libmysofa/default.sofa";
// Stored delays (SOFA's Data.Delay, in samples at the file's rate) above this are refused:
// interaural delays stay below 1 ms and onset delays of measured sets below a few.
constexpr double c_max_sofa_delay_s = 0.005;

struct hrir_pair_t {
  std::vector<float> left;
  std::vector<float> right;
};

class hrtf_source_t {
 public:
  /// Control thread: opens `path` at `sample_rate`. Null on failure, with the reason in `error`.
  /// A set read before at this rate comes from the on-disk cache (see hrtf_cache.h) when the
  /// file's size and modification time are unchanged, which saves reading and resampling it.
  static std::shared_ptr<hrtf_source_t> load(const std::string& path, double sample_rate, std::string* error);
  /// Control thread: like load(), but a set loaded before (same path, rate, file size and
  /// modification time) is shared instead of read again; up to 8 sets stay for the process,
  /// because opening and resampling a set takes a noticeable time and render cores prepare
  /// again on every rate or block-size change.
  static std::shared_ptr<hrtf_source_t> load_shared(const std::string& path, double sample_rate,
                                                    std::string* error);
  /// Control thread: the set load_shared() holds for `path` at `sample_rate`, else null.
  static std::shared_ptr<hrtf_source_t> find_shared(const std::string& path, double sample_rate);
  ~hrtf_source_t();
  hrtf_source_t(const hrtf_source_t&) = delete;
  hrtf_source_t& operator=(const hrtf_source_t&) = delete;

  /// Control thread: the pair for a direction at the render rate. Between measured directions
  /// libmysofa blends the nearest measurements with inverse-distance weights; each ear's stored
  /// delay (samples at the file's rate) is applied at the render rate as a whole-sample shift
  /// (rounded), so the result may be longer than filter_length(). With `max_taps` above 0,
  /// only that many leading taps.
  hrir_pair_t hrir(float azimuth_deg, float elevation_deg, int max_taps = 0) const;
  /// Control thread: the index of the measurement closest to a direction, below
  /// measurement_count().
  int nearest_measurement(float azimuth_deg, float elevation_deg) const;
  int measurement_count() const { return static_cast<int>(table_.M); }
  /// Control thread: measurement `index` as stored (no blending) at the render rate, with its
  /// delays applied like hrir() does. Takes no lock: it reads only data fixed at load.
  hrir_pair_t measurement(int index, int max_taps = 0) const;

  int filter_length() const { return filter_length_; }
  /// Upper bound for hrir() lengths: filter length plus the largest stored delay.
  int max_hrir_length() const { return filter_length_ + max_delay_samples_; }
  double sample_rate() const { return sample_rate_; }
  double file_sample_rate() const { return file_rate_; }
  const std::string& path() const { return path_; }

 private:
  friend struct hrtf_cache_access_t;
  hrtf_source_t() = default;

  /// Reads and checks the SOFA file itself (libmysofa) and brings it to the render rate.
  bool read_sofa(std::string* error);
  /// Points table_ at the arrays and makes the lookup; false when libmysofa cannot.
  bool finish_table(std::string* error);
  /// A looked-up pair `fir` (left then right, filter_length_ each) with its delays applied.
  hrir_pair_t finish(const float* fir, const float delays_file_samples[2], int max_taps) const;
  void stored_delays(int index, float delays_file_samples[2]) const;

  // The set at the render rate, as libmysofa's lookups see it: table_ describes the arrays
  // below (they are never handed to mysofa_free).
  MYSOFA_HRTF table_{};
  std::vector<float> positions_;   // measurement × 3, cartesian
  std::vector<float> ir_;          // measurement × ear × tap, render rate (read from the file)
  // The impulse responses as lookups read them: ir_, or a mapped cache entry kept by
  // ir_mapping_.
  const float* ir_view_ = nullptr;
  std::shared_ptr<const void> ir_mapping_;
  std::vector<float> delays_;      // Data.Delay as stored: 2 or measurement × 2, file samples
  std::vector<int> neighbours_;    // measurement × 6 (libmysofa's neighbourhood)
  float file_rate_value_ = 0;      // table_.DataSamplingRate's one value
  MYSOFA_LOOKUP* lookup_ = nullptr;
  MYSOFA_NEIGHBORHOOD neighbourhood_{};
  mutable std::vector<float> fir_;  // lookup scratch, both ears
  int filter_length_ = 0;       // at the render rate
  int max_delay_samples_ = 0;   // at the render rate
  float radius_m_ = 1;
  double sample_rate_ = 0;
  double file_rate_ = 0;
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

/// Control thread: whether a render can use the SOFA file `path`: it is read, checked and
/// brought to `sample_rate` as rendering does. Null with "cannot use the SOFA file <path>:
/// <reason>" in `error` when it cannot. With `share` the set stays for the process as
/// load_shared() keeps it, for a render about to start; without, it goes with the result.
std::shared_ptr<hrtf_source_t> check_sofa_file(const std::string& path, double sample_rate, std::string* error,
                                               bool share);

/// Text for a libmysofa error code.
std::string sofa_error_text(int err);

/// Checks SOFA's Data.Delay (samples at `file_rate`) against a filter of `filter_length`
/// samples: every value finite, not negative, within the filter and c_max_sofa_delay_s.
/// False with the reason (naming the field) in `error`.
bool check_sofa_delays(const float* delays, size_t count, int filter_length, double file_rate, std::string* error);

}  // namespace mixer
