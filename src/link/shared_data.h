// The shared audio region between the driver (writer) and the application (reader): 16
// channel rings of 16384 samples and a header describing the latest block, in one POSIX
// shared memory object that outlives both processes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/link_names.h"

constexpr uint32_t c_ring_channels = 16;
constexpr uint32_t c_ring_frames = 16384;  // a power of two: frame t sits at t & c_ring_mask
constexpr uint64_t c_ring_mask = c_ring_frames - 1;
constexpr size_t c_shared_data_size = 0x200000;
/// sample_time while the writer changes the other header fields: a reader that meets it, or
/// sees sample_time change while it reads them, reads the header again.
constexpr uint64_t c_sample_time_updating = UINT64_MAX;

/// The region's layout; both processes read and write it in place (host byte order).
struct shared_record_t {
  float ring[c_ring_channels][c_ring_frames];
  uint8_t running;  // 1 while the device's IO runs
  uint8_t padding[3];
  uint32_t channels;     // of the latest block
  uint64_t sample_time;  // absolute frame number of the latest block's first frame
  uint32_t frames;       // in the latest block
  float sample_rate;     // Hz, as set when IO started
  double start_time;     // host seconds when IO started
  // Written by the reader, read by the writer. Appended after the original header: a driver
  // that predates it never reads it, and a reader that predates it leaves the zero a new
  // region starts with (and that ftruncate gives a region an older driver created), which
  // means "no latency known".
  uint32_t reader_latency_frames;  // what the reader adds after the link, in frames at sample_rate
};
static_assert(offsetof(shared_record_t, running) == 0x100000);
static_assert(offsetof(shared_record_t, channels) == 0x100004);
static_assert(offsetof(shared_record_t, sample_time) == 0x100008);
static_assert(offsetof(shared_record_t, frames) == 0x100010);
static_assert(offsetof(shared_record_t, sample_rate) == 0x100014);
static_assert(offsetof(shared_record_t, start_time) == 0x100018);
static_assert(offsetof(shared_record_t, reader_latency_frames) == 0x100020);
static_assert(sizeof(shared_record_t) == 0x100028);
static_assert(sizeof(shared_record_t) <= c_shared_data_size);

/// A process's handle on the region. Opens (creating and initialising it when it does not
/// exist yet) at construction; the mapping and its descriptor are kept for the handle's life.
class kv_tavlin_data_t {
 public:
  /// Never throws: a failure goes to the system log and leaves the handle not ready.
  explicit kv_tavlin_data_t(const std::string& shared_data_name = link_names_t::defaults().shared_data_name);
  /// Unmaps and closes. The owner has stopped every thread that reads or writes the region.
  virtual ~kv_tavlin_data_t();
  kv_tavlin_data_t(const kv_tavlin_data_t&) = delete;
  kv_tavlin_data_t& operator=(const kv_tavlin_data_t&) = delete;

  /// Any thread: true once the object is open and mapped.
  bool is_ready() const { return ready.load(); }

 protected:
  std::atomic<bool> ready{false};
  std::atomic<float> sample_rate{44100.0f};  // the writer's rate to publish
  std::atomic<double> start_time{0.0};       // the writer's IO start time to publish
  shared_record_t* region = nullptr;
  int fd = -1;

  /// Any thread: the object behind `region_fd` still holds the whole record. Another process
  /// of this user can shrink it (ftruncate) under the mapping; touching a page beyond the new
  /// end would then kill the process with SIGBUS.
  static bool has_whole_record(int region_fd);

 private:
  void open_region(const std::string& name);
};

/// Whoever tells the readers that a block was posted (the driver's socket server).
class kv_output_notifier_it {
 public:
  virtual ~kv_output_notifier_it() = default;
  /// Audio server IO thread, right after a block was posted.
  virtual void send_output_request() = 0;
};

/// The writer (driver side).
class kv_tavlin_host_t : public kv_tavlin_data_t {
 public:
  using kv_tavlin_data_t::kv_tavlin_data_t;

  /// IO start path.
  void set_sample_rate(float rate_hz) { sample_rate.store(rate_hz); }
  float get_sample_rate() const { return sample_rate.load(); }
  /// IO start path; host seconds.
  void set_start_time(double time_s) { start_time.store(time_s); }
  double get_start_time() const { return start_time.load(); }
  /// Driver set-up: who is told after each post; nullptr tells nobody.
  void set_notifier(kv_output_notifier_it* notifier) { notifier_.store(notifier); }

  /// Audio server IO thread: writes one block into the rings (the source buffers are zeroed
  /// for the next cycle's mix), then publishes it in the header (sample_time marks the update
  /// and is written last), then notifies the readers. No allocation, no lock.
  void post(uint64_t block_sample_time, uint32_t channels, uint32_t frames, float* const* buffers);
  /// IO stop path: marks the region as not running.
  void stop();
  /// Any thread: the latency the reader last published (0: none, or no region).
  uint32_t reader_latency_frames() const;

 private:
  std::atomic<kv_output_notifier_it*> notifier_{nullptr};
};
