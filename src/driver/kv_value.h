// A small reference-counted value for what crosses the driver interface as an object: strings,
// booleans and URLs (the kinds a property list or the host storage holds here).
// Ownership: a function that creates, copies or returns a value hands the caller a new
// reference, which the caller releases; booleans are immortal (retain and release do nothing).
// The record is plain C layout, so a host and the driver library, each with its own copy of
// these functions, can pass values to each other.
#pragma once

#include <cstdint>
#include <string_view>

enum class kv_value_kind_e : uint32_t { string = 1, boolean = 2, url = 3 };

struct kv_value_t;
using kv_ref_t = const kv_value_t*;

/// A new string (never null).
kv_ref_t kv_string_create(std::string_view text);
/// A new URL of a file path (never null).
kv_ref_t kv_url_create(std::string_view path);
/// The shared true or false value.
kv_ref_t kv_boolean(bool value);
/// A new value equal to `value`; null for null.
kv_ref_t kv_copy(kv_ref_t value);

/// Any thread: adds a reference; returns `value` (null stays null).
kv_ref_t kv_retain(kv_ref_t value);
/// Any thread: drops a reference; the last one frees the value. Null is ignored.
void kv_release(kv_ref_t value);
/// References held right now (booleans answer UINT32_MAX).
uint32_t kv_retain_count(kv_ref_t value);

kv_value_kind_e kv_kind(kv_ref_t value);
/// The text of a string or the path of a URL; empty for booleans and null.
std::string_view kv_text(kv_ref_t value);
/// A boolean's value; false for anything else.
bool kv_bool_value(kv_ref_t value);
/// Same kind and same contents (both null counts as equal).
bool kv_equal(kv_ref_t a, kv_ref_t b);

/// Holds one reference and releases it when it goes.
class kv_holder_t {
 public:
  kv_holder_t() = default;
  /// Takes over a reference the caller owns.
  explicit kv_holder_t(kv_ref_t owned) : value_(owned) {}
  ~kv_holder_t() { kv_release(value_); }
  kv_holder_t(const kv_holder_t& other) : value_(kv_retain(other.value_)) {}
  kv_holder_t& operator=(const kv_holder_t& other) {
    if (this != &other) reset(kv_retain(other.value_));
    return *this;
  }
  kv_ref_t get() const { return value_; }
  /// Releases the held value and takes over `owned`.
  void reset(kv_ref_t owned = nullptr) {
    kv_release(value_);
    value_ = owned;
  }

 private:
  kv_ref_t value_ = nullptr;
};
