// The driver's one failure type: a status code and a text, raised anywhere inside the driver
// and caught at the entry point the host called.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "driver/kv_abi.h"

class kv_exception : public virtual std::runtime_error {
 public:
  kv_exception(kv_status_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  kv_status_t code() const { return code_; }

  /// Any thread: writes "kv_tavlin <entry> - <text>" to the system log at notice level and
  /// returns the failure's code ('nope' for anything that is not a kv_exception).
  static kv_status_t handle_exception(const std::exception& e, const char* entry);
  /// The same for an unknown exception.
  static kv_status_t handle_unknown(const char* entry);

 private:
  kv_status_t code_;
};

/// Raises a kv_exception when `condition` is false.
inline void kv_require(bool condition, kv_status_t code, const char* what) {
  if (!condition) throw kv_exception(code, what);
}
