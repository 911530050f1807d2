#include "mixer/hrtf_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/config.h"
#include "mixer/hrtf_source.h"

namespace mixer {

namespace {

constexpr char c_magic[8] = {'T', 'V', 'H', 'R', 'T', 'F', 0, 2};

struct header_t {
  char magic[8];
  uint32_t key_size;
  uint32_t measurements, receivers, coordinates, singletons, emitters;
  int32_t filter_length;
  uint32_t positions, irs, delays, neighbours;
  double file_rate;
};

uint64_t checksum(const char* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  size_t i = 0;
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
  std::snprintf(name, sizeof name, "hrtf-%016llx.bin", static_cast<unsigned long long>(checksum(key.data(), key.size())));
  return mixer_cache_folder() + "/" + name;
}

template <typename T>
void append(std::vector<char>& out, const T* values, size_t count) {
  const auto* bytes = reinterpret_cast<const char*>(values);
  out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

template <typename T>
bool take(const std::vector<char>& in, size_t& pos, std::vector<T>& out, size_t count) {
  if (count > (in.size() - pos) / sizeof(T)) return false;
  out.resize(count);
  std::memcpy(out.data(), in.data() + pos, count * sizeof(T));
  pos += count * sizeof(T);
  return true;
}

bool read_whole(const std::string& path, std::vector<char>& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (1LL << 31);
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string mixer_cache_folder() { return cache_folder(c_product_id); }

struct hrtf_cache_access_t {
  static bool read(const std::string& key, hrtf_source_t& s);
  static void write(const std::string& key, const hrtf_source_t& s);
};

bool hrtf_cache_access_t::read(const std::string& key, hrtf_source_t& s) {
  std::vector<char> data;
  if (!read_whole(entry_path(key), data) || data.size() < sizeof(header_t) + sizeof(uint64_t)) return false;
  uint64_t stored_sum;
  std::memcpy(&stored_sum, data.data() + data.size() - sizeof stored_sum, sizeof stored_sum);
  data.resize(data.size() - sizeof stored_sum);
  if (checksum(data.data(), data.size()) != stored_sum) return false;
  header_t h;
  std::memcpy(&h, data.data(), sizeof h);
  size_t pos = sizeof h;
  if (std::memcmp(h.magic, c_magic, sizeof c_magic) != 0 || h.key_size != key.size() || data.size() - pos < key.size() ||
      std::memcmp(data.data() + pos, key.data(), key.size()) != 0) {
    return false;
  }
  pos += key.size();
  const size_t m = h.measurements;
  if (m == 0 || h.receivers != 2 || h.coordinates != 3 || h.filter_length <= 0 || h.positions != m * 3 ||
      h.irs != m * 2 * static_cast<size_t>(h.filter_length) || (h.delays != 2 && h.delays != m * 2) ||
      h.neighbours != m * 6 || !(h.file_rate >= 8000 && h.file_rate <= 384000)) {
    return false;
  }
  if (!take(data, pos, s.positions_, h.positions) || !take(data, pos, s.ir_, h.irs) ||
      !take(data, pos, s.delays_, h.delays) || !take(data, pos, s.neighbours_, h.neighbours) || pos != data.size()) {
    return false;
  }
  for (float v : s.positions_) {
    if (!std::isfinite(v)) return false;
  }
  for (float v : s.ir_) {
    if (!std::isfinite(v)) return false;
  }
  for (int n : s.neighbours_) {
    if (n < -1 || n >= static_cast<int>(m)) return false;
  }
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
  data.reserve(sizeof h + key.size() + (s.positions_.size() + s.ir_.size() + s.delays_.size()) * 4 +
               s.neighbours_.size() * 4 + 8);
  append(data, &h, 1);
  append(data, key.data(), key.size());
  append(data, s.positions_.data(), s.positions_.size());
  append(data, s.ir_.data(), s.ir_.size());
  append(data, s.delays_.data(), s.delays_.size());
  append(data, s.neighbours_.data(), s.neighbours_.size());
  const uint64_t sum = checksum(data.data(), data.size());
  append(data, &sum, 1);

  const std::string folder = mixer_cache_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string temp = folder + "/.hrtf-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == data.size();
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temp.c_str(), entry_path(key).c_str()) != 0) ::unlink(temp.c_str());
}

std::string hrtf_cache_key(const std::string& path, const struct stat& st, double sample_rate) {
  return path + "|" + std::to_string(static_cast<long long>(st.st_size)) + "|" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_ino) + "|" + std::to_string(sample_rate);
}

bool hrtf_cache_read(const std::string& key, hrtf_source_t& source) { return hrtf_cache_access_t::read(key, source); }

void hrtf_cache_write(const std::string& key, const hrtf_source_t& source) { hrtf_cache_access_t::write(key, source); }

}  // namespace mixer
