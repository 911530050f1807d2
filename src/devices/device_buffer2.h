// A ring of non-interleaved float channels that carries audio from one device clock to
// another: one source thread pushes blocks of its size, one sink thread pulls blocks of its
// size. The fill level starts at a cushion of silence, is restored when the source overruns
// the ring, and the sink gets zeros when it runs dry.
//
// Single producer, single consumer: the producer alone moves the write position, the consumer
// alone the read position. A block that finds the ring full is dropped and the overrun is
// signalled; the consumer honours it at its next pull by moving the read position to one
// cushion behind the writer. Until then the producer drops its blocks, so it never writes a
// frame the consumer may still be reading. Layouts are built on the calling (control) thread
// and swapped in under the exclusive lock; the audio threads never wait for one (they skip the
// block that meets a swap).
//
// Latency given back: after the sink stalls (or the source bursts), the ring holds more than
// the two sides ever need and would keep that delay for good. The sink watches the lowest fill
// it meets over a window of pulls; when even that stays above the cushion plus the larger
// block, it skips the surplus, crossfading from the old read position to the new one so the
// jump makes no click. The other way round (a late source block, or a source clock slower than
// the sink's), when even the highest fill of a window stays below the cushion, the sink steps
// back over frames it has already read, crossfaded the same way: the cushion comes back before
// it runs dry, and two devices on different clocks drift within it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

class device_buffer2_t {
 public:
  struct buffer_param_t {
    int num_channels = 0;
    int buffer_size = 0;  // frames per block on that side
  };

  device_buffer2_t() = default;
  /// Control thread.
  device_buffer2_t(const buffer_param_t& source, const buffer_param_t& sink);
  device_buffer2_t(const device_buffer2_t&) = delete;
  device_buffer2_t& operator=(const device_buffer2_t&) = delete;

  /// Control or notification thread: a new source side; lays out again (dropping audio) if the sink is known.
  void update_source(const buffer_param_t& source);
  /// Control or notification thread: a new sink side; lays out again (dropping audio) if the source is known.
  void update_sink(const buffer_param_t& sink);
  /// Control thread: a ring length in frames for the next layout (0 computes it). It is rounded
  /// up to a power of two, and to what the two sides need (cushion plus the larger block).
  void override_buffer_size(uint32_t frames);

  /// Source thread (audio): never allocates.
  void push(const float* const* channels, int frames, int num_channels);
  /// Sink thread (audio): fills destination channels 0..num_channels-1 with `frames` samples each
  /// and returns how many came from the ring. Never allocates.
  int pull(float* const* channels, int frames, int num_channels, int first_source_channel, int first_dest_channel);
  /// Sink thread: the ring holds at least the cushion.
  bool can_start_pulling() const;

  // Read-outs for tests and diagnostics.
  uint32_t capacity() const { return m_capacity; }
  uint32_t start_level() const { return m_start_level; }
  int fill_level() const;
  bool valid() const { return m_valid; }
  /// Sink thread: overruns the sink has honoured since the last layout (each one a jump of the
  /// read position, made at the start of the pull that raised the count).
  uint32_t overruns() const { return m_overruns_honoured.load(std::memory_order_relaxed); }
  /// Sink thread: frames skipped since the last layout to give surplus latency back.
  uint32_t frames_given_back() const { return m_given_back.load(std::memory_order_relaxed); }
  /// Sink thread: frames read again since the last layout to restore the cushion.
  uint32_t frames_taken_back() const { return m_taken_back.load(std::memory_order_relaxed); }
  /// The lowest fill over this many pulled frames decides whether latency is given back.
  static constexpr uint32_t c_give_back_window_frames = 8192;
  /// Frames over which a give-back crossfades.
  static constexpr int c_give_back_fade_frames = 64;

 private:
  struct layout_t;
  /// Control thread, with m_control_lock held: builds the new ring outside m_lock and swaps it in.
  void update_sns();
  void honour_overrun(uint32_t request, uint32_t write);
  int32_t latency_correction(int available, int frames);
  void copy_out_crossfaded(int ring_channel, float* dst, uint32_t old_read, uint32_t new_read, int frames) const;
  void copy_in(int ring_channel, const float* src, uint32_t start, int frames);
  void zero_in(int ring_channel, uint32_t start, int frames);
  void copy_out(int ring_channel, float* dst, uint32_t start, int frames) const;

  std::atomic<uint32_t> m_write_pos{0};  // moved by the producer only
  std::atomic<uint32_t> m_read_pos{0};   // moved by the consumer only
  // An overrun is pending while the producer's request differs from what the consumer honoured.
  std::atomic<uint32_t> m_overrun_request{0};  // written by the producer
  std::atomic<uint32_t> m_overrun_seen{0};     // written by the consumer
  std::atomic<uint32_t> m_overruns_honoured{0};
  std::atomic<uint32_t> m_given_back{0};
  std::atomic<uint32_t> m_taken_back{0};
  // Sink thread only (reset with each layout under the exclusive lock).
  int m_window_min_fill = INT32_MAX;
  int m_window_max_fill = 0;
  uint32_t m_window_pulled = 0;
  mutable std::shared_mutex m_lock;
  std::mutex m_control_lock;  // serialises layout changes; guards the control copies below
  buffer_param_t m_control_source;
  buffer_param_t m_control_sink;
  buffer_param_t m_source_param;
  buffer_param_t m_sink_param;
  std::vector<float> m_storage;
  std::vector<float*> m_channels;
  uint32_t m_capacity = 0;
  uint32_t m_mask = 0;
  uint32_t m_start_level = 0;
  bool m_valid = false;
  uint32_t m_override_size = 0;
};
