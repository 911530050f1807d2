// Poke-to-delivery latency of the driver link: from the moment the driver's IO cycle starts
// posting a block until each reader's engine callback receives it, with two readers connected.
// Readers run on their own receive threads in this process; the path (shared region, local
// socket wake-up, region read) is the one two processes take.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/utils.h"
#include "link/client_handler.h"
#include "link/driver_client.h"
#include "link/shared_data.h"

namespace {

constexpr uint32_t c_cycle_frames = 128;
constexpr float c_rate_hz = 48000.0f;
constexpr int c_cycles = 10000;
constexpr int c_readers = 2;
constexpr uint64_t c_first_time = 4096;

/// When each cycle's post began; written by the writer before the post that readers answer.
std::vector<std::atomic<uint64_t>> s_post_start_ns(c_cycles);

/// Notes, on its receive thread, how long after the post started each cycle's block arrived.
class latency_reader_t : public kv_tavlin_driver_client_t {
 public:
  explicit latency_reader_t(const link_names_t& names) : kv_tavlin_driver_client_t(names), latency_ns_(c_cycles, 0) {}
  int delivered() const { return delivered_.load(); }
  const std::vector<uint64_t>& latencies_ns() const { return latency_ns_; }

 protected:
  void process_data_block(const kv_tavlin_driver_client_data_t& data) override {
    const uint64_t now_ns = shared::host_time_ns();
    const uint64_t cycle = (data.sample_time - c_first_time) / c_cycle_frames;
    if (cycle < latency_ns_.size()) latency_ns_[cycle] = now_ns - s_post_start_ns[cycle].load();
    delivered_.fetch_add(1);
  }

 private:
  std::vector<uint64_t> latency_ns_;
  std::atomic<int> delivered_{0};
};

/// A private rendezvous, so the benchmark never meets a running driver.
struct private_names_t {
  std::string dir;
  link_names_t names;
  private_names_t() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
    names = {dir + "/link.sock", "/tavlin_bench_" + std::to_string(getpid())};
  }
  ~private_names_t() {
    shm_unlink(names.shared_data_name.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Sleeps rather than spins: a spinning real-time thread gets throttled by the kernel.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

double percentile_us(std::vector<uint64_t> samples_ns, double fraction) {
  std::sort(samples_ns.begin(), samples_ns.end());
  const auto index = static_cast<size_t>(fraction * static_cast<double>(samples_ns.size() - 1));
  return static_cast<double>(samples_ns[index]) / 1000.0;
}

void BM_link_poke_to_delivery(benchmark::State& state) {
  private_names_t rendezvous;
  client_handler_t handler(rendezvous.names.socket_path);
  kv_tavlin_host_t host(rendezvous.names.shared_data_name);
  host.set_sample_rate(c_rate_hz);
  host.set_notifier(&handler);
  std::vector<std::unique_ptr<latency_reader_t>> readers;
  for (int r = 0; r < c_readers; ++r) {
    readers.push_back(std::make_unique<latency_reader_t>(rendezvous.names));
    readers.back()->set_output_size(c_cycle_frames);
    readers.back()->activate_driver_client();
  }
  if (!wait_for([&] { return handler.client_count() == c_readers; }, std::chrono::seconds(3))) {
    state.SkipWithError("readers did not connect");
    return;
  }
  std::vector<std::vector<float>> channels(c_ring_channels, std::vector<float>(c_cycle_frames));
  std::vector<float*> pointers;
  for (auto& channel : channels) pointers.push_back(channel.data());
  shared::raise_thread_priority(c_cycle_frames / c_rate_hz);

  int lost = 0;
  for (auto _ : state) {
    for (int cycle = 0; cycle < c_cycles; ++cycle) {
      for (auto& channel : channels) std::fill(channel.begin(), channel.end(), static_cast<float>(cycle));
      s_post_start_ns[static_cast<size_t>(cycle)].store(shared::host_time_ns());
      host.post(c_first_time + static_cast<uint64_t>(cycle) * c_cycle_frames, c_ring_channels, c_cycle_frames,
                pointers.data());
      const bool all = wait_for(
          [&] {
            return std::all_of(readers.begin(), readers.end(), [&](const auto& r) { return r->delivered() > cycle; });
          },
          std::chrono::milliseconds(20));
      if (!all) ++lost;
      // Idle between cycles, as the readers are between IO cycles of a real device.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);

  std::vector<uint64_t> all_ns;
  for (const auto& reader : readers)
    all_ns.insert(all_ns.end(), reader->latencies_ns().begin(), reader->latencies_ns().end());
  state.counters["p50_us"] = percentile_us(all_ns, 0.50);
  state.counters["p99_us"] = percentile_us(all_ns, 0.99);
  state.counters["max_us"] = percentile_us(all_ns, 1.0);
  state.counters["late_cycles"] = lost;
  state.counters["cycles"] = c_cycles;
  state.counters["readers"] = c_readers;
  for (auto& reader : readers) reader->deactivate_driver_client();
}

}  // namespace

BENCHMARK(BM_link_poke_to_delivery)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
