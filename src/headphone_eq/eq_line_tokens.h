// Whitespace-separated words of one line of an equaliser file, and the number format it uses
// (a '.' decimal point whatever the locale; no thousands separators).
#pragma once

#include <optional>
#include <string_view>

namespace headphone_eq {

std::string_view trim(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);
/// A finite decimal such as "-6.2", "+3", "1e3"; empty for anything else ("0,7", "inf").
std::optional<double> parse_decimal(std::string_view text);

class line_tokens_t {
 public:
  explicit line_tokens_t(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();
  std::optional<std::string_view> peek() const;

 private:
  std::string_view rest_;
};

}  // namespace headphone_eq
