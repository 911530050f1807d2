// The equaliser file format: what is taken, what is skipped or noted, and what is refused with
// the line that caused it.
#include "headphone_eq/eq_parser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

using headphone_eq::eq_filter_type_t;
using type = eq_filter_type_t;

struct expected_filter_t {
  type filter_type;
  double frequency_hz, gain_db, q;
  int line;
};

// A text the parser must accept: the summed preamp, the ON filters in file order, and the notes it
// should emit, which are compared by prefix only.
struct accepted_case_t {
  const char* name;
  std::string text;
  double preamp_db;
  std::vector<expected_filter_t> filters;
  std::vector<std::string> notes;  // each note starts with the text given here
};

// Lets gtest print a failing case as its name rather than as raw struct bytes.
void PrintTo(const accepted_case_t& c, std::ostream* os) { *os << c.name; }

std::string many_filters(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "Filter " + std::to_string(i) + ": ON PK Fc 100 Hz Gain 1 dB Q 1\n";
  return text;
}

const std::vector<accepted_case_t> c_accepted{
    {"published_file",
     "Preamp: -6.2 dB\n"
     "Filter 1: ON PK Fc 105 Hz Gain 4.8 dB Q 0.70\n"
     "Filter 2: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.71\n"
     "Filter 3: ON HSC Fc 10000 Hz Gain -2.1 dB Q 0.70\n",
     -6.2,
     {{type::peaking, 105, 4.8, 0.70, 2}, {type::low_shelf, 105, 5.5, 0.71, 3}, {type::high_shelf, 10000, -2.1, 0.70, 4}},
     {}},
    {"off_filters_are_skipped",
     "Filter 1: OFF PK Fc 100 Hz Gain 3 dB Q 1\nFilter 2: ON PK Fc 200 Hz Gain 3 dB Q 1\nFilter 3: OFF HP Fc 10 Hz\n",
     0,
     {{type::peaking, 200, 3, 1, 2}},
     {}},
    {"short_shelf_names_any_case_unnumbered",
     "filter 1: on ls fc 80 hz gain 3 db q 0.7\nFilter: ON HS Fc 8000 Hz Gain -3 dB Q 0.7\n",
     0,
     {{type::low_shelf, 80, 3, 0.7, 1}, {type::high_shelf, 8000, -3, 0.7, 2}},
     {}},
    {"bom_crlf_comments_and_blank_lines",
     "\xEF\xBB\xBFPreamp: -3 dB\r\n\r\n# from the measurement of the left cup\r\n"
     "Filter 1: ON PK Fc 1000 Hz Gain -2 dB Q 1.41 # a notch\r\n",
     -3,
     {{type::peaking, 1000, -2, 1.41, 4}},
     {}},
    {"other_lines_are_noted_by_number",
     "Device: Headphones\nChannel: L R\nFilter 1: ON PK Fc 50 Hz Gain 1 dB Q 1\nGraphicEQ: 20 -1; 30 -2\n",
     0,
     {{type::peaking, 50, 1, 1, 3}},
     {"line 1: ignored: Device: Headphones", "line 2: ignored", "line 4: ignored"}},
    {"units_may_be_left_out_and_signs_given",
     "Preamp: +1.5\nFilter 1: ON PK Fc 1e3 Gain +2 Q 2\n", 1.5, {{type::peaking, 1000, 2, 2, 2}}, {}},
    {"preamp_lines_add_up", "Preamp: -2 dB\nPreamp: -1.5 dB\n", -3.5, {}, {}},
    {"empty_text_is_no_correction", "", 0, {}, {}},
    {"sixty_four_filters_are_taken", many_filters(64), 0, std::vector<expected_filter_t>(64, {type::peaking, 100, 1, 1, 0}), {}},
};

// Each accepted_case_t becomes one test, named through the lambda passed to
// INSTANTIATE_TEST_SUITE_P.
class accepted : public ::testing::TestWithParam<accepted_case_t> {};

TEST_P(accepted, gives_the_filters_in_order) {
  const accepted_case_t& c = GetParam();
  const auto result = headphone_eq::parse_eq_text(c.text);
  // ASSERT stops the test before settings is dereferenced when parsing failed, and prints the
  // parser's error.
  ASSERT_TRUE(result.settings) << result.error;
  EXPECT_DOUBLE_EQ(result.settings->preamp_db, c.preamp_db);
  // Checked with ASSERT so that the loop below never indexes past a shorter result.
  ASSERT_EQ(result.settings->filters.size(), c.filters.size());
  for (size_t i = 0; i < c.filters.size(); ++i) {
    const auto& got = result.settings->filters[i];
    const auto& want = c.filters[i];
    EXPECT_EQ(got.type, want.filter_type) << "filter " << i;
    EXPECT_DOUBLE_EQ(got.frequency_hz, want.frequency_hz) << "filter " << i;
    EXPECT_DOUBLE_EQ(got.gain_db, want.gain_db) << "filter " << i;
    EXPECT_DOUBLE_EQ(got.q, want.q) << "filter " << i;
    // A zero expected line maps to i + 1, which matches many_filters putting filter i + 1 on line
    // i + 1.
    EXPECT_EQ(got.line, want.line > 0 ? want.line : static_cast<int>(i) + 1) << "filter " << i;
  }
  ASSERT_EQ(result.notes.size(), c.notes.size());
  for (size_t i = 0; i < c.notes.size(); ++i) EXPECT_EQ(result.notes[i].rfind(c.notes[i], 0), 0u) << result.notes[i];
}

INSTANTIATE_TEST_SUITE_P(parser, accepted, ::testing::ValuesIn(c_accepted),
                         [](const auto& info) { return std::string(info.param.name); });

struct refused_case_t {
  const char* name;
  std::string text;
  std::string error;  // the whole message, line number first
};

void PrintTo(const refused_case_t& c, std::ostream* os) { *os << c.name; }

const std::vector<refused_case_t> c_refused{
    {"preamp_not_a_number", "Preamp: loud\n", "line 1: Preamp \"loud\" is not a number"},
    {"preamp_absurd", "Filter 1: ON PK Fc 100 Hz Gain 3 dB Q 1\nPreamp: -100 dB\n",
     "line 2: Preamp must be from -60 to 30 dB, not -100"},
    {"decimal_comma", "Filter 1: ON PK Fc 100 Hz Gain 3 dB Q 0,7\n", "line 1: Q \"0,7\" is not a number"},
    {"missing_q", "Preamp: -1 dB\nFilter 1: ON PK Fc 100 Hz Gain 3 dB\n", "line 2: the filter needs Fc, Gain and Q"},
    {"unsupported_type", "Filter 1: ON HP Fc 20 Hz\n",
     "line 1: filter type \"HP\" is not supported (PK, LSC or LS, HSC or HS are)"},
    {"neither_on_nor_off", "Filter 1: PK Fc 100 Hz Gain 3 dB Q 1\n", "line 1: a filter is ON or OFF, not \"PK\""},
    {"zero_frequency", "Filter 1: ON PK Fc 0 Hz Gain 3 dB Q 1\n", "line 1: Fc must be above 0 Hz, not 0"},
    {"zero_q", "Filter 1: ON LSC Fc 100 Hz Gain 3 dB Q 0\n", "line 1: Q must be above 0 and at most 100, not 0"},
    {"absurd_gain", "Filter 1: ON HSC Fc 100 Hz Gain 45 dB Q 1\n", "line 1: Gain must be from -30 to 30 dB, not 45"},
    {"not_a_finite_gain", "Filter 1: ON PK Fc 100 Hz Gain nan dB Q 1\n", "line 1: Gain \"nan\" is not a number"},
    {"value_given_twice", "Filter 1: ON PK Fc 100 Hz Gain 3 dB Gain 2 dB Q 1\n", "line 1: Gain is given twice"},
    {"unknown_word", "Filter 1: ON PK Fc 100 Hz Gain 3 dB Q 1 BW 2\n",
     "line 1: unexpected \"BW\" in the filter (Fc, Gain and Q are known)"},
    {"line_counted_through_crlf_blank_and_comment",
     "\xEF\xBB\xBF# header\r\n\r\nPreamp: -1 dB\r\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q -1\r\n",
     "line 4: Q must be above 0 and at most 100, not -1"},
    {"too_many_filters", many_filters(65), "line 65: more than 64 filters are switched ON"},
};

class refused : public ::testing::TestWithParam<refused_case_t> {};

TEST_P(refused, names_the_line) {
  // A refusal must leave settings empty and give exactly the expected error.
  const auto result = headphone_eq::parse_eq_text(GetParam().text);
  EXPECT_FALSE(result.settings);
  EXPECT_EQ(result.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(parser, refused, ::testing::ValuesIn(c_refused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(parser, reads_a_file_and_says_why_one_cannot_be_read) {
  test_support::temp_dir_t dir;
  // Binary mode keeps the CRLF endings as written, so the file reader sees the same bytes as the
  // CRLF text cases.
  std::ofstream(dir.file("eq.txt"), std::ios::binary) << "Preamp: -4 dB\r\nFilter 1: ON PK Fc 300 Hz Gain 2 dB Q 1\r\n";
  const auto good = headphone_eq::read_eq_file(dir.file("eq.txt"));
  ASSERT_TRUE(good.settings) << good.error;
  EXPECT_EQ(good.settings->filters.size(), 1u);

  // A missing file is reported as the fixed prefix followed by the system's message, expected here
  // word for word.
  const auto missing = headphone_eq::read_eq_file(dir.file("absent.txt"));
  EXPECT_FALSE(missing.settings);
  EXPECT_EQ(missing.error, "cannot read the file: No such file or directory");

  // Reading the directory itself must also fail; only the prefix is checked, not the system
  // message after it.
  const auto folder = headphone_eq::read_eq_file(dir.path());
  EXPECT_FALSE(folder.settings);
  EXPECT_EQ(folder.error.rfind("cannot read the file: ", 0), 0u) << folder.error;
}

}  // namespace
