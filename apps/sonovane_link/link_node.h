// "Sonovane Link" on PipeWire: the driver library, loaded through the conformance host, behind
// one Audio/Sink node. Each process cycle of the node is one driver IO cycle; the graph's clock
// is the driver's host clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/host/conformance_host.h"

#include <condition_variable>
#include <mutex>

#include <pipewire/pipewire.h>

namespace sonovane {

struct link_options_t {
  std::string driver_library;  // path of libtavlin_driver.so
  std::string storage_file;    // the driver's storage; empty: memory only
  std::string node_name = "sonovane-link";
};

/// The node's channel positions: the mixer's bed order (chn::bed_7_1_4()), then the two auxiliary
/// stereo pairs.
/// The mixer takes the side pair before the rear pair (L R C LFE Ls Rs Rls Rrs ...), so channels
/// 4-5 are SL SR and 6-7 RL RR: a 7.1 player's rear channels land on the rear inputs.
///
/// The auxiliary pairs carry named positions (FLC FRC, BLC BRC) rather than AUX0-AUX3: PipeWire
/// 0.3's channel mixer places channels through a 64-bit position mask, where every AUX position
/// folds into the "unknown" bit. A sink with AUX positions then counts as a layout it cannot
/// place, so every 5.1 or 7.1 player is folded down to FL FR, and AUX channels arrive silent even
/// from a player with the same 16 positions. These four are inside the mask, are not filled by
/// PipeWire's upmix, and no common player layout carries them.
const std::array<const char*, 16>& channel_positions();

class link_node_t {
 public:
  /// Loads and initialises the driver. Throws std::runtime_error with a clear text on failure.
  explicit link_node_t(const link_options_t& options);
  ~link_node_t();
  link_node_t(const link_node_t&) = delete;
  link_node_t& operator=(const link_node_t&) = delete;

  /// Main thread: publishes the node and runs until SIGTERM or SIGINT; then stops IO and
  /// takes the node down. Returns the process exit code.
  int run();

  /// PipeWire data thread: one driver IO cycle for the buffer the graph hands over.
  void process();

 private:
  void connect_stream(uint32_t rate_hz);
  /// Main thread, before the node exists: the graph's default rate from the server.
  uint32_t server_default_rate();
  /// Main thread: asks the driver for the graph's rate and waits (briefly) until it is performed.
  void adopt_graph_rate(uint32_t graph_rate);
  void on_rate_event();    // main thread
  void on_change_event();  // main thread
  /// Main thread: publishes the application's latency as the node's when it changed.
  void on_latency_timer();
  /// Main thread: the node's Latency param with `latency_ns_`.
  void publish_latency();
  double nominal_rate() const;

  link_options_t options_;
  std::unique_ptr<driver_host::conformance_host_t> host_;
  pw_main_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  spa_source* rate_event_ = nullptr;
  spa_source* change_event_ = nullptr;
  spa_source* latency_timer_ = nullptr;
  uint64_t latency_ns_ = 0;          // main thread: what the node reports downstream of its input
  bool latency_published_ = false;   // main thread: whether the current stream carries latency_ns_

  // Data thread state.
  bool io_started_ = false;
  uint64_t sample_time_ = 0;  // frames since the node started: continuous across IO restarts
  uint32_t io_rate_hz_ = 0;
  uint64_t cycle_ = 0;
  std::atomic<uint32_t> graph_rate_hz_{0};
  std::atomic<uint32_t> stream_rate_hz_{0};
  std::atomic<uint32_t> io_failures_{0};
  uint32_t rate_asked_hz_ = 0;  // main thread
  std::atomic<uint32_t> pending_rate_hz_{0};
  std::mutex change_mutex_;
  std::condition_variable change_done_;
  uint32_t changes_performed_ = 0;  // under change_mutex_
};

}  // namespace sonovane
