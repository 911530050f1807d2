/*
 * Checks that json_number::as<T> yields a value only when a parsed JSON value is a number that T
 * holds exactly, and that json_number::get<T> throws json::type_error where as<T> would give
 * nothing. The tables cover each target's bounds and one past them, whole and fractional floats,
 * huge magnitudes and values that are not numbers. The parsed helper parses the text and hands the
 * result straight to as<T>, so every text in the tables must itself be valid JSON.
 */
#include "foundation/json_number.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using nlohmann::json;

// json::parse throws on malformed text, so this helper only tests conversion, never parsing; a
// refused conversion shows up as an empty optional.
template <typename T>
std::optional<T> parsed(const char* text) {
  return json_number::as<T>(json::parse(text));
}

// Each row states the expected result for both 32-bit targets at once; for example "2147483648.0"
// is whole and fits uint32_t, but it is one past INT32_MAX, so only the unsigned conversion
// succeeds.
TEST(json_number, integers_must_fit_the_target_exactly) {
  struct number_case {
    const char* text;
    // The expectations are held as int64_t so that every uint32_t and int32_t value, including
    // 4294967295 and -2147483648, compares in one type; nullopt means the conversion must fail.
    std::optional<int64_t> as_u32;
    std::optional<int64_t> as_i32;
  };
  const number_case cases[] = {
      {"0", 0, 0},
      {"4294967295", 4294967295, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648, std::nullopt},
      {"-1", std::nullopt, -1},
      {"-2147483648", std::nullopt, -2147483648LL},
      {"-2147483649", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"8.0", 8, 8},
      {"8.5", std::nullopt, std::nullopt},
      {"-0.0", 0, 0},
      {"1e300", std::nullopt, std::nullopt},
      {"-1e300", std::nullopt, std::nullopt},
      {"4294967296.0", std::nullopt, std::nullopt},
      {"2147483648.0", 2147483648, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"\"8\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[8]", std::nullopt, std::nullopt},
  };
  // Presence is compared first and the value only when both sides have one, so a row that wrongly
  // succeeds or fails reports one failure, not two.
  for (const auto& c : cases) {
    const auto u = parsed<uint32_t>(c.text);
    const auto i = parsed<int32_t>(c.text);
    EXPECT_EQ(u.has_value(), c.as_u32.has_value()) << c.text;
    EXPECT_EQ(i.has_value(), c.as_i32.has_value()) << c.text;
    if (u && c.as_u32) {
      EXPECT_EQ(static_cast<int64_t>(*u), *c.as_u32) << c.text;
    }
    if (i && c.as_i32) {
      EXPECT_EQ(static_cast<int64_t>(*i), *c.as_i32) << c.text;
    }
  }
}

// The 64-bit ends, where a double and the integer limits no longer line up exactly, and the float
// targets, which must refuse values beyond their range.
TEST(json_number, the_widest_integers_and_floats) {
  EXPECT_EQ(parsed<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parsed<int64_t>("9223372036854775808"));     // an unsigned JSON integer
  // 2^63 is exactly representable as a double but is one past INT64_MAX, so the conversion must
  // refuse it rather than saturate.
  EXPECT_FALSE(parsed<int64_t>("9223372036854775808.0"));   // 2^63 as a float
  EXPECT_EQ(parsed<uint64_t>("18446744073709551615"), UINT64_MAX);
  // 2^64 as a double must not be clamped to UINT64_MAX.
  EXPECT_FALSE(parsed<uint64_t>("18446744073709551616.0"));  // 2^64
  EXPECT_EQ(parsed<uint16_t>("65535"), 65535);
  EXPECT_FALSE(parsed<uint16_t>("65536"));

  EXPECT_EQ(parsed<double>("1e300"), 1e300);
  EXPECT_EQ(parsed<double>("-3"), -3.0);
  EXPECT_EQ(parsed<float>("0.5"), 0.5f);
  // 1e300 fits a double but not a float, so it is refused rather than turned into infinity.
  EXPECT_FALSE(parsed<float>("1e300"));
  EXPECT_FALSE(parsed<double>("false"));
}

TEST(json_number, get_raises_a_type_error_for_what_does_not_fit) {
  EXPECT_EQ(json_number::get<uint32_t>(json(8)), 8u);
  EXPECT_THROW(json_number::get<uint32_t>(json(1e300)), json::type_error);
  EXPECT_THROW(json_number::get<int32_t>(json("2")), json::type_error);
  // The exception is caught by hand so that its id and its message can be inspected; the message
  // must quote the refused value "-1".
  try {
    json_number::get<uint32_t>(json(-1));
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
    EXPECT_NE(std::string(e.what()).find("-1"), std::string::npos) << e.what();
  }
}

}  // namespace
