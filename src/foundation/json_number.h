// Numbers read from files and messages (JSON), converted only when the target type holds
// them exactly. A float such as 1e300 cast to an integer is undefined behaviour, and an
// integer beyond the target's range would silently wrap: both count as the wrong type.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace json_number {

/// The value as T when it is a JSON number that T holds exactly: for integer types an
/// integer in T's range (a float only when it has no fraction and is in range), for floating
/// types any finite number within T's range. Anything else (other types, booleans included)
/// gives nullopt.
template <typename T>
std::optional<T> as(const nlohmann::json& value) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if constexpr (std::is_integral_v<T>) {
      if (!std::in_range<T>(u)) return std::nullopt;
    }
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<int64_t>();
    if constexpr (std::is_integral_v<T>) {
      if (!std::in_range<T>(i)) return std::nullopt;
    }
    return static_cast<T>(i);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  if constexpr (std::is_integral_v<T>) {
    // [lowest, 2^digits): both bounds are exact doubles for every integer type.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lower = std::is_signed_v<T> ? -upper : 0.0;
    if (d != std::trunc(d) || d < lower || d >= upper) return std::nullopt;
  } else {
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) return std::nullopt;
  }
  return static_cast<T>(d);
}

/// The same, for readers whose wrong-typed values raise: a value T does not hold throws
/// nlohmann::json::type_error (302), as nlohmann's own get<T>() does for a wrong type.
template <typename T>
T get(const nlohmann::json& value) {
  if (const std::optional<T> number = as<T>(value)) return *number;
  throw nlohmann::json::type_error::create(
      302, "type must be a number that fits the setting, but is " + value.dump(), &value);
}

}  // namespace json_number
