/*
 * Formats each notice into a 1024-byte buffer, cutting off longer text, and sends the line to the
 * installed hook when there is one, otherwise to syslog.
 */
#include "link/system_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<kv_syslog_hook_t> s_hook{nullptr};
}

void kv_syslog_notice(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (const kv_syslog_hook_t hook = s_hook.load()) {
    hook(line);
    return;
  }
  syslog(LOG_NOTICE, "%s", line);
}

void kv_set_syslog_hook(kv_syslog_hook_t hook) { s_hook.store(hook); }
