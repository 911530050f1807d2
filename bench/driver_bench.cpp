// One driver IO cycle (WillDo, Begin, Do(WriteMix), End) at 256 frames x 16 channels with two
// connected readers draining their sockets, through the conformance host.
//
// Two ways to run it: back to back (the readers may still be awake from the last command), and
// paced like a real device (one cycle per millisecond, each reader asleep in epoll_wait as the
// application's receive thread is), timed by the IO thread's own CPU clock. Beside them, the
// kernel's share alone: the same 12-byte sends to readers asleep in epoll_wait, no driver.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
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

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/// Sleeps in epoll_wait on the descriptor and reads what arrives, as the application does.
void drain_with_epoll(int fd, const std::atomic<bool>& stop, std::atomic<uint64_t>& bytes) {
  const int queue = epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = fd;
  epoll_ctl(queue, EPOLL_CTL_ADD, fd, &watch);
  char buffer[4096];
  while (!stop.load()) {
    epoll_event event{};
    if (epoll_wait(queue, &event, 1, 20) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  close(queue);
}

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

std::string bench_socket_path() { return "/tmp/tavlin_driver_bench." + std::to_string(getpid()) + ".sock"; }

/// The driver, loaded once for all benchmarks; null (with the reason) when it cannot be.
driver_host::conformance_host_t* bench_host(std::string& error) {
  setenv("TAVLIN_LINK_SOCKET", bench_socket_path().c_str(), 1);
  setenv("TAVLIN_LINK_SHARED_DATA", ("/tavlin_driver_bench." + std::to_string(getpid())).c_str(), 1);
  static std::string load_error;
  static std::unique_ptr<driver_host::conformance_host_t> host =
      driver_host::conformance_host_t::load(TAVLIN_DRIVER_LIBRARY, {}, load_error);
  static const bool initialized = host && host->initialize() == kv_no_error;
  error = load_error;
  return initialized ? host.get() : nullptr;
}

void BM_driver_io_cycle_two_readers(benchmark::State& state) {
  const std::string socket_path = bench_socket_path();
  std::string error;
  driver_host::conformance_host_t* host = bench_host(error);
  if (host == nullptr) {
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
BENCHMARK(BM_driver_io_cycle_two_readers)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

/// Readers connected to the driver's socket, each asleep in epoll_wait between commands.
class sleeping_readers_t {
 public:
  sleeping_readers_t(const std::string& socket_path, int64_t count) {
    for (int64_t r = 0; r < count; ++r) connections_.push_back(ipc::udcln_connect_at(socket_path));
    for (const auto& c : connections_)
      if (c) threads_.emplace_back([this, fd = ipc::udcon_fd(c)] { drain_with_epoll(fd, stop_, bytes_); });
  }
  ~sleeping_readers_t() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  int connected() const { return static_cast<int>(threads_.size()); }

 private:
  std::vector<std::shared_ptr<ipc::udcon_t>> connections_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::vector<std::thread> threads_;
};

void BM_driver_io_cycle_paced(benchmark::State& state) {
  std::string error;
  driver_host::conformance_host_t* host = bench_host(error);
  if (host == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const kv_driver_interface_t& api = host->api();
  api.StartIO(host->driver(), 3, 0);
  {
    sleeping_readers_t readers(bench_socket_path(), state.range(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all accepted
    std::vector<float> block(c_frames * 16, 0.25f);
    double sample_time = 0;
    uint64_t cycle = 0;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the readers go back to sleep
      const double start_s = thread_cpu_s();
      const kv_status_t status = host->io_cycle(3, 4, c_frames, block.data(), sample_time, ++cycle);
      state.SetIterationTime(thread_cpu_s() - start_s);
      benchmark::DoNotOptimize(status);
      sample_time += c_frames;
    }
    state.counters["readers"] = readers.connected();
  }
  api.StopIO(host->driver(), 3, 0);
}
// IO-thread CPU time per cycle, the figure the cycle's budget is about.
BENCHMARK(BM_driver_io_cycle_paced)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(2000);

/// The kernel's part alone: one 12-byte send to each of n readers asleep in epoll_wait, on a
/// socket pair, CPU time of the sending thread.
void BM_socket_poke_sleeping_readers(benchmark::State& state) {
  std::vector<int> senders;
  std::vector<int> receivers;
  for (int64_t r = 0; r < state.range(0); ++r) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    senders.push_back(pair[0]);
    receivers.push_back(pair[1]);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> threads;
  for (int fd : receivers) threads.emplace_back([fd, &stop, &bytes] { drain_with_epoll(fd, stop, bytes); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const char command[12] = {};
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double start_s = thread_cpu_s();
    for (int fd : senders) benchmark::DoNotOptimize(send(fd, command, sizeof command, MSG_DONTWAIT | MSG_NOSIGNAL));
    state.SetIterationTime(thread_cpu_s() - start_s);
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  for (int fd : senders) close(fd);
  for (int fd : receivers) close(fd);
}
BENCHMARK(BM_socket_poke_sleeping_readers)->Arg(1)->Arg(2)->UseManualTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shm_unlink(("/tavlin_driver_bench." + std::to_string(getpid())).c_str());
  return 0;
}
