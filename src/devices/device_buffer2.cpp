#include "devices/device_buffer2.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "foundation/lgr.h"

device_buffer2_t::device_buffer2_t(const buffer_param_t& source, const buffer_param_t& sink)
    : m_source_param(source), m_sink_param(sink) {
  std::unique_lock lock(m_lock);
  update_sns();
}

void device_buffer2_t::update_source(const buffer_param_t& source) {
  std::unique_lock lock(m_lock);
  m_source_param = source;
  if (m_sink_param.num_channels != 0) update_sns();
}

void device_buffer2_t::update_sink(const buffer_param_t& sink) {
  std::unique_lock lock(m_lock);
  m_sink_param = sink;
  if (m_source_param.num_channels != 0) update_sns();
}

void device_buffer2_t::override_buffer_size(uint32_t frames) {
  std::unique_lock lock(m_lock);
  m_override_size = frames;
}

// With m_lock held exclusively.
void device_buffer2_t::update_sns() {
  if (m_source_param.buffer_size < 1 || m_sink_param.buffer_size < 1) {
    lgr_err(lgr_area_audio,
            "device_buffer2_t::update_sn, invalid buffer size: m_source_param.buffer_size: %d, m_sink_param.buffer_size: %d",
            m_source_param.buffer_size, m_sink_param.buffer_size);
    m_valid = false;
    return;
  }
  m_start_level = static_cast<uint32_t>(std::max(2 * m_source_param.buffer_size, 2 * m_sink_param.buffer_size));
  m_capacity = m_override_size != 0 ? m_override_size : std::bit_ceil(2 * m_start_level);
  m_mask = m_capacity - 1;
  const size_t channels = static_cast<size_t>(std::max(m_source_param.num_channels, 0));
  m_storage.assign(size_t{m_capacity} * channels, 0.0f);
  m_channels.resize(channels);
  for (size_t c = 0; c < channels; ++c) m_channels[c] = m_storage.data() + c * m_capacity;
  m_read_pos = 0;
  m_write_pos = m_start_level;
  m_valid = true;
}

int device_buffer2_t::fill_level() const {
  return static_cast<int32_t>(m_write_pos.load() - m_read_pos.load());
}

bool device_buffer2_t::can_start_pulling() const {
  std::shared_lock lock(m_lock);
  return m_valid && fill_level() >= static_cast<int>(m_start_level);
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

void device_buffer2_t::push(const float* const* channels, int frames, int num_channels) {
  std::shared_lock lock(m_lock);
  if (!m_valid || frames <= 0) return;
  const int ring_channels = static_cast<int>(m_channels.size());
  const int n = std::min(ring_channels, num_channels);
  int skip = 0;
  if (frames > 2 * m_source_param.buffer_size || static_cast<uint32_t>(frames) >= m_mask) {
    // Audio thread: a source that sends oversized blocks does so every block, so say it once.
    static lgr_once_t s_oversize_once;
    s_oversize_once.err(lgr_area_audio,
                        "device_buffer2_t::push: to many samples received - buffer size: %d, num received frames: %d",
                        m_source_param.buffer_size, frames);
    // Keep the newest declared-size block, and never more than the ring holds.
    const int keep = std::min(m_source_param.buffer_size, static_cast<int>(m_capacity));
    skip = frames - keep;
    frames = keep;
  }
  const uint32_t write = m_write_pos.load();
  const uint32_t next = write + static_cast<uint32_t>(frames);
  const int32_t ahead = static_cast<int32_t>(next - m_read_pos.load());
  if (ahead > static_cast<int32_t>(m_capacity) || ahead < 0) m_read_pos = write - m_start_level;
  for (int c = 0; c < n; ++c) copy_in(c, channels[c] + skip, write, frames);
  for (int c = n; c < ring_channels; ++c) zero_in(c, write, frames);
  m_write_pos = next;
}

int device_buffer2_t::pull(float* const* channels, int frames, int num_channels, int first_source_channel,
                           int first_dest_channel) {
  std::shared_lock lock(m_lock);
  if (frames <= 0 || num_channels <= 0) return 0;
  if (!m_valid) {
    for (int c = 0; c < num_channels; ++c) std::fill_n(channels[c], frames, 0.0f);
    return 0;
  }
  const int ring_channels = static_cast<int>(m_channels.size());
  const int available = std::max(0, fill_level());
  const int taken = std::min(available, frames);
  int copy = std::min(ring_channels, first_source_channel + num_channels) - first_source_channel;
  copy = std::max(0, std::min(copy, num_channels - first_dest_channel));
  const uint32_t read = m_read_pos.load();
  for (int i = 0; i < copy; ++i) {
    float* dst = channels[first_dest_channel + i];
    copy_out(first_source_channel + i, dst, read, taken);
    std::fill(dst + taken, dst + frames, 0.0f);
  }
  m_read_pos = read + static_cast<uint32_t>(taken);
  if (copy < num_channels) {
    for (int c = first_dest_channel + copy; c < num_channels; ++c) std::fill_n(channels[c], frames, 0.0f);
    for (int c = 0; c < std::min(first_dest_channel, num_channels); ++c) std::fill_n(channels[c], frames, 0.0f);
  }
  return taken;
}
