/*
 * Splits an equaliser-file line into words and reads its numbers without depending on the locale:
 * lowercasing is ASCII-only, and parse_decimal uses std::from_chars, which takes '.' as the
 * decimal point.
 */
#include "headphone_eq/eq_line_tokens.h"

#include <charconv>
#include <cmath>

namespace headphone_eq {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes only '-'
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars must consume the whole token, so "0,7" or "3dB" fail, and "inf", "nan" and
  // out-of-range values such as "1e400" are refused too.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> line_tokens_t::peek() const {
  const std::string_view rest = trim(rest_);
  if (rest.empty()) return std::nullopt;
  size_t length = 0;
  while (length < rest.size() && !is_space(rest[length])) ++length;
  return rest.substr(0, length);
}

std::optional<std::string_view> line_tokens_t::next() {
  const auto token = peek();
  // The token is a view into rest_, so its end pointer minus rest_'s start is the offset to resume
  // from.
  if (token) rest_ = rest_.substr(static_cast<size_t>(token->data() + token->size() - rest_.data()));
  return token;
}

}  // namespace headphone_eq
