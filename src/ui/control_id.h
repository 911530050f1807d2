// Control ids sent by the pages are matched by their 32-bit FNV-1a hash, so handlers can
// switch over compile-time hashes of the ids they know.
#pragma once

#include <cstdint>
#include <string_view>

namespace ui {

constexpr uint32_t c_fnv1a_offset_basis = 0x811c9dc5u;
constexpr uint32_t c_fnv1a_prime = 0x01000193u;

/// 32-bit FNV-1a of the id's bytes.
constexpr uint32_t control_hash(std::string_view id) {
  uint32_t hash = c_fnv1a_offset_basis;
  for (const char c : id) {
    hash ^= static_cast<uint8_t>(c);
    hash *= c_fnv1a_prime;
  }
  return hash;
}

}  // namespace ui
