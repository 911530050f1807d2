#include "link/shared_data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "foundation/lgr.h"
#include "link/system_log.h"

namespace {

/// The region is private to the user who runs the link.
constexpr mode_t c_region_mode = 0600;

std::runtime_error shm_error(int error) {
  return std::runtime_error("shm_open error: " + std::to_string(error) + " " + std::strerror(error));
}

template <typename T>
void store_relaxed(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

/// Only a region of this user that nobody else may open carries this user's audio: another
/// user could plant one before the link first runs, and read or feed it.
bool is_private_to_this_user(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::string not_private_text(const std::string& name, const struct stat& st) {
  char text[160];
  std::snprintf(text, sizeof text, "region %s is owned by uid %u with mode %04o, not private to uid %u; not opened",
                name.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(geteuid()));
  return name.size() < 100 ? std::string(text) : "region " + name + " is not private to this user; not opened";
}

void write_initial_record(shared_record_t* record) {
  std::memset(static_cast<void*>(record), 0, sizeof(shared_record_t));
  record->sample_rate = 1.0f;
}

}  // namespace

bool kv_tavlin_data_t::has_whole_record(int region_fd) {
  struct stat st{};
  return fstat(region_fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(shared_record_t);
}

kv_tavlin_data_t::kv_tavlin_data_t(const std::string& shared_data_name) {
  try {
    open_region(shared_data_name);
  } catch (const std::exception& e) {
    kv_syslog_notice("kv_tavlin kv_tavlin_data_t::kv_tavlin_data_t - %s", e.what());
  }
}

kv_tavlin_data_t::~kv_tavlin_data_t() {
  if (region != nullptr) munmap(region, c_shared_data_size);
  if (fd != -1) close(fd);
}

void kv_tavlin_data_t::open_region(const std::string& name) {
  bool created = false;
  if (const int created_fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, c_region_mode); created_fd != -1) {
    close(created_fd);
    created = true;
  }
  fd = shm_open(name.c_str(), O_RDWR, c_region_mode);
  if (fd == -1) throw shm_error(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0) throw shm_error(errno);
  if (!is_private_to_this_user(st)) {
    close(fd);
    fd = -1;
    throw std::runtime_error(not_private_text(name, st));
  }
  (void)ftruncate(fd, c_shared_data_size);
  // A region someone else made smaller would fault (SIGBUS) on the first access beyond its end.
  if (!has_whole_record(fd)) throw shm_error(EINVAL);
  void* mapping = mmap(nullptr, c_shared_data_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) throw shm_error(errno);
  region = static_cast<shared_record_t*>(mapping);
  if (created) write_initial_record(region);
  ready.store(true);
}

void kv_tavlin_host_t::post(uint64_t block_sample_time, uint32_t channels, uint32_t frames, float* const* buffers) {
  if (!ready.load(std::memory_order_relaxed)) return;
  if (channels > c_ring_channels || frames > c_ring_frames) {
    static lgr_once_t once;
    once.err(lgr_area_ipc, "kv_tavlin_host_t::post - block of %u channels x %u frames exceeds the rings, clamped",
             channels, frames);
    channels = std::min(channels, c_ring_channels);
    frames = std::min(frames, c_ring_frames);
  }
  const auto offset = static_cast<uint32_t>(block_sample_time & c_ring_mask);
  const uint32_t first = std::min(c_ring_frames - offset, frames);
  const uint32_t rest = frames - first;
  for (uint32_t c = 0; c < channels; ++c) {
    float* source = buffers[c];
    std::memcpy(&region->ring[c][offset], source, first * sizeof(float));
    std::memcpy(&region->ring[c][0], source + first, rest * sizeof(float));
    std::memset(source, 0, frames * sizeof(float));
  }
  // A reader that is late for its request reads whatever the header shows, even in the middle
  // of this post: the header changes only once the rings hold the block, and sample_time marks
  // the update while the other fields change, so that a reader never takes one block's time
  // with another's length.
  store_relaxed(region->sample_time, c_sample_time_updating);
  std::atomic_thread_fence(std::memory_order_release);
  store_relaxed(region->channels, channels);
  store_relaxed(region->frames, frames);
  store_relaxed(region->start_time, start_time.load(std::memory_order_relaxed));
  store_relaxed(region->sample_rate, sample_rate.load(std::memory_order_relaxed));
  std::atomic_ref<uint64_t>(region->sample_time).store(block_sample_time, std::memory_order_release);
  store_relaxed(region->running, uint8_t{1});
  if (kv_output_notifier_it* notifier = notifier_.load(std::memory_order_acquire)) notifier->send_output_request();
}

uint32_t kv_tavlin_host_t::reader_latency_frames() const {
  if (!ready.load() || !has_whole_record(fd)) return 0;
  return std::atomic_ref<uint32_t>(region->reader_latency_frames).load(std::memory_order_acquire);
}

void kv_tavlin_host_t::stop() {
  if (!ready.load()) return;
  store_relaxed(region->running, uint8_t{0});
}
