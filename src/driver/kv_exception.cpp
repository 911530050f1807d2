#include "driver/kv_exception.h"

#include "link/system_log.h"

kv_status_t kv_exception::handle_exception(const std::exception& e, const char* entry) {
  const auto* kv = dynamic_cast<const kv_exception*>(&e);
  // Hosts ask for many properties an object does not have: that answer is not worth a log line.
  if (kv != nullptr && kv->code() == kv_error_unknown_property) return kv->code();
  kv_syslog_notice("%s %s - %s", "kv_tavlin", entry, e.what());
  return kv != nullptr ? kv->code() : kv_error_illegal_operation;
}

kv_status_t kv_exception::handle_unknown(const char* entry) {
  kv_syslog_notice("%s %s - %s", "kv_tavlin", entry, "unknown exception");
  return kv_error_illegal_operation;
}
