#include "link/driver_client.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/lgr.h"
#include "foundation/utils.h"

namespace {

// The receive thread's priority is that of a period a quarter of the block's.
constexpr double c_priority_period_share = 0.25;

template <typename T>
T load_relaxed(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

int32_t truncated_rate(float rate_hz) {
  if (!(rate_hz >= 0.0f && rate_hz < 2147483648.0f)) return 0;
  return static_cast<int32_t>(rate_hz);
}

/// The frames one output request reads: [start, start + count), and the frames skipped
/// before start because the writer had already overwritten them.
struct read_span_t {
  uint64_t start = 0;
  uint32_t count = 0;
  uint64_t lost = 0;
};

/// What is new in the region for a reader at `position` (0: nothing read yet) when the latest
/// block is [latest_time, latest_time + latest_frames). A reader that took its request late can
/// already have read a block posted after that request (it reads whatever the header shows);
/// the requests that follow must then not hand that block out a second time.
read_span_t span_to_read(uint64_t position, uint64_t latest_time, uint32_t latest_frames) {
  constexpr uint32_t limit = kv_tavlin_driver_client_t::c_max_block_frames;
  const uint64_t latest_end = latest_time + latest_frames;
  if (position != 0 && latest_time > position) {  // frames were missed: catch up from the position
    // ... or from the oldest frame the rings still hold, when the reader fell further behind.
    const uint64_t oldest = latest_end > c_ring_frames ? latest_end - c_ring_frames : 0;
    const uint64_t lost = oldest > position ? oldest - position : 0;
    const uint64_t start = position + lost;
    return {start, static_cast<uint32_t>(std::min<uint64_t>(latest_end - start, limit)), lost};
  }
  if (position != 0 && position <= latest_end && position >= latest_time)  // read up to position already
    return {position, static_cast<uint32_t>(std::min<uint64_t>(latest_end - position, limit))};
  // The first read, or a position beyond the latest block (the driver restarted its clock).
  return {latest_time, std::min(latest_frames, limit)};
}

/// The latest block as one post left it: retried while the writer is between two header fields.
/// False when the writer stays in the middle of its update (the next request catches up).
bool read_latest_block(const shared_record_t& region, uint64_t& time, uint32_t& frames) {
  constexpr int c_attempts = 64;
  std::atomic_ref<uint64_t> sample_time(const_cast<uint64_t&>(region.sample_time));
  for (int attempt = 0; attempt < c_attempts; ++attempt) {
    time = sample_time.load(std::memory_order_acquire);
    if (time == c_sample_time_updating) continue;
    frames = load_relaxed(region.frames);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sample_time.load(std::memory_order_relaxed) == time) return true;
  }
  return false;
}

}  // namespace

void client_sink_t::on_cmd(const ipc::cmd_hdr_t* cmd, ipc::cmd_endpoint_t*) {
  if (cmd != nullptr && cmd->opcode == ipc::cmd_output_request && output_cb_) output_cb_();
}

void client_sink_t::on_cmd_connection_broken(ipc::cmd_endpoint_t*) {
  if (connection_broken_cb_) connection_broken_cb_();
}

kv_tavlin_driver_client_t::kv_tavlin_driver_client_t(link_names_t names)
    : kv_tavlin_data_t(names.shared_data_name), names_(std::move(names)) {
  for (uint32_t c = 0; c < c_ring_channels; ++c) channel_pointers_[c] = channel_buffers_[c];
}

kv_tavlin_driver_client_t::~kv_tavlin_driver_client_t() { deactivate_driver_client(); }

void kv_tavlin_driver_client_t::activate_driver_client() {
  if (endpoint_) return;
  for (uint32_t c = 0; c < c_ring_channels; ++c) channel_pointers_[c] = channel_buffers_[c];
  sink_ = std::make_unique<client_sink_t>();
  sink_->set_output_cb([this] { output_callback(); });
  sink_->set_connection_broken_cb([this] { connection_broken_callback(); });
  try {
    connection_ = ipc::udcln_connect_at(names_.socket_path);
    if (!connection_) connection_ = ipc::udcln_connect_at(names_.socket_path);
    if (!connection_) return;
    const int fd = ipc::udcon_fd(connection_);
    auto endpoint = std::make_shared<ipc::cmd_endpoint_t>(fd, fd, sink_.get());
    endpoint->run_on_thread("sink_thread");
    endpoint_ = std::move(endpoint);
    // Deactivation cleared the field; the latency holds again now that this reader reads.
    if (reader_latency_frames_ != 0) write_reader_latency(reader_latency_frames_);
  } catch (const std::exception& e) {
    lgr_err(lgr_area_ipc, "kv_tavlin_driver_client_t::activate_driver_client - %s", e.what());
    connection_.reset();
  }
}

void kv_tavlin_driver_client_t::deactivate_driver_client() {
  // A reader that leaves adds nothing after the link any more. Only one that published clears
  // the field, so that a passive reader (a meter, a test probe) never hides the engine's figure.
  if (reader_latency_frames_ != 0) write_reader_latency(0);
  endpoint_.reset();
  connection_.reset();
  sink_.reset();
}

void kv_tavlin_driver_client_t::publish_reader_latency(uint32_t frames) {
  reader_latency_frames_ = frames;
  write_reader_latency(frames);
}

void kv_tavlin_driver_client_t::write_reader_latency(uint32_t frames) {
  if (!ready.load() || !has_whole_record(fd)) return;
  std::atomic_ref<uint32_t>(region->reader_latency_frames).store(frames, std::memory_order_release);
}

void kv_tavlin_driver_client_t::update_thread_priority(uint32_t frames, float rate_hz) {
  block_duration_s_ = rate_hz > 0.0f && std::isfinite(rate_hz) ? static_cast<float>(frames) / rate_hz : 0.0f;
  if (block_duration_s_ == priority_period_s_) return;
  priority_period_s_ = block_duration_s_;
  shared::raise_thread_priority(block_duration_s_ * c_priority_period_share);
}

void kv_tavlin_driver_client_t::output_callback() {
  if (!ready.load(std::memory_order_relaxed)) return;
  if (!has_whole_record(fd)) {
    if (!shrunk_region_logged_.exchange(true)) {
      lgr_err(lgr_area_ipc, "kv_tavlin_driver_client_t::output_callback - region %s was made smaller than its "
              "record, nothing read", names_.shared_data_name.c_str());
    }
    return;
  }
  uint64_t latest_time = 0;
  uint32_t latest_frames = 0;
  if (!read_latest_block(*region, latest_time, latest_frames)) return;
  // The region is shared with other processes: a header that cannot describe our rings is
  // not followed.
  if (latest_frames > c_ring_frames) {
    static lgr_once_t once;
    once.err(lgr_area_ipc, "kv_tavlin_driver_client_t::output_callback - region announces %u frames, block skipped",
             latest_frames);
    return;
  }
  update_thread_priority(latest_frames, load_relaxed(region->sample_rate));

  const read_span_t span = span_to_read(read_position_.load(), latest_time, latest_frames);
  if (span.lost != 0) count_lost_frames(span.lost);
  deliver_blocks(span.start, span.count, latest_time);
  read_position_.store(span.start + span.count);
}

void kv_tavlin_driver_client_t::count_lost_frames(uint64_t frames) {
  lost_frames_.fetch_add(frames, std::memory_order_relaxed);
  if (lag_logged_.exchange(true)) return;
  lgr_err(lgr_area_ipc,
          "kv_tavlin_driver_client_t::output_callback - reader fell %llu frames further behind than the rings hold, "
          "went on from the oldest frame in them (logged once)",
          static_cast<unsigned long long>(frames));
}

void kv_tavlin_driver_client_t::deliver_blocks(uint64_t start, uint32_t count, uint64_t latest_time) {
  uint32_t channels = load_relaxed(region->channels);
  if (channels > c_ring_channels) {
    static lgr_once_t once;
    once.err(lgr_area_ipc, "kv_tavlin_driver_client_t::output_callback - region announces %u channels, reading %u",
             channels, c_ring_channels);
    channels = c_ring_channels;
  }
  kv_tavlin_driver_client_data_t data;
  data.channels = channels;
  data.start_time = load_relaxed(region->start_time);
  data.sample_rate = truncated_rate(load_relaxed(region->sample_rate));
  data.buffers = channel_pointers_;
  const uint32_t block_size = std::clamp<uint32_t>(output_size_.load(), 1, c_max_block_frames);

  for (uint32_t offset = 0; offset < count; offset += data.frames) {
    data.frames = std::min(block_size, count - offset);
    const auto ring_index = static_cast<uint32_t>((start + offset) & c_ring_mask);
    const uint32_t first = std::min(data.frames, c_ring_frames - ring_index);
    for (uint32_t c = 0; c < channels; ++c) {
      std::memcpy(channel_buffers_[c], &region->ring[c][ring_index], first * sizeof(float));
      std::memcpy(channel_buffers_[c] + first, &region->ring[c][0], (data.frames - first) * sizeof(float));
    }
    data.sample_time = latest_time + offset;
    process_data_block(data);
  }
}
