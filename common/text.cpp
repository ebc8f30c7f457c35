/*
 * Turns text into booleans and numbers, numbers back into text, and does small string work such as
 * splitting and HTML escaping. The parsers must consume the whole text and return either the value
 * or a message quoting the input as given. parseFiniteFloat builds on parseFloat, which uses
 * toLower to recognise infinity and NaN words. No state is kept between calls.
 */
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace common {

std::expected<bool, std::string> parseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return std::unexpected("strconv.ParseBool: parsing \"" + std::string(t) + "\": invalid syntax");
}

std::expected<int64_t, std::string> parseInt(std::string_view t) {
  std::string_view digits = t;
  // from_chars accepts a leading minus but not a plus, so one plus is dropped here; t keeps it for
  // the messages.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The empty test must come before front(). The sign test refuses "+-5", which is "-5" after the
  // strip and would otherwise parse.
  if (digits.empty() || (digits.front() == '-' && t.front() == '+'))
    return std::unexpected("strconv.ParseInt: parsing \"" + std::string(t) + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("strconv.ParseInt: parsing \"" + std::string(t) +
                           "\": value out of range");
  // A stop before the end means trailing characters: "12x" parses 12 and leaves p at the x.
  if (ec != std::errc() || p != digits.data() + digits.size())
    return std::unexpected("strconv.ParseInt: parsing \"" + std::string(t) + "\": invalid syntax");
  return v;
}

std::expected<double, std::string> parseFloat(std::string_view t) {
  std::string_view s = t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string lower = toLower(s);
  if (lower == "inf" || lower == "infinity") return HUGE_VAL;
  if (lower == "-inf" || lower == "-infinity") return -HUGE_VAL;
  if (lower == "nan") return NAN;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars still moves p past the number, so testing p first makes "1e999x"
  // invalid syntax while "1e999" is out of range.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size())
    return std::unexpected("strconv.ParseFloat: parsing \"" + std::string(t) +
                           "\": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("strconv.ParseFloat: parsing \"" + std::string(t) +
                           "\": value out of range");
  return v;
}

std::expected<double, std::string> parseFiniteFloat(std::string_view t) {
  auto v = parseFloat(t);
  // Errors from parseFloat pass through unchanged; "1e999" already failed there, so only
  // spelled-out infinities and NaN go on.
  if (!v || std::isfinite(*v)) return v;
  return std::unexpected("strconv.ParseFloat: parsing \"" + std::string(t) +
                         "\": " + (std::isnan(*v) ? "invalid syntax" : "value out of range"));
}

std::string removeBlanks(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t)
    if (c != ' ' && c != '\t') out.push_back(c);
  return out;
}

std::vector<std::string> split(std::string_view t, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = t.find(sep, start);
    // The tail is added even when empty, so n separators give n + 1 elements: "a,,b," gives "a",
    // "", "b", "".
    if (pos == std::string_view::npos) {
      out.emplace_back(t.substr(start));
      return out;
    }
    out.emplace_back(t.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string toLower(std::string_view t) {
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string formatFloatShortest(double v) {
  // Fixed notation writes out every zero, so values near 1e-308 need over 300 characters.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

std::string formatFixed(double v, int decimals) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // A negative n is a formatting error and gives an empty text.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string htmlEscape(std::string_view text, HtmlQuotes quotes) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an inserted reference is not escaped again; escaping
  // twice would turn "<" into "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes == HtmlQuotes::numeric ? "&#34;" : "&quot;";
        break;
      case '\'':
        out += quotes == HtmlQuotes::doubleOnly ? "'" : "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace common
