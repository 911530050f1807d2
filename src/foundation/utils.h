// Thread naming, real-time priority and descriptor read/write loops.
#pragma once

#include <cstdint>

namespace shared {

/// Names the calling thread (Linux keeps at most 15 characters).
int set_thread_name(const char* name);

/// Puts the calling thread under SCHED_FIFO with a priority derived from its period (seconds).
/// Asks the system only when the priority differs from the one this thread last asked for,
/// and logs a refusal once per thread. Any thread (audio threads included).
void raise_thread_priority(double period_s);

/// SCHED_FIFO priority for a callback period: shorter periods get higher priorities.
int realtime_priority_for_period(double period_s);

/// One read: bytes read, 0 at end of stream, -2 when a non-blocking fd has nothing, -1 on error.
int fd_read(int fd, void* buf, int len);
/// One write (sockets never raise SIGPIPE): bytes written, -2 would block, -1 on error.
int fd_write(int fd, const void* data, int len);
/// Reads exactly len bytes unless the stream ends (0), fails (-1) or would block (-2).
int fd_read_all(int fd, void* buf, int len);
/// Writes exactly len bytes unless the stream fails (-1) or would block (-2).
int fd_write_all(int fd, const void* data, int len);

}  // namespace shared
