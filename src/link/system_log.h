// The system log (syslog) at notice level, for failures of the link's set-up that the user
// should find even when our own log is off. Tests can catch the lines instead.
#pragma once

/// Any thread: formats one line and writes it to the system log at LOG_NOTICE.
void kv_syslog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Receives each formatted line instead of syslog(3) while set; nullptr restores syslog.
using kv_syslog_hook_t = void (*)(const char* line);
void kv_set_syslog_hook(kv_syslog_hook_t hook);
