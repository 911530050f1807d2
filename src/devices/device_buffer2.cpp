#include "devices/device_buffer2.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "foundation/lgr.h"

device_buffer2_t::device_buffer2_t(const buffer_param_t& source, const buffer_param_t& sink)
    : m_control_source(source), m_control_sink(sink) {
  std::lock_guard control(m_control_lock);
  update_sns();
}

void device_buffer2_t::update_source(const buffer_param_t& source) {
  std::lock_guard control(m_control_lock);
  m_control_source = source;
  if (m_control_sink.num_channels != 0) {
    update_sns();
  } else {
    std::unique_lock lock(m_lock);
    m_source_param = source;
  }
}

void device_buffer2_t::update_sink(const buffer_param_t& sink) {
  std::lock_guard control(m_control_lock);
  m_control_sink = sink;
  if (m_control_source.num_channels != 0) {
    update_sns();
  } else {
    std::unique_lock lock(m_lock);
    m_sink_param = sink;
  }
}

void device_buffer2_t::override_buffer_size(uint32_t frames) {
  std::lock_guard control(m_control_lock);
  m_override_size = frames;
}

namespace {

/// A power of two that holds the cushion plus the larger block, so a block always fits after a
/// reset; an override only ever makes the ring longer than that.
uint32_t ring_capacity(uint32_t start_level, uint32_t largest_block, uint32_t override_frames) {
  const uint32_t needed = start_level + largest_block;
  if (override_frames != 0) return std::bit_ceil(std::max(override_frames, needed));
  return std::bit_ceil(std::max(2 * start_level, needed));
}

}  // namespace

// Control thread, with m_control_lock held. Allocation, zeroing and logging happen outside m_lock;
// under it only pointers and numbers change hands, and the old storage is freed after it.
void device_buffer2_t::update_sns() {
  const buffer_param_t source = m_control_source;
  const buffer_param_t sink = m_control_sink;
  if (source.buffer_size < 1 || sink.buffer_size < 1) {
    lgr_err(lgr_area_audio,
            "device_buffer2_t::update_sn, invalid buffer size: m_source_param.buffer_size: %d, m_sink_param.buffer_size: %d",
            source.buffer_size, sink.buffer_size);
    std::unique_lock lock(m_lock);
    m_source_param = source;
    m_sink_param = sink;
    m_valid = false;
    return;
  }
  const auto start_level = static_cast<uint32_t>(std::max(2 * source.buffer_size, 2 * sink.buffer_size));
  const auto largest_block = static_cast<uint32_t>(std::max(source.buffer_size, sink.buffer_size));
  const uint32_t capacity = ring_capacity(start_level, largest_block, m_override_size);
  const size_t channels = static_cast<size_t>(std::max(source.num_channels, 0));
  std::vector<float> storage(size_t{capacity} * channels, 0.0f);
  std::vector<float*> pointers(channels);
  for (size_t c = 0; c < channels; ++c) pointers[c] = storage.data() + c * capacity;
  {
    std::unique_lock lock(m_lock);  // no push or pull runs while the ring changes
    m_storage.swap(storage);
    m_channels.swap(pointers);
    m_source_param = source;
    m_sink_param = sink;
    m_capacity = capacity;
    m_mask = capacity - 1;
    m_start_level = start_level;
    m_read_pos.store(0, std::memory_order_relaxed);
    m_write_pos.store(start_level, std::memory_order_relaxed);
    m_overrun_request.store(0, std::memory_order_relaxed);
    m_overrun_seen.store(0, std::memory_order_relaxed);
    m_overruns_honoured.store(0, std::memory_order_relaxed);
    m_given_back.store(0, std::memory_order_relaxed);
    m_taken_back.store(0, std::memory_order_relaxed);
    m_window_min_fill = INT32_MAX;
    m_window_max_fill = 0;
    m_window_pulled = 0;
    m_valid = true;
  }
}

int device_buffer2_t::fill_level() const {
  return static_cast<int32_t>(m_write_pos.load() - m_read_pos.load());
}

bool device_buffer2_t::can_start_pulling() const {
  std::shared_lock lock(m_lock, std::try_to_lock);
  return lock.owns_lock() && m_valid && fill_level() >= static_cast<int>(m_start_level);
}

void device_buffer2_t::copy_in(int ring_channel, const float* src, uint32_t start, int frames) {
  float* ring = m_channels[static_cast<size_t>(ring_channel)];
  const uint32_t index = start & m_mask;
  const uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(frames), m_capacity - index);
  std::memcpy(ring + index, src, first * sizeof(float));
  std::memcpy(ring, src + first, (static_cast<uint32_t>(frames) - first) * sizeof(float));
}

void device_buffer2_t::zero_in(int ring_channel, uint32_t start, int frames) {
  float* ring = m_channels[static_cast<size_t>(ring_channel)];
  const uint32_t index = start & m_mask;
  const uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(frames), m_capacity - index);
  std::fill_n(ring + index, first, 0.0f);
  std::fill_n(ring, static_cast<uint32_t>(frames) - first, 0.0f);
}

void device_buffer2_t::copy_out(int ring_channel, float* dst, uint32_t start, int frames) const {
  const float* ring = m_channels[static_cast<size_t>(ring_channel)];
  const uint32_t index = start & m_mask;
  const uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(frames), m_capacity - index);
  std::memcpy(dst, ring + index, first * sizeof(float));
  std::memcpy(dst + first, ring, (static_cast<uint32_t>(frames) - first) * sizeof(float));
}

// Source thread (audio). Writes only frames the consumer has released (never ahead of read +
// capacity); a block that does not fit is dropped and the overrun signalled to the consumer.
void device_buffer2_t::push(const float* const* channels, int frames, int num_channels) {
  std::shared_lock lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock() || !m_valid || frames <= 0) return;  // a layout is being swapped in: it drops audio anyway
  const int ring_channels = static_cast<int>(m_channels.size());
  const int n = std::min(ring_channels, num_channels);
  int skip = 0;
  if (frames > 2 * m_source_param.buffer_size || static_cast<uint32_t>(frames) > m_capacity - m_start_level) {
    // Audio thread: a source that sends oversized blocks does so every block, so say it once.
    static lgr_once_t s_oversize_once;
    s_oversize_once.err(lgr_area_audio,
                        "device_buffer2_t::push: to many samples received - buffer size: %d, num received frames: %d",
                        m_source_param.buffer_size, frames);
    // Keep the newest declared-size block: the layout leaves room for it behind a cushion, where a
    // longer block could never fit.
    const int keep = std::min(m_source_param.buffer_size, static_cast<int>(m_capacity - m_start_level));
    skip = frames - keep;
    frames = keep;
  }
  const uint32_t request = m_overrun_request.load(std::memory_order_relaxed);
  if (request != m_overrun_seen.load(std::memory_order_acquire)) return;  // the sink has not reset yet
  const uint32_t write = m_write_pos.load(std::memory_order_relaxed);
  const uint32_t read = m_read_pos.load(std::memory_order_acquire);
  const uint32_t next = write + static_cast<uint32_t>(frames);
  if (next - read > m_capacity) {
    // The sink has fallen too far behind: it restores the cushion at its next pull.
    m_overrun_request.store(request + 1, std::memory_order_release);
    return;
  }
  for (int c = 0; c < n; ++c) copy_in(c, channels[c] + skip, write, frames);
  for (int c = n; c < ring_channels; ++c) zero_in(c, write, frames);
  m_write_pos.store(next, std::memory_order_release);
}

// Sink thread: the producer stopped at `write` when it signalled the overrun and waits for this
// reset, so the consumer alone owns every frame behind it. Everything unread is dropped and the
// cushion before `write` becomes silence again, as after a layout; the next frame after the
// cushion is the producer's next block.
void device_buffer2_t::honour_overrun(uint32_t request, uint32_t write) {
  const uint32_t read = write - m_start_level;
  for (int c = 0; c < static_cast<int>(m_channels.size()); ++c) zero_in(c, read, static_cast<int>(m_start_level));
  m_read_pos.store(read, std::memory_order_release);
  m_overruns_honoured.fetch_add(1, std::memory_order_relaxed);
  m_overrun_seen.store(request, std::memory_order_release);  // lets the producer go on
}

// Sink thread: how far to move the read position before this pull (positive: skip ahead,
// negative: step back). The two sides never need more than the cushion plus the larger block
// before a pull (the source may have pushed its block of this cycle first); what stays above
// that at every pull of a window is surplus from a stall or a burst, and only delays the sound.
// A window whose highest fill stays a fade's length below the cushion is heading for a dry ring.
int32_t device_buffer2_t::latency_correction(int available, int frames) {
  m_window_min_fill = std::min(m_window_min_fill, available);
  m_window_max_fill = std::max(m_window_max_fill, available);
  m_window_pulled += static_cast<uint32_t>(frames);
  if (m_window_pulled < c_give_back_window_frames) return 0;
  const int cushion = static_cast<int>(m_start_level);
  const int needed = cushion + std::max(m_source_param.buffer_size, m_sink_param.buffer_size);
  const int surplus = m_window_min_fill - needed;
  const int shortfall = cushion - m_window_max_fill;
  // A source that stopped (the ring ran short in the window) gets silence, not its last frames again.
  const bool kept_flowing = m_window_min_fill >= m_sink_param.buffer_size;
  m_window_min_fill = INT32_MAX;
  m_window_max_fill = 0;
  m_window_pulled = 0;
  // The lowest fill was met at some pull of the window, so after the skip this pull still
  // finds at least `needed` frames.
  if (surplus > 0 && available - surplus >= frames) return surplus;
  // Frames behind the read position stay as read until the source writes a ring's length ahead
  // of them; with the fill below the cushion it is far from that.
  const int back = std::min(shortfall, m_sink_param.buffer_size);
  if (kept_flowing && shortfall >= c_give_back_fade_frames && available + back + needed <= static_cast<int>(m_capacity)) return -back;
  return 0;
}

// Sink thread: `frames` from `new_read`, faded in over the first frames against the frames at
// `old_read` fading out.
void device_buffer2_t::copy_out_crossfaded(int ring_channel, float* dst, uint32_t old_read, uint32_t new_read,
                                           int frames) const {
  copy_out(ring_channel, dst, new_read, frames);
  const float* ring = m_channels[static_cast<size_t>(ring_channel)];
  const int fade = std::min(frames, c_give_back_fade_frames);
  for (int i = 0; i < fade; ++i) {
    const float gain_in = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
    const float old_sample = ring[(old_read + static_cast<uint32_t>(i)) & m_mask];
    dst[i] = old_sample * (1.0f - gain_in) + dst[i] * gain_in;
  }
}

// Sink thread (audio).
int device_buffer2_t::pull(float* const* channels, int frames, int num_channels, int first_source_channel,
                           int first_dest_channel) {
  std::shared_lock lock(m_lock, std::try_to_lock);
  if (frames <= 0 || num_channels <= 0) return 0;
  if (!lock.owns_lock() || !m_valid) {
    for (int c = 0; c < num_channels; ++c) std::fill_n(channels[c], frames, 0.0f);
    return 0;
  }
  // The request is read before the write position: a pending overrun is then seen together
  // with the position the producer stopped at.
  const uint32_t request = m_overrun_request.load(std::memory_order_acquire);
  const uint32_t write = m_write_pos.load(std::memory_order_acquire);
  if (request != m_overrun_seen.load(std::memory_order_relaxed)) honour_overrun(request, write);
  const uint32_t old_read = m_read_pos.load(std::memory_order_relaxed);
  const int ring_channels = static_cast<int>(m_channels.size());
  const int32_t correction = latency_correction(std::max(0, static_cast<int32_t>(write - old_read)), frames);
  if (correction > 0) m_given_back.fetch_add(static_cast<uint32_t>(correction), std::memory_order_relaxed);
  if (correction < 0) m_taken_back.fetch_add(static_cast<uint32_t>(-correction), std::memory_order_relaxed);
  const uint32_t read = old_read + static_cast<uint32_t>(correction);
  const int available = std::max(0, static_cast<int32_t>(write - read));
  const int taken = std::min(available, frames);
  int copy = std::min(ring_channels, first_source_channel + num_channels) - first_source_channel;
  copy = std::max(0, std::min(copy, num_channels - first_dest_channel));
  for (int i = 0; i < copy; ++i) {
    float* dst = channels[first_dest_channel + i];
    if (correction != 0) {
      copy_out_crossfaded(first_source_channel + i, dst, old_read, read, taken);
    } else {
      copy_out(first_source_channel + i, dst, read, taken);
    }
    std::fill(dst + taken, dst + frames, 0.0f);
  }
  m_read_pos.store(read + static_cast<uint32_t>(taken), std::memory_order_release);
  if (copy < num_channels) {
    for (int c = first_dest_channel + copy; c < num_channels; ++c) std::fill_n(channels[c], frames, 0.0f);
    for (int c = 0; c < std::min(first_dest_channel, num_channels); ++c) std::fill_n(channels[c], frames, 0.0f);
  }
  return taken;
}
