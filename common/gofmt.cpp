/*
 * Builds Go-style text without locale or shared state. goQuote walks the bytes once, and each pass
 * either appends one byte or its escape, or copies a whole multi-byte sequence. goDuration picks a
 * unit from the magnitude, lets fixedTrimmed render the fraction by integer arithmetic so no
 * floating-point rounding creeps in, and puts the sign back last.
 */
#include "common/gofmt.h"

#include <fmt/format.h>

#include <cstdint>

namespace common {

std::string goQuote(std::string_view s, HighBytes high) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    if (high == HighBytes::AsIs) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Multi-byte UTF-8 sequences pass through whole; a broken one is escaped byte by byte.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as broken; checking the length first keeps
    // the loop below from reading past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      // Only the lead byte is consumed, so the next one is judged afresh: bytes c3 28 become \xc3
      // followed by a plain parenthesis.
      ++i;
    }
  }
  out += '"';
  return out;
}

namespace {

// Integer part and `prec` fractional digits with trailing zeros dropped ("1.5", "2", "1.502").
std::string fixedTrimmed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps the place value: 1050 with prec 3 leaves 50, padded to 050,
    // giving 1.05 rather than 1.5.
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}
}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned because the most negative int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fixedTrimmed(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = fixedTrimmed(u, 6) + "ms";
  } else {
    // 3723500000000 ns splits into 62 minutes and 3.5 s, printed as 1h2m3.5s.
    uint64_t secNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string sec = fixedTrimmed(secNs, 9) + "s";
    if (mins == 0) {
      out = sec;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + sec;
    } else {
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace common
