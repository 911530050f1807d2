// Test doubles around the shared region: a handle that shows its record, and a reader that
// records the blocks it is handed.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "link/driver_client.h"
#include "link/shared_data.h"

namespace link_test {

/// A known, exactly representable sample for channel c at absolute frame t.
inline float signal_at(uint32_t c, uint64_t t) { return static_cast<float>(c * 100000u + t % 99991u); }

/// Fills 16 channel buffers with the signal for frames [t, t + frames).
class source_block_t {
 public:
  explicit source_block_t(uint32_t frames);
  void fill(uint64_t t);
  float* const* pointers() { return pointers_.data(); }
  bool all_zero() const;

 private:
  uint32_t frames_;
  std::vector<std::vector<float>> channels_;
  std::vector<float*> pointers_;
};

/// A handle that lets tests look at and damage the record.
class region_probe_t : public kv_tavlin_data_t {
 public:
  using kv_tavlin_data_t::kv_tavlin_data_t;
  shared_record_t* record() { return region; }
};

struct received_block_t {
  uint32_t channels;
  uint32_t frames;
  uint64_t sample_time;
  int32_t sample_rate;
  double start_time;
  std::vector<std::vector<float>> samples;  // per channel
};

/// A reader that keeps copies of every block (allocates: not for no-allocation checks).
class recording_client_t : public kv_tavlin_driver_client_t {
 public:
  using kv_tavlin_driver_client_t::kv_tavlin_driver_client_t;
  std::vector<received_block_t> blocks;
  int broken = 0;

 protected:
  void process_data_block(const kv_tavlin_driver_client_data_t& data) override;
  void connection_broken_callback() override { ++broken; }
};

/// An engine stand-in that checks every sample against the signal on the receive thread and
/// counts allocations there from its first block on. Thread-safe to observe.
class checking_client_t : public kv_tavlin_driver_client_t {
 public:
  using kv_tavlin_driver_client_t::kv_tavlin_driver_client_t;
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> mismatches{0};
  std::atomic<uint64_t> first_time{0};
  std::atomic<size_t> allocations{0};
  std::atomic<uint32_t> last_block_frames{0};
  std::atomic<int> broken{0};

 protected:
  void process_data_block(const kv_tavlin_driver_client_data_t& data) override;
  void connection_broken_callback() override { broken.fetch_add(1); }
};

}  // namespace link_test
