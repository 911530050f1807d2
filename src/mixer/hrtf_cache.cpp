/*
 * Stores an hrtf_source_t's tables in one file per key and loads them back. An entry holds a raw
 * header_t, the key padded to a multiple of 8 bytes, then the positions, impulse-response, delay
 * and neighbour arrays, then a checksum over everything before it. write() builds the whole entry
 * in memory and replaces the file atomically. read() maps the file, checks the header against the
 * key and the size limits, and requires the exact expected size and checksum. It then copies the
 * small arrays and leaves the impulse responses in the mapping, which the source keeps alive
 * through a shared pointer.
 */
#include "mixer/hrtf_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/config.h"
#include "mixer/hrtf_source.h"

namespace mixer {

namespace {

// Start of every entry. read() rejects a file whose first 8 bytes differ, so changing these bytes
// makes all existing entries unusable.
constexpr char c_magic[8] = {'T', 'V', 'H', 'R', 'T', 'F', 0, 3};

// The key is padded to this, so that the arrays after it are aligned in a mapped file.
constexpr size_t padded_key_size(size_t size) { return (size + 7) & ~size_t{7}; }

// Written and read as raw bytes with memcpy, so its layout, padding included, is part of the file
// format and of the checksum. Each count is in elements of its array, not bytes.
struct header_t {
  char magic[8];
  uint32_t key_size;
  uint32_t measurements, receivers, coordinates, singletons, emitters;
  int32_t filter_length;
  uint32_t positions, irs, delays, neighbours;
  double file_rate;
};

// Starting value of the checksum, used both for entry names and for entry checksums.
constexpr uint64_t c_checksum_start = 0xcbf29ce484222325ull;

// Incremental: each part continues from the previous part's value.
uint64_t checksum(const void* bytes, size_t size, uint64_t h = c_checksum_start) {
  const auto* data = static_cast<const char*>(bytes);
  size_t i = 0;
  // Works eight bytes at a time, then the tail byte by byte. Because parts are summed separately,
  // read() must feed the same parts in the same order as write(): header, padded key, positions,
  // impulse responses, delays, neighbours.
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < size; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
  return h;
}

std::string entry_path(const std::string& key) {
  char name[40];
  // The file is named by the key's 64-bit checksum in 16 hex digits. Two keys with the same
  // checksum would share a file, and read() tells them apart by the key stored inside.
  std::snprintf(name, sizeof name, "hrtf-%016llx.bin", static_cast<unsigned long long>(checksum(key.data(), key.size())));
  return mixer_cache_folder() + "/" + name;
}

template <typename T>
void append(std::vector<char>& out, const T* values, size_t count) {
  const auto* bytes = reinterpret_cast<const char*>(values);
  out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

// Copies `count` values from the mapped file at `pos` into `out`, adding to the checksum.
template <typename T>
void take(const char* file, size_t& pos, std::vector<T>& out, size_t count, uint64_t& sum) {
  // read() has already checked the file size against the header counts, so count elements from pos
  // lie inside the mapping.
  out.resize(count);
  std::memcpy(out.data(), file + pos, count * sizeof(T));
  sum = checksum(file + pos, count * sizeof(T), sum);
  pos += count * sizeof(T);
}

// Closes the descriptor when read() returns; the mapping stays valid after the close.
struct fd_closer_t {
  int fd;
  ~fd_closer_t() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string mixer_cache_folder() { return cache_folder(c_product_id); }

struct hrtf_cache_access_t {
  static bool read(const std::string& key, hrtf_source_t& s);
  static void write(const std::string& key, const hrtf_source_t& s);
};

// The entry is mapped, not copied: the impulse responses (most of it) are read where they lie
// in the page cache, which spares a start the time to fill fresh memory with them.
bool hrtf_cache_access_t::read(const std::string& key, hrtf_source_t& s) {
  const fd_closer_t file{::open(entry_path(key).c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  // Needs a regular file at least big enough for the header and the trailing checksum before
  // anything is mapped.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) < sizeof(header_t) + sizeof(uint64_t)) {
    return false;
  }
  const auto size = static_cast<size_t>(st.st_size);
  // MAP_POPULATE asks the kernel to fault the pages in now rather than on first access.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
  if (mapped == MAP_FAILED) return false;
  // Unmaps when the last owner lets go: on any early return below, or later through the source
  // that keeps it.
  std::shared_ptr<const void> mapping(mapped, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  const char* data = static_cast<const char*>(mapped);
  header_t h;
  std::memcpy(&h, data, sizeof h);
  // For example, a 13-byte key occupies 16 bytes in the file, and a 16-byte key occupies 16.
  const size_t key_bytes = padded_key_size(key.size());
  if (std::memcmp(h.magic, c_magic, sizeof c_magic) != 0 || h.key_size != key.size() ||
      size < sizeof h + key_bytes || std::memcmp(data + sizeof h, key.data(), key.size()) != 0) {
    return false;
  }
  const size_t m = h.measurements;
  // Caps the counts before they enter size arithmetic. Delays are either one pair for all
  // measurements or one pair per measurement. There are six neighbour slots per measurement.
  if (m == 0 || m > (1u << 20) || h.receivers != 2 || h.coordinates != 3 || h.filter_length <= 0 ||
      h.filter_length > (1 << 20) || h.positions != m * 3 || h.irs != m * 2 * static_cast<size_t>(h.filter_length) ||
      (h.delays != 2 && h.delays != m * 2) || h.neighbours != m * 6 || !(h.file_rate >= 8000 && h.file_rate <= 384000)) {
    return false;
  }
  const size_t expected = sizeof h + key_bytes + (static_cast<size_t>(h.positions) + h.irs + h.delays) * sizeof(float) +
                          static_cast<size_t>(h.neighbours) * sizeof(int) + sizeof(uint64_t);
  // The file must be exactly this size, so a truncated or extended entry is rejected before any
  // array is read.
  if (size != expected) return false;
  uint64_t sum = checksum(data + sizeof h, key_bytes, checksum(&h, sizeof h));
  size_t pos = sizeof h + key_bytes;
  take(data, pos, s.positions_, h.positions, sum);
  const auto* irs = reinterpret_cast<const float*>(data + pos);
  // The impulse responses are summed where they lie rather than copied; only the positions, delays
  // and neighbours go into vectors.
  sum = checksum(irs, h.irs * sizeof(float), sum);
  pos += h.irs * sizeof(float);
  take(data, pos, s.delays_, h.delays, sum);
  take(data, pos, s.neighbours_, h.neighbours, sum);
  uint64_t stored_sum = 0;
  std::memcpy(&stored_sum, data + pos, sizeof stored_sum);
  // Values are checked only after the checksum matches.
  if (stored_sum != sum) return false;
  for (size_t i = 0; i < h.irs; ++i) {
    if (!std::isfinite(irs[i])) return false;
  }
  s.ir_.clear();
  // From here the source reads its impulse responses through ir_view_ in the mapping, and ir_ is
  // emptied.
  s.ir_view_ = irs;
  s.ir_mapping_ = std::move(mapping);
  for (float v : s.positions_) {
    if (!std::isfinite(v)) return false;
  }
  for (int n : s.neighbours_) {
    // Each neighbour entry must be -1 or a valid measurement index.
    if (n < -1 || n >= static_cast<int>(m)) return false;
  }
  // Relies on s.sample_rate_ being set before the call. For example, 256 taps at a file rate of
  // 44100 with sample_rate_ 48000 give lround(235.2) = 235, so 236 is passed to check_sofa_delays.
  const int file_length = static_cast<int>(std::lround(h.filter_length * h.file_rate / s.sample_rate_));
  if (!check_sofa_delays(s.delays_.data(), s.delays_.size(), file_length + 1, h.file_rate, nullptr)) return false;
  s.table_.M = h.measurements;
  s.table_.R = h.receivers;
  s.table_.C = h.coordinates;
  s.table_.I = h.singletons;
  s.table_.E = h.emitters;
  s.filter_length_ = h.filter_length;
  s.file_rate_ = h.file_rate;
  return true;
}

void hrtf_cache_access_t::write(const std::string& key, const hrtf_source_t& s) {
  header_t h{};
  std::memcpy(h.magic, c_magic, sizeof c_magic);
  h.key_size = static_cast<uint32_t>(key.size());
  h.measurements = s.table_.M, h.receivers = s.table_.R, h.coordinates = s.table_.C;
  h.singletons = s.table_.I, h.emitters = s.table_.E;
  h.filter_length = s.filter_length_;
  h.positions = static_cast<uint32_t>(s.positions_.size());
  h.irs = static_cast<uint32_t>(s.ir_.size());
  h.delays = static_cast<uint32_t>(s.delays_.size());
  h.neighbours = static_cast<uint32_t>(s.neighbours_.size());
  h.file_rate = s.file_rate_;
  std::vector<char> data;
  // The reservation counts 4 bytes per element and the unpadded key, so it is only an estimate;
  // append grows the vector if needed.
  data.reserve(sizeof h + key.size() + (s.positions_.size() + s.ir_.size() + s.delays_.size()) * 4 +
               s.neighbours_.size() * 4 + 8);
  append(data, &h, 1);
  std::string padded_key = key;
  padded_key.resize(padded_key_size(key.size()), '\0');
  append(data, padded_key.data(), padded_key.size());
  // Summed in the same parts and order that read() uses, which is what lets its recomputed
  // checksum match.
  uint64_t sum = checksum(padded_key.data(), padded_key.size(), checksum(&h, sizeof h));
  const auto add = [&](const auto& v) {
    append(data, v.data(), v.size());
    sum = checksum(v.data(), v.size() * sizeof(v[0]), sum);
  };
  add(s.positions_);
  add(s.ir_);
  add(s.delays_);
  add(s.neighbours_);
  append(data, &sum, 1);

  // The cache is private to the user (mode 0600); a failed write only costs the next load its time.
  shared::replace_file_atomically(entry_path(key), std::string_view(data.data(), data.size()), nullptr,
                                  {.create_folder = true, .mode = 0600});
}

// Joins path, size, modification time as seconds.nanoseconds, inode and rate with '|'. For
// example, size 1048576, mtime 100 s and 5 ns, inode 42 and rate 48000 give
// "…|1048576|100.5|42|48000.000000". A file replaced under the same path gets a new key when its
// inode or modification time differs.
std::string hrtf_cache_key(const std::string& path, const struct stat& st, double sample_rate) {
  return path + "|" + std::to_string(static_cast<long long>(st.st_size)) + "|" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_ino) + "|" + std::to_string(sample_rate);
}

bool hrtf_cache_read(const std::string& key, hrtf_source_t& source) { return hrtf_cache_access_t::read(key, source); }

void hrtf_cache_write(const std::string& key, const hrtf_source_t& source) { hrtf_cache_access_t::write(key, source); }

}  // namespace mixer
