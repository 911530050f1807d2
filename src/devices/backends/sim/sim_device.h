// One virtual device of the sim backend: its configuration and its IO clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/backends/sim/sim_hal.h"

namespace hal {

struct sim_hal_t::device_t {
  // Guarded by sim_hal_t::mutex_.
  object_id_t id = c_unknown_object;
  sim_device_config_t config;
  bool listed = true;
  bool alive = true;
  sim_rate_policy_e rate_policy = sim_rate_policy_e::accept;
  double settle_rate = 0;
  status_t start_failure = status_ok;

  /// Control thread, with sim_hal_t::mutex_ held: takes the configuration over into the IO layout.
  void relayout();
  /// Control thread.
  status_t add_proc(io_proc_id_t id, io_proc_t proc, void* client_data);
  status_t remove_proc(io_proc_id_t id);
  status_t start_proc(io_proc_id_t id, bool stepping);
  /// Control thread: returns once the procedure is no longer called (joins the IO thread if idle).
  status_t stop_proc(io_proc_id_t id);
  void stop_all();

  bool step(uint32_t cycles);
  uint64_t cycles_run();
  size_t proc_count();
  uint64_t stops();
  std::vector<std::vector<float>> last_output();

 private:
  struct proc_t {
    io_proc_id_t id;
    io_proc_t proc;
    void* client_data;
    bool started;
  };
  struct stream_t {
    std::vector<float> samples;
    uint32_t channels = 0;
  };

  /// The device's IO thread.
  void run(bool stepping);
  /// The device's IO thread, with io_mutex_ held.
  void cycle();
  bool any_started() const;
  void join_if_idle(std::unique_lock<std::mutex>& lock);

  std::mutex io_mutex_;  // held by the IO thread for one cycle, by control threads for short edits
  std::condition_variable io_cv_;
  std::vector<proc_t> procs_;
  std::thread io_thread_;
  bool io_quit_ = false;
  uint64_t step_credit_ = 0;
  uint64_t cycles_done_ = 0;
  uint64_t stops_ = 0;  // started procedures stopped
  uint64_t sample_time_ = 0;
  double io_rate_ = 48000;
  uint32_t io_frames_ = 512;
  std::vector<stream_t> inputs_;
  std::vector<stream_t> outputs_;
  std::vector<stream_t> last_outputs_;
  std::vector<audio_buffer_t> input_buffers_;
  std::vector<audio_buffer_t> output_buffers_;
};

}  // namespace hal
