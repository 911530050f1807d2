#include "driver/kv_exception.h"

#include "link/system_log.h"

kv_status_t kv_exception::handle_exception(const std::exception& e, const char* entry) {
  kv_syslog_notice("%s %s - %s", "kv_tavlin", entry, e.what());
  if (const auto* kv = dynamic_cast<const kv_exception*>(&e)) return kv->code();
  return kv_error_illegal_operation;
}

kv_status_t kv_exception::handle_unknown(const char* entry) {
  kv_syslog_notice("%s %s - %s", "kv_tavlin", entry, "unknown exception");
  return kv_error_illegal_operation;
}
