// One driver IO cycle (WillDo, Begin, Do(WriteMix), End) at 256 frames x 16 channels with two
// connected readers draining their sockets, through the conformance host.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/conformance_host.h"
#include "link/ud_socket.h"

namespace {

constexpr uint32_t c_frames = 256;

/// Reads and drops whatever the driver sends until stopped.
class draining_reader_t {
 public:
  explicit draining_reader_t(const std::string& socket_path)
      : connection_(ipc::udcln_connect_at(socket_path)), thread_([this] { run(); }) {}
  ~draining_reader_t() {
    stop_.store(true);
    thread_.join();
  }
  bool connected() const { return connection_ != nullptr; }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  void run() {
    char buffer[4096];
    while (!stop_.load() && connection_) {
      pollfd p{ipc::udcon_fd(connection_), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes_ += static_cast<uint64_t>(n);
    }
  }
  std::shared_ptr<ipc::udcon_t> connection_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

void BM_driver_io_cycle_two_readers(benchmark::State& state) {
  const std::string socket_path = "/tmp/tavlin_driver_bench." + std::to_string(getpid()) + ".sock";
  const std::string region = "/tavlin_driver_bench." + std::to_string(getpid());
  setenv("TAVLIN_LINK_SOCKET", socket_path.c_str(), 1);
  setenv("TAVLIN_LINK_SHARED_DATA", region.c_str(), 1);
  std::string error;
  static std::unique_ptr<driver_host::conformance_host_t> host =
      driver_host::conformance_host_t::load(TAVLIN_DRIVER_LIBRARY, {}, error);
  static const bool initialized = host && host->initialize() == kv_no_error;
  if (!initialized) {
    state.SkipWithError(error.c_str());
    return;
  }
  const kv_driver_interface_t& api = host->api();
  api.StartIO(host->driver(), 3, 0);
  std::vector<std::unique_ptr<draining_reader_t>> readers;
  for (int64_t r = 0; r < state.range(0); ++r) readers.push_back(std::make_unique<draining_reader_t>(socket_path));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both accepted
  std::vector<float> block(c_frames * 16, 0.25f);
  double sample_time = 0;
  uint64_t cycle = 0;
  for (auto _ : state) {
    const kv_status_t status = host->io_cycle(3, 4, c_frames, block.data(), sample_time, ++cycle);
    benchmark::DoNotOptimize(status);
    sample_time += c_frames;
  }
  api.StopIO(host->driver(), 3, 0);
  int connected = 0;
  for (const auto& r : readers) connected += r->connected();
  state.counters["readers"] = connected;
  state.SetItemsProcessed(state.iterations() * c_frames);
}
// 0 readers isolates the copy work from the two socket writes.
BENCHMARK(BM_driver_io_cycle_two_readers)->Arg(0)->Arg(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shm_unlink(("/tavlin_driver_bench." + std::to_string(getpid())).c_str());
  return 0;
}
