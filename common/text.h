#pragma once
// Parsing of the texts that settings and files carry: boolean words and numbers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

/// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" false;
/// anything else (the empty text included) is an error carrying a Go-like message:
/// strconv.ParseBool: parsing "x": invalid syntax
std::expected<bool, std::string> parseBool(std::string_view text);

/// Whole-text decimal integer (optional sign), no blanks. Errors mimic Go's strconv messages:
/// strconv.ParseInt: parsing "x": invalid syntax / value out of range.
std::expected<int64_t, std::string> parseInt(std::string_view text);

/// Whole-text real number in decimal or exponent form ("inf"/"nan" accepted as Go does).
std::expected<double, std::string> parseFloat(std::string_view text);

/// parseFloat for values that must be ordinary numbers (settings, thresholds): NaN is refused as
/// invalid syntax and the infinities as out of range, with the same message forms.
std::expected<double, std::string> parseFiniteFloat(std::string_view text);

/// Removes every blank (space, tab) from the text.
std::string removeBlanks(std::string_view text);

/// How htmlEscape writes the quote characters; the texts that carry escaped HTML differ there.
enum class HtmlQuotes {
  named,       // " as &quot;, ' as &#39;
  doubleOnly,  // " as &quot;, ' left as it is
  numeric,     // " as &#34;, ' as &#39;
};
/// The text with & < > and the quotes of `quotes` replaced by character references.
std::string htmlEscape(std::string_view text, HtmlQuotes quotes);

/// Splits on a separator; an empty text gives one empty element, as Go's strings.Split does.
std::vector<std::string> split(std::string_view text, char sep);

std::string toLower(std::string_view text);

/// Shortest text that reads back as the same double (like Go's strconv.FormatFloat(v,'f',-1,64)
/// for ordinary magnitudes, without exponent).
std::string formatFloatShortest(double v);

/// printf-style "%.Nf".
std::string formatFixed(double v, int decimals);

}  // namespace common
