// Checked reading of the members of a frame body. The peer process is trusted no more than a
// file: every member is read for its type and range before any conversion (a JSON number may
// be 1e300 or -1.5 where an int or a timestamp is meant), and a bad one throws
// std::invalid_argument naming the member, for the frame's consumer to log and drop.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json_number.h"

namespace editor_link {

[[noreturn]] void throw_bad_field(const char* key, const nlohmann::json* value);

/// Member `key` as T in [lo, hi]; throws when it is absent, not a number T holds, or out of range.
template <typename T>
T number_field(const nlohmann::json& body, const char* key, T lo, T hi) {
  const auto it = body.find(key);
  if (it == body.end()) throw_bad_field(key, nullptr);
  const auto value = json_number::as<T>(*it);
  if (!value || *value < lo || *value > hi) throw_bad_field(key, &*it);
  return *value;
}

/// The same, `fallback` when the member is absent (a present member must still be good).
template <typename T>
T number_field_or(const nlohmann::json& body, const char* key, T lo, T hi, T fallback) {
  return body.contains(key) ? number_field<T>(body, key, lo, hi) : fallback;
}

/// Member `key` as a boolean; throws when it is absent or of another type.
bool bool_field(const nlohmann::json& body, const char* key);
/// Member `key` as a string; throws when it is absent or of another type.
const std::string& string_field(const nlohmann::json& body, const char* key);
/// Member `key` as an array of at most `max_count` numbers in [lo, hi].
std::vector<float> float_array_field(const nlohmann::json& body, const char* key, float lo, float hi, size_t max_count);

}  // namespace editor_link
