#include "foundation/lgr.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<FILE*> s_output{nullptr};
std::atomic<uint32_t> s_area_mask{lgr_area_all};
std::atomic<int32_t> s_lod{lgr_lod_dbg};
std::atomic<uint64_t> s_creation_ms{0};

// Writers announce themselves in the counter of the current epoch before they load the
// output. lgr_init swaps the output, flips the epoch and waits for the old epoch's writers
// to leave before it closes the old stream, so no stream is ever closed under a writer
// while writers themselves never take a lock.
std::atomic<uint32_t> s_epoch{0};
std::array<std::atomic<uint32_t>, 2> s_writers{};
std::mutex s_init_mutex;
std::string s_output_name;  // guarded by s_init_mutex

bool is_standard_stream(FILE* f) { return f == stderr || f == stdout; }

// A writer that read the epoch just before lgr_init flipped it would count itself in the
// slot nobody waits for any more and could then load the next stream, which a second
// lgr_init may close under it. Re-reading the epoch after registering closes that window:
// once the epoch is seen unchanged, the flip that follows waits for this writer, and the
// lgr_init after that cannot start before the first one returns.
uint32_t enter_current_epoch() {
  for (;;) {
    const uint32_t epoch = s_epoch.load();
    s_writers[epoch & 1u].fetch_add(1);
    if (s_epoch.load() == epoch) return epoch & 1u;
    s_writers[epoch & 1u].fetch_sub(1);
  }
}

class writer_guard_t {
 public:
  writer_guard_t() : epoch_(enter_current_epoch()) {}
  ~writer_guard_t() { s_writers[epoch_].fetch_sub(1); }
  writer_guard_t(const writer_guard_t&) = delete;
  writer_guard_t& operator=(const writer_guard_t&) = delete;

 private:
  uint32_t epoch_;
};

FILE* open_output(const std::string& name) {
  if (name.empty()) return nullptr;
  if (name == "stderr") return stderr;
  if (name == "stdout") return stdout;
  return std::fopen(name.c_str(), "w");
}

void retire_output(FILE* old) {
  if (old == nullptr || is_standard_stream(old)) return;
  const uint32_t old_epoch = s_epoch.fetch_add(1) & 1u;
  while (s_writers[old_epoch].load() != 0) std::this_thread::yield();
  std::fclose(old);
}

bool passes_filter(uint32_t area, lgr_lod_e lod) {
  return (area & s_area_mask.load(std::memory_order_relaxed)) != 0 &&
         static_cast<int32_t>(lod) <= s_lod.load(std::memory_order_relaxed);
}

void write_line(uint32_t area, lgr_lod_e lod, const char* message) {
  writer_guard_t guard;
  FILE* out = s_output.load();
  if (out == nullptr) return;
  std::fprintf(out, "%04x %s %016llu: %s\n", area, lgr_lod_str(lod),
               static_cast<unsigned long long>(lgr_timestamp_ms()), message);
  if (lod == lgr_lod_dth || lod == lgr_lod_err) std::fflush(out);
}

}  // namespace

void lgr_v(uint32_t area, lgr_lod_e lod, const char* format, va_list args) {
  char stack_buffer[1024];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, args);
  const char* message = stack_buffer;
  std::vector<char> heap_buffer;
  if (length >= 1023) {
    // Long messages are rare (JSON dumps); only they pay for an allocation.
    heap_buffer.assign(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(heap_buffer.data(), heap_buffer.size(), format, again);
    message = heap_buffer.data();
  }
  va_end(again);
  if (length < 0 || !passes_filter(area, lod)) return;
  write_line(area, lod, message);
}

void lgr(uint32_t area, lgr_lod_e lod, const char* format, ...) {
  va_list args;
  va_start(args, format);
  lgr_v(area, lod, format, args);
  va_end(args);
}

#define TAVLIN_LGR_LEVEL_FN(name, level)          \
  void name(uint32_t area, const char* format, ...) { \
    va_list args;                                 \
    va_start(args, format);                       \
    lgr_v(area, level, format, args);             \
    va_end(args);                                 \
  }
TAVLIN_LGR_LEVEL_FN(lgr_err, lgr_lod_err)
TAVLIN_LGR_LEVEL_FN(lgr_msg, lgr_lod_msg)
TAVLIN_LGR_LEVEL_FN(lgr_dbg, lgr_lod_dbg)
#undef TAVLIN_LGR_LEVEL_FN

std::string lgr_output_name() {
  std::lock_guard lock(s_init_mutex);
  return s_output_name;
}

bool lgr_output_open() { return s_output.load() != nullptr; }

void lgr_init(const lgr_init_t& init) {
  std::lock_guard lock(s_init_mutex);
  // The old stream is closed (and so flushed) before the new one opens: re-opening the same
  // path then never lets late buffered lines land behind the truncation. Lines logged in
  // between are dropped.
  retire_output(s_output.exchange(nullptr));
  s_output.store(open_output(init.output));
  s_output_name = init.output;
  s_lod.store(init.lod);
  s_area_mask.store(init.area);
  s_creation_ms.store(lgr_timestamp_ms());
  if (init.announce) {
    lgr(lgr_area_all, lgr_lod_dth, "Logger created: area: %x, lod: %s, time: %llu", init.area,
        lgr_lod_str(init.lod), static_cast<unsigned long long>(s_creation_ms.load()));
  }
}

bool lgr_has_area(uint32_t area) { return (area & s_area_mask.load(std::memory_order_relaxed)) != 0; }

bool lgr_has_lod(lgr_lod_e lod) { return s_lod.load(std::memory_order_relaxed) >= static_cast<int32_t>(lod); }

bool lgr_has_area_and_lod(uint32_t area, lgr_lod_e lod) { return lgr_has_area(area) && lgr_has_lod(lod); }

void lgr_sync() {
  writer_guard_t guard;
  if (FILE* out = s_output.load()) std::fflush(out);
}

namespace {
constexpr std::array<const char*, 5> c_lod_names{"no", "dth", "err", "msg", "dbg"};
}

const char* lgr_lod_str(lgr_lod_e lod) {
  const int index = static_cast<int>(lod) + 1;
  if (index < 0 || index >= static_cast<int>(c_lod_names.size())) return "";
  return c_lod_names[static_cast<size_t>(index)];
}

lgr_lod_e lgr_lod_from_str(const char* text) {
  if (text != nullptr) {
    for (size_t i = 0; i < c_lod_names.size(); ++i) {
      if (std::strcmp(text, c_lod_names[i]) == 0) return static_cast<lgr_lod_e>(static_cast<int>(i) - 1);
    }
  }
  return lgr_lod_all;
}

std::string lgr_area_str(uint32_t area) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", area);
  return text;
}

uint32_t lgr_area_from_str(const char* text) {
  unsigned int area = 0;
  if (text == nullptr || std::sscanf(text, "0x%x", &area) != 1) return 0;
  return area;
}

uint64_t lgr_timestamp_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  return ns / 1000000ull;
}
