// Process-wide logger: one output (file, stderr or stdout), an area mask and a level of detail.
// Every function here may be called from any thread, audio threads included: short messages
// are formatted on the stack and writing takes no lock of ours.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

enum lgr_lod_e : int32_t {
  lgr_lod_no = -1,
  lgr_lod_dth = 0,
  lgr_lod_err = 1,
  lgr_lod_msg = 2,
  lgr_lod_dbg = 3,
  lgr_lod_all = 4,  // what any unknown level text reads as: admits every message
};

using lgr_area_e = uint32_t;

// Area bits used across the system.
constexpr lgr_area_e lgr_area_audio = 0x00000008;
constexpr lgr_area_e lgr_area_ui = 0x00000010;
constexpr lgr_area_e lgr_area_channel_order = 0x00000018;
constexpr lgr_area_e lgr_area_fd = 0x00000020;
constexpr lgr_area_e lgr_area_files = 0x00000040;
constexpr lgr_area_e lgr_area_thread_priority = 0x00000068;
constexpr lgr_area_e lgr_area_file_maintenance = 0x00002000;
constexpr lgr_area_e lgr_area_page_lookup = 0x00002010;
constexpr lgr_area_e lgr_area_ui_timers = 0x00400010;
constexpr lgr_area_e lgr_area_ipc = 0x01000000;
constexpr lgr_area_e lgr_area_ipc_fd = 0x01000020;
constexpr lgr_area_e lgr_area_all = 0x0fffffff;

struct lgr_init_t {
  std::string output;  // "" none, "stderr", "stdout", or a file path (truncated)
  lgr_lod_e lod = lgr_lod_err;
  uint32_t area = lgr_area_all;
  bool announce = true;
};

/// Called on the thread that constructs a render core; safe against concurrent writers.
void lgr_init(const lgr_init_t& init);
/// Main thread: the output the last lgr_init named ("" none), and whether it could be opened;
/// for tools that tell the user where the details are.
std::string lgr_output_name();
bool lgr_output_open();

void lgr(uint32_t area, lgr_lod_e lod, const char* format, ...) __attribute__((format(printf, 3, 4)));
void lgr_v(uint32_t area, lgr_lod_e lod, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
void lgr_err(uint32_t area, const char* format, ...) __attribute__((format(printf, 2, 3)));
void lgr_msg(uint32_t area, const char* format, ...) __attribute__((format(printf, 2, 3)));
void lgr_dbg(uint32_t area, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool lgr_has_area(uint32_t area);
bool lgr_has_lod(lgr_lod_e lod);
bool lgr_has_area_and_lod(uint32_t area, lgr_lod_e lod);
void lgr_sync();

const char* lgr_lod_str(lgr_lod_e lod);
lgr_lod_e lgr_lod_from_str(const char* text);
std::string lgr_area_str(uint32_t area);
uint32_t lgr_area_from_str(const char* text);

uint64_t lgr_timestamp_ms();

// Logs a message once per process for each call site: `static lgr_once_t once; once.err(...)`.
// Meant for audio paths whose failures could repeat every block.
class lgr_once_t {
 public:
  template <typename... A>
  void err(uint32_t area, const char* format, A... args) {
    if (!fired_.exchange(true)) lgr(area, lgr_lod_err, format, args...);
  }
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
};
