/*
 * Each string or URL value is one malloc'd block holding the header and its NUL-terminated text,
 * created with a count of one. Retain and release adjust that atomic count, and the release that
 * takes it to zero destroys the atomic and frees the block. The two booleans are static records
 * whose count is the immortal marker, so retain and release skip them and copy hands them back
 * unchanged.
 */
#include "driver/kv_value.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

struct kv_value_t {
  std::atomic<uint32_t> references;
  kv_value_kind_e kind;
  uint32_t length;
  uint32_t flag;
  char text[1];  // length + 1 bytes, NUL-terminated
};

namespace {

constexpr uint32_t c_immortal = UINT32_MAX;

kv_value_t* make(kv_value_kind_e kind, std::string_view text) {
  // The one text byte already counted in sizeof leaves room for the terminator: for "abc", three
  // more bytes give at least four text bytes.
  void* memory = std::malloc(sizeof(kv_value_t) + text.size());
  if (memory == nullptr) throw std::bad_alloc();
  auto* value = static_cast<kv_value_t*>(memory);
  // The atomic is constructed in place in raw malloc memory; kv_release destroys it explicitly
  // before freeing.
  new (&value->references) std::atomic<uint32_t>(1);
  value->kind = kind;
  value->length = static_cast<uint32_t>(text.size());
  value->flag = 0;
  if (!text.empty()) std::memcpy(value->text, text.data(), text.size());
  value->text[text.size()] = '\0';
  return value;
}

// Booleans keep empty text and carry their value in flag.
kv_value_t s_true{{c_immortal}, kv_value_kind_e::boolean, 0, 1, {0}};
kv_value_t s_false{{c_immortal}, kv_value_kind_e::boolean, 0, 0, {0}};

}  // namespace

kv_ref_t kv_string_create(std::string_view text) { return make(kv_value_kind_e::string, text); }
kv_ref_t kv_url_create(std::string_view path) { return make(kv_value_kind_e::url, path); }
kv_ref_t kv_boolean(bool value) { return value ? &s_true : &s_false; }

kv_ref_t kv_copy(kv_ref_t value) {
  if (value == nullptr) return nullptr;
  // Booleans are shared and immortal, so the same pointer serves as the caller's reference.
  if (value->kind == kv_value_kind_e::boolean) return value;
  return make(value->kind, kv_text(value));
}

kv_ref_t kv_retain(kv_ref_t value) {
  if (value == nullptr || value->references.load(std::memory_order_relaxed) == c_immortal) return value;
  const_cast<kv_value_t*>(value)->references.fetch_add(1, std::memory_order_relaxed);
  return value;
}

void kv_release(kv_ref_t value) {
  if (value == nullptr || value->references.load(std::memory_order_relaxed) == c_immortal) return;
  auto* mutable_value = const_cast<kv_value_t*>(value);
  // fetch_sub returns the previous count, so 1 means this was the last reference; acq_rel makes
  // other threads' earlier writes visible before the free.
  if (mutable_value->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    mutable_value->references.~atomic();
    std::free(mutable_value);
  }
}

uint32_t kv_retain_count(kv_ref_t value) { return value ? value->references.load() : 0; }

// Null reports the string kind.
kv_value_kind_e kv_kind(kv_ref_t value) { return value ? value->kind : kv_value_kind_e::string; }

std::string_view kv_text(kv_ref_t value) {
  if (value == nullptr || value->kind == kv_value_kind_e::boolean) return {};
  return {value->text, value->length};
}

bool kv_bool_value(kv_ref_t value) { return value && value->kind == kv_value_kind_e::boolean && value->flag != 0; }

bool kv_equal(kv_ref_t a, kv_ref_t b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind != b->kind) return false;
  if (a->kind == kv_value_kind_e::boolean) return a->flag == b->flag;
  return kv_text(a) == kv_text(b);
}
