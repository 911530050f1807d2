/*
 * Parses the equaliser text format line by line into eq_settings_t. parse_eq_text splits the lines
 * and strips comments, parse_line sorts each line by its label, and parse_preamp or parse_filter
 * read its words through line_tokens_t. Malformed input throws line_error_t from any depth;
 * parse_eq_text catches it, prefixes the line number and returns with no settings, so nothing is
 * partly applied. read_eq_file only adds reading the file with POSIX calls before handing the text
 * over.
 */
#include "headphone_eq/eq_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "headphone_eq/eq_line_tokens.h"

namespace headphone_eq {

namespace {

// A refusal of the line being parsed; the caller puts "line N: " in front.
struct line_error_t {
  std::string message;
};

std::string format_number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// "Fc 105 Hz": the number after a keyword, with its optional unit consumed.
double keyword_value(line_tokens_t& tokens, const char* keyword, const char* unit) {
  const auto token = tokens.next();
  if (!token) throw line_error_t{std::string(keyword) + " needs a value"};
  const auto value = parse_decimal(*token);
  if (!value) throw line_error_t{std::string(keyword) + " \"" + std::string(*token) + "\" is not a number"};
  // The unit is taken only when the very next word matches it, so "Fc 105 Q 1" leaves Q for the
  // caller's loop, and "Fc 105 dB" fails there because "dB" is an unknown keyword.
  if (unit && tokens.peek() && equals_ignoring_case(*tokens.peek(), unit)) tokens.next();
  return *value;
}

void check_range(const char* what, double value, bool ok, const std::string& accepted) {
  if (!ok) throw line_error_t{std::string(what) + " must be " + accepted + ", not " + format_number(value)};
}

double parse_preamp(line_tokens_t& tokens) {
  const auto token = tokens.next();
  if (!token) throw line_error_t{"Preamp needs a value in dB"};
  const auto gain_db = parse_decimal(*token);
  if (!gain_db) throw line_error_t{"Preamp \"" + std::string(*token) + "\" is not a number"};
  if (tokens.peek() && equals_ignoring_case(*tokens.peek(), "dB")) tokens.next();
  if (const auto extra = tokens.next()) throw line_error_t{"unexpected \"" + std::string(*extra) + "\" after the preamp"};
  check_range("Preamp", *gain_db, *gain_db >= c_min_preamp_db && *gain_db <= c_max_preamp_db,
              "from " + format_number(c_min_preamp_db) + " to " + format_number(c_max_preamp_db) + " dB");
  return *gain_db;
}

eq_filter_type_t filter_type(std::string_view name) {
  if (equals_ignoring_case(name, "PK")) return eq_filter_type_t::peaking;
  if (equals_ignoring_case(name, "LSC") || equals_ignoring_case(name, "LS")) return eq_filter_type_t::low_shelf;
  if (equals_ignoring_case(name, "HSC") || equals_ignoring_case(name, "HS")) return eq_filter_type_t::high_shelf;
  throw line_error_t{"filter type \"" + std::string(name) + "\" is not supported (PK, LSC or LS, HSC or HS are)"};
}

void check_filter(const eq_filter_t& filter) {
  // Only Fc > 0 is checked here; no upper bound tied to a sample rate is applied at parse time.
  check_range("Fc", filter.frequency_hz, filter.frequency_hz > 0, "above 0 Hz");
  check_range("Gain", filter.gain_db, std::fabs(filter.gain_db) <= c_max_filter_gain_db,
              "from -" + format_number(c_max_filter_gain_db) + " to " + format_number(c_max_filter_gain_db) + " dB");
  check_range("Q", filter.q, filter.q > 0 && filter.q <= c_max_q, "above 0 and at most " + format_number(c_max_q));
}

// After "Filter N:". Empty for a filter switched OFF.
std::optional<eq_filter_t> parse_filter(line_tokens_t& tokens) {
  const auto state = tokens.next();
  if (!state || !(equals_ignoring_case(*state, "ON") || equals_ignoring_case(*state, "OFF"))) {
    throw line_error_t{"a filter is ON or OFF, not \"" + std::string(state.value_or("")) + "\""};
  }
  // An OFF filter returns before its type and values are read, so the rest of its line is not
  // checked.
  if (equals_ignoring_case(*state, "OFF")) return std::nullopt;
  const auto type_name = tokens.next();
  if (!type_name) throw line_error_t{"the filter has no type (PK, LSC or LS, HSC or HS)"};
  eq_filter_t filter;
  filter.type = filter_type(*type_name);
  bool has_frequency = false, has_gain = false, has_q = false;
  // Keywords may come in any order, each at most once: take_once refuses a second Fc, Gain or Q
  // before its value is read.
  while (const auto keyword = tokens.next()) {
    auto take_once = [&](bool& seen, const char* name) {
      if (seen) throw line_error_t{std::string(name) + " is given twice"};
      seen = true;
    };
    if (equals_ignoring_case(*keyword, "Fc")) {
      take_once(has_frequency, "Fc");
      filter.frequency_hz = keyword_value(tokens, "Fc", "Hz");
    } else if (equals_ignoring_case(*keyword, "Gain")) {
      take_once(has_gain, "Gain");
      filter.gain_db = keyword_value(tokens, "Gain", "dB");
    } else if (equals_ignoring_case(*keyword, "Q")) {
      take_once(has_q, "Q");
      filter.q = keyword_value(tokens, "Q", nullptr);
    } else {
      throw line_error_t{"unexpected \"" + std::string(*keyword) + "\" in the filter (Fc, Gain and Q are known)"};
    }
  }
  if (!has_frequency || !has_gain || !has_q) throw line_error_t{"the filter needs Fc, Gain and Q"};
  check_filter(filter);
  return filter;
}

// "Filter", "Filter 12" or "Filter12" before the colon.
bool is_filter_label(std::string_view label) {
  // Only digits may follow "Filter", after optional spaces: "filter 3" and "Filter12" pass, but
  // "Filters" and "Filter 1a" do not; a bare "Filter" passes because all_of on an empty range is
  // true.
  if (label.size() < 6 || !equals_ignoring_case(label.substr(0, 6), "Filter")) return false;
  const std::string_view number = trim(label.substr(6));
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One line: adds to `settings`, returns a note for a line of another kind, throws when malformed.
std::optional<std::string> parse_line(std::string_view line, eq_settings_t& settings, int line_number) {
  const auto colon = line.find(':');
  const std::string_view label = trim(line.substr(0, colon == std::string_view::npos ? line.size() : colon));
  // A line without a colon, or with any other label, is noted and skipped rather than refused; the
  // note quotes at most its first 80 characters.
  if (colon == std::string_view::npos || !(equals_ignoring_case(label, "Preamp") || is_filter_label(label))) {
    return "ignored: " + std::string(line.substr(0, 80));
  }
  line_tokens_t tokens(line.substr(colon + 1));
  if (equals_ignoring_case(label, "Preamp")) {
    // Each preamp line is range-checked on its own before it is added, so two lines of -6 dB give
    // -12 dB.
    settings.preamp_db += parse_preamp(tokens);  // several preamp lines add up
    return std::nullopt;
  }
  auto filter = parse_filter(tokens);
  if (!filter) return std::nullopt;
  // Only ON filters count toward c_max_eq_filters, since OFF lines return above; the first ON
  // filter past the limit refuses the file.
  if (static_cast<int>(settings.filters.size()) >= c_max_eq_filters) {
    throw line_error_t{"more than " + std::to_string(c_max_eq_filters) + " filters are switched ON"};
  }
  filter->line = line_number;
  settings.filters.push_back(*filter);
  return std::nullopt;
}

// A folder opens like a file and fails only on reading (EISDIR): read() says so, a stream would not.
bool read_whole_file(const std::string& path, std::string* text, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; 0 means end of file and ends the loop, as an
    // error does.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) *error = std::strerror(errno);
    if (got <= 0) break;
    text->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // Success is judged by error staying empty, so the caller must pass an empty error string.
  return error->empty();
}

}  // namespace

eq_parse_result_t parse_eq_text(std::string_view text) {
  constexpr std::string_view c_utf8_bom = "\xEF\xBB\xBF";
  // A UTF-8 byte-order mark at the start is dropped so that the first label still matches "Preamp"
  // or "Filter".
  if (text.substr(0, c_utf8_bom.size()) == c_utf8_bom) text.remove_prefix(c_utf8_bom.size());
  eq_parse_result_t result;
  eq_settings_t settings;
  int line_number = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Counted before blank and comment lines are skipped, so the numbers in errors and notes match
    // the file as an editor shows it.
    ++line_number;
    line = trim(line.substr(0, line.find('#')));  // also drops the '\r' of CRLF
    if (line.empty()) continue;
    try {
      if (auto note = parse_line(line, settings, line_number)) {
        result.notes.push_back("line " + std::to_string(line_number) + ": " + *note);
      }
    } catch (const line_error_t& e) {
      // The first refused line ends parsing: settings stay empty, while notes gathered before it
      // are kept.
      result.error = "line " + std::to_string(line_number) + ": " + e.message;
      return result;
    }
  }
  result.settings = std::move(settings);
  return result;
}

eq_parse_result_t read_eq_file(const std::string& path) {
  std::string text, error;
  if (!read_whole_file(path, &text, &error)) {
    eq_parse_result_t result;
    result.error = "cannot read the file: " + error;
    return result;
  }
  return parse_eq_text(text);
}

}  // namespace headphone_eq
