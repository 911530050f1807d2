/*
 * Runs each simulated device's IO. relayout turns the configuration into owned sample buffers, and
 * start_proc launches one IO thread per device. That thread calls every started procedure once per
 * cycle with synthetic input, paced by the wall clock or, in stepping mode, by credits that step
 * hands out. io_mutex_ is held for a whole cycle, so control calls that take it wait for the cycle
 * to end. The thread is joined as soon as no procedure is started.
 */
#include "devices/backends/sim/sim_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/utils.h"

namespace hal {

namespace {
// Each buffer points into its stream's sample vector, so both must be rebuilt together; e.g.
// channels {2, 1} at 512 frames give 1024 and 512 zeroed floats and buffers of 4096 and 2048
// bytes.
void lay_out_streams(const std::vector<uint32_t>& channels, uint32_t frames, auto& streams, auto& buffers) {
  streams.resize(channels.size());
  buffers.resize(channels.size());
  for (size_t s = 0; s < channels.size(); ++s) {
    streams[s].channels = channels[s];
    streams[s].samples.assign(size_t{channels[s]} * frames, 0.0f);
    buffers[s] = {channels[s], static_cast<uint32_t>(streams[s].samples.size() * sizeof(float)), streams[s].samples.data()};
  }
}
}  // namespace

void sim_hal_t::device_t::relayout() {
  std::lock_guard lock(io_mutex_);
  io_rate_ = config.sample_rate;
  io_frames_ = config.buffer_frames;
  lay_out_streams(config.input_streams, io_frames_, inputs_, input_buffers_);
  lay_out_streams(config.output_streams, io_frames_, outputs_, output_buffers_);
  // cycle copies outputs_ into last_outputs_ stream by stream, which needs both to have the same
  // sizes.
  last_outputs_ = outputs_;
}

status_t sim_hal_t::device_t::add_proc(io_proc_id_t id, io_proc_t proc, void* client_data) {
  std::lock_guard lock(io_mutex_);
  procs_.reserve(procs_.size() + 1);
  procs_.push_back({id, proc, client_data, false});
  return status_ok;
}

status_t sim_hal_t::device_t::remove_proc(io_proc_id_t id) {
  std::unique_lock lock(io_mutex_);
  auto it = std::find_if(procs_.begin(), procs_.end(), [&](const proc_t& p) { return p.id == id; });
  if (it == procs_.end()) return status_illegal_operation;
  procs_.erase(it);
  // Removing the last started procedure also stops and joins the IO thread.
  join_if_idle(lock);
  return status_ok;
}

status_t sim_hal_t::device_t::start_proc(io_proc_id_t id, bool stepping) {
  std::lock_guard lock(io_mutex_);
  auto it = std::find_if(procs_.begin(), procs_.end(), [&](const proc_t& p) { return p.id == id; });
  if (it == procs_.end()) return status_illegal_operation;
  it->started = true;
  // The stepping mode is fixed when the thread starts; a later start while it runs does not change
  // it.
  if (!io_thread_.joinable()) {
    io_quit_ = false;
    io_thread_ = std::thread([this, stepping] { run(stepping); });
  }
  return status_ok;
}

status_t sim_hal_t::device_t::stop_proc(io_proc_id_t id) {
  std::unique_lock lock(io_mutex_);  // waits for a running cycle to end
  auto it = std::find_if(procs_.begin(), procs_.end(), [&](const proc_t& p) { return p.id == id; });
  if (it == procs_.end()) return status_illegal_operation;
  // Adds 1 only for a procedure that was started, so stopping an already stopped one is not
  // counted.
  stops_ += it->started;
  it->started = false;
  join_if_idle(lock);
  return status_ok;
}

void sim_hal_t::device_t::stop_all() {
  std::unique_lock lock(io_mutex_);
  for (proc_t& p : procs_) p.started = false;
  join_if_idle(lock);
}

bool sim_hal_t::device_t::any_started() const {
  return std::any_of(procs_.begin(), procs_.end(), [](const proc_t& p) { return p.started; });
}

void sim_hal_t::device_t::join_if_idle(std::unique_lock<std::mutex>& lock) {
  if (any_started() || !io_thread_.joinable()) return;
  io_quit_ = true;
  io_cv_.notify_all();
  std::thread finished = std::move(io_thread_);
  // The IO thread must retake io_mutex_ to see io_quit_ and return, so joining with the lock held
  // would never end.
  lock.unlock();
  finished.join();
  lock.lock();
}

bool sim_hal_t::device_t::step(uint32_t cycles) {
  std::unique_lock lock(io_mutex_);
  if (!io_thread_.joinable()) return false;
  // Counts credits not yet used: with 5 cycles done, 2 pending and 3 asked, it waits for cycle 10.
  const uint64_t target = cycles_done_ + step_credit_ + cycles;
  step_credit_ += cycles;
  io_cv_.notify_all();
  // False when the thread quits or 10 seconds pass before the target is reached.
  return io_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return cycles_done_ >= target || io_quit_; }) &&
         cycles_done_ >= target;
}

uint64_t sim_hal_t::device_t::cycles_run() {
  std::lock_guard lock(io_mutex_);
  return cycles_done_;
}

uint64_t sim_hal_t::device_t::stops() {
  std::lock_guard lock(io_mutex_);
  return stops_;
}

size_t sim_hal_t::device_t::proc_count() {
  std::lock_guard lock(io_mutex_);
  return procs_.size();
}

std::vector<std::vector<float>> sim_hal_t::device_t::last_output() {
  std::lock_guard lock(io_mutex_);
  std::vector<std::vector<float>> copy;
  for (const stream_t& s : last_outputs_) copy.push_back(s.samples);
  return copy;
}

void sim_hal_t::device_t::run(bool stepping) {
  shared::set_thread_name("sim_hal_io");
  std::unique_lock lock(io_mutex_);
  auto deadline = std::chrono::steady_clock::now();
  while (!io_quit_) {
    if (stepping) {
      io_cv_.wait(lock, [&] { return io_quit_ || step_credit_ > 0; });
      if (io_quit_) break;
      --step_credit_;
    } else {
      // Deadlines add up from the first, so time spent in cycles does not make the clock drift;
      // 512 frames at 48000 Hz space them about 10.67 ms apart. The max keeps a zero rate from
      // dividing by zero.
      deadline += std::chrono::nanoseconds(static_cast<int64_t>(1e9 * io_frames_ / std::max(io_rate_, 1.0)));
      if (io_cv_.wait_until(lock, deadline, [&] { return io_quit_; })) break;
    }
    cycle();
    ++cycles_done_;
    io_cv_.notify_all();
  }
}

float sim_hal_t::input_sample(uint32_t channel, uint64_t sample_time) {
  // Channel 2 at sample time 1234 gives 2.234; the fraction repeats every 1000 samples.
  return static_cast<float>(channel) + static_cast<float>(sample_time % 1000) / 1000.0f;
}

void sim_hal_t::device_t::cycle() {
  uint32_t first_channel = 0;
  for (stream_t& s : inputs_) {
    for (uint32_t i = 0; i < io_frames_; ++i) {
      // Channels are numbered across all input streams: with two streams of 2 channels, the second
      // one's channels are 2 and 3.
      for (uint32_t c = 0; c < s.channels; ++c) s.samples[i * s.channels + c] = input_sample(first_channel + c, sample_time_ + i);
    }
    first_channel += s.channels;
  }
  time_stamp_t now;
  now.sample_time = static_cast<double>(sample_time_);
  now.host_time = shared::host_time_ns();
  now.flags = time_stamp_sample_time_valid | time_stamp_host_time_valid;
  audio_buffer_list_t input{static_cast<uint32_t>(input_buffers_.size()), input_buffers_.data()};
  audio_buffer_list_t output{static_cast<uint32_t>(output_buffers_.size()), output_buffers_.data()};
  for (const proc_t& p : procs_) {
    if (!p.started) continue;
    // Outputs are zeroed before each procedure, so only the last started procedure's output
    // reaches last_outputs_.
    for (stream_t& s : outputs_) std::fill(s.samples.begin(), s.samples.end(), 0.0f);
    p.proc(id, &now, &input, &now, &output, &now, p.client_data);
  }
  for (size_t s = 0; s < outputs_.size(); ++s) {
    std::memcpy(last_outputs_[s].samples.data(), outputs_[s].samples.data(), outputs_[s].samples.size() * sizeof(float));
  }
  // Sample time advances every cycle, even when no procedure is started.
  sample_time_ += io_frames_;
}

}  // namespace hal
