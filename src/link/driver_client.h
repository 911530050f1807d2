// The application's side of the driver link: connects to the driver's socket, receives its
// output requests on the "sink_thread", reads what is new in the shared region and hands it
// to the engine in blocks of the engine's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "link/cmd_endpoint.h"
#include "link/link_names.h"
#include "link/shared_data.h"
#include "link/ud_socket.h"

/// One block handed to the engine; valid only during process_data_block.
struct kv_tavlin_driver_client_data_t {
  uint32_t channels = 0;     // the region's channel count (16)
  uint32_t frames = 0;       // at most the output size and at most 4096
  uint64_t sample_time = 0;  // the driver's latest block start plus this block's offset
  double start_time = 0.0;   // the region's IO start time, host seconds
  int32_t sample_rate = 0;   // the region's rate, truncated
  const float* const* buffers = nullptr;  // channel c: buffers[c][0 .. frames - 1]
};

/// Sink of the client's endpoint: output requests and the broken connection go to callbacks.
class client_sink_t : public ipc::cmd_endpoint_sink_it {
 public:
  /// Set before the endpoint starts.
  void set_output_cb(std::function<void()> callback) { output_cb_ = std::move(callback); }
  void set_connection_broken_cb(std::function<void()> callback) { connection_broken_cb_ = std::move(callback); }

  /// Endpoint thread: output requests reach the output callback; other commands are ignored.
  void on_cmd(const ipc::cmd_hdr_t* cmd, ipc::cmd_endpoint_t* endpoint) override;
  /// Endpoint thread.
  void on_cmd_connection_broken(ipc::cmd_endpoint_t* endpoint) override;

 private:
  std::function<void()> output_cb_;
  std::function<void()> connection_broken_cb_;
};

class kv_tavlin_driver_client_t : public kv_tavlin_data_t {
 public:
  static constexpr uint32_t c_max_block_frames = 4096;
  static constexpr uint32_t c_default_output_size = 512;

  /// Opens the region; does not connect yet. The derived engine calls
  /// activate_driver_client() once it is fully built, because the receive thread calls its
  /// overrides, and deactivate_driver_client() first thing in its destructor.
  explicit kv_tavlin_driver_client_t(link_names_t names = link_names_t::defaults());
  /// Deactivates.
  ~kv_tavlin_driver_client_t() override;

  /// Main thread: connects (one retry at once) and starts the "sink_thread", unless active.
  /// Stays inactive, with the reason logged, when the driver cannot be reached.
  void activate_driver_client();
  /// Main thread, never the sink_thread: stops receiving and disconnects.
  void deactivate_driver_client();
  /// Main thread: true from a successful activation until deactivation (a broken connection
  /// leaves the client formally active until the engine deactivates it).
  bool is_driver_client_active() const { return endpoint_ != nullptr; }
  /// Any thread: block size handed to the engine, in frames (taken as 1 .. 4096).
  void set_output_size(const uint32_t& frames) { output_size_.store(frames); }
  /// Any thread: frames skipped because the reader fell more than the rings behind the writer.
  uint64_t lost_frames() const { return lost_frames_.load(std::memory_order_relaxed); }
  /// Main: the latency the reader adds after the link, in frames at the link's rate; 0 when not playing.
  void publish_reader_latency(uint32_t frames);

  /// sink_thread (audio): the work for one output request; reads the region and calls
  /// process_data_block for every block. Allocates nothing, takes no lock.
  void output_callback();

 protected:
  /// sink_thread: the connection to the driver broke; the receive loop ends after this.
  virtual void connection_broken_callback() {}
  /// sink_thread (audio): one block of new frames.
  virtual void process_data_block(const kv_tavlin_driver_client_data_t& data) = 0;

 private:
  void update_thread_priority(uint32_t frames, float rate_hz);
  void deliver_blocks(uint64_t start, uint32_t count, uint64_t latest_time);
  void count_lost_frames(uint64_t frames);
  void write_reader_latency(uint32_t frames);

  link_names_t names_;
  alignas(64) float channel_buffers_[c_ring_channels][c_max_block_frames] = {};
  float* channel_pointers_[c_ring_channels] = {};
  std::atomic<uint64_t> read_position_{0};  // next frame to read; 0 = none yet
  std::atomic<uint32_t> output_size_{c_default_output_size};
  std::shared_ptr<ipc::udcon_t> connection_;
  std::unique_ptr<client_sink_t> sink_;
  std::shared_ptr<ipc::cmd_endpoint_t> endpoint_;
  std::atomic<uint64_t> lost_frames_{0};
  std::atomic<bool> lag_logged_{false};
  std::atomic<bool> shrunk_region_logged_{false};
  uint32_t reader_latency_frames_ = 0;  // main thread: the latency last published
  float priority_period_s_ = 0.0f;
  float block_duration_s_ = 0.0001f;
};
