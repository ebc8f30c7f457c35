// The two text formats: 0.0.4 and OpenMetrics 1.0. They differ in the content type, in how a
// counter's and an info family's name is declared, in the UNIT line, in HELP escaping and in the
// closing "# EOF".
#include <cassert>
#include <charconv>
#include <cmath>

#include "ardentis/exposition/exposition.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ardentis::exposition {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII text is already valid UTF-8, so this test lets appendText skip the conversion, and the
// copy it makes, for plain values.
bool hasNonAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Works byte by byte, which is fine for UTF-8 because the bytes of a multi-byte character are all
// 0x80 or above and cannot be taken for a backslash, newline or quote. With `quote` unset, say
// "hi" keeps its quotes; with it set, each quote gets a backslash.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out.push_back(c);
  }
}

// Escaped text that is valid UTF-8 whatever `s` holds.
void appendText(std::string& out, std::string_view s, bool quote) {
  if (!hasNonAscii(s)) return appendEscaped(out, s, quote);
  appendEscaped(out, common::toValidUtf8(s), quote);
}

// A q-value of 0 refuses a type; anything else (or none) accepts it.
bool acceptsWithNonZeroQ(std::string_view params) {
  size_t pos = 0;
  while (pos < params.size()) {
    size_t semi = params.find(';', pos);
    std::string_view p =
        trimSpace(params.substr(pos, semi == std::string_view::npos ? params.npos : semi - pos));
    // A bare "q=" is too short to pass and counts as no q-value, so the type stays accepted.
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      double q = 1;
      std::string_view v = p.substr(2);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      // Only a number that parses can refuse: "q=0.000" does, while "q=abc" leaves an error in
      // `ec` and the type accepted.
      if (ec == std::errc() && q <= 0) return false;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return true;
}

}  // namespace

Format negotiate(std::string_view accept) {
  size_t pos = 0;
  // `pos` may equal the size, for an empty header or after a trailing comma; substr then yields an
  // empty item, which matches nothing, and the loop ends.
  while (pos <= accept.size()) {
    size_t comma = accept.find(',', pos);
    std::string_view item =
        accept.substr(pos, comma == std::string_view::npos ? accept.npos : comma - pos);
    size_t semi = item.find(';');
    std::string_view type = trimSpace(item.substr(0, semi));
    if (common::toLower(type) == "application/openmetrics-text" &&
        acceptsWithNonZeroQ(semi == std::string_view::npos ? std::string_view{}
                                                           : item.substr(semi + 1)))
      return Format::OpenMetrics;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return Format::Text004;
}

std::string_view contentType(Format format) {
  return format == Format::OpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers (byte counts, Unix times) as integers: exact and readable, where the shortest
  // form would often be an exponent (1.7e+09).
  if (std::trunc(v) == v && std::fabs(v) < 1e15) {
    // The 1e15 limit keeps the cast well inside int64_t and below 2^53, up to which a double holds
    // every whole number exactly. Negative zero comes out as "0".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, end);
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

Writer::Writer(Format format) : format_(format) { out_.reserve(1 << 14); }

// Only prepares the header and the sample name. For a counter "x" both formats write samples as
// x_total, but OpenMetrics declares "x" where 0.0.4 declares "x_total".
Writer& Writer::family(std::string_view name, std::string_view help, Type type,
                       std::string_view unit) {
  assert(unit.empty() || name.ends_with(unit));
  const bool om = format_ == Format::OpenMetrics;
  std::string declared(name);
  name_ = std::string(name);
  if (type == Type::Counter) {
    name_ += "_total";
    if (!om) declared = name_;
  } else if (type == Type::Info) {
    name_ += "_info";
    if (!om) declared = name_;
  }
  // The 0.0.4 format has no info type, so an info family is declared there as a gauge.
  const char* typeWord = type == Type::Counter ? "counter"
                         : type == Type::Info  ? (om ? "info" : "gauge")
                                               : "gauge";
  // Drops the header of a previous family that never got a sample.
  pendingHeader_.clear();
  pendingHeader_ += "# HELP ";
  pendingHeader_ += declared;
  pendingHeader_ += ' ';
  appendText(pendingHeader_, help, om);
  pendingHeader_ += "\n# TYPE ";
  pendingHeader_ += declared;
  pendingHeader_ += ' ';
  pendingHeader_ += typeWord;
  pendingHeader_ += '\n';
  if (om && !unit.empty()) {
    pendingHeader_ += "# UNIT ";
    pendingHeader_ += declared;
    pendingHeader_ += ' ';
    pendingHeader_ += unit;
    pendingHeader_ += '\n';
  }
  return *this;
}

// Clearing the pending text makes this a no-op from the family's second sample on, so HELP and
// TYPE appear once.
void Writer::header() {
  if (pendingHeader_.empty()) return;
  out_ += pendingHeader_;
  pendingHeader_.clear();
}

// Leaves the line ready for its value, with exactly one blank after the name or the closing brace.
// Label names go out unescaped, so callers must pass valid ones.
void Writer::labelsAndName(const Label* begin, const Label* end) {
  header();
  out_ += name_;
  if (begin == end) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  for (const Label* l = begin; l != end; ++l) {
    if (l != begin) out_ += ',';
    out_ += l->name;
    out_ += "=\"";
    appendText(out_, l->value, true);
    out_ += '"';
  }
  out_ += "} ";
}

Writer& Writer::sample(std::initializer_list<Label> labels, double value) {
  labelsAndName(labels.begin(), labels.end());
  out_ += formatNumber(value);
  out_ += '\n';
  return *this;
}

Writer& Writer::sample(const std::vector<Label>& labels, double value) {
  labelsAndName(labels.data(), labels.data() + labels.size());
  out_ += formatNumber(value);
  out_ += '\n';
  return *this;
}

Writer& Writer::sampleInt(std::initializer_list<Label> labels, uint64_t value) {
  labelsAndName(labels.begin(), labels.end());
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room. Going through a
  // double instead would lose digits above 2^53.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  out_ += '\n';
  return *this;
}

// Call once, as the last step: the text is moved out of the writer.
std::string Writer::finish() {
  if (format_ == Format::OpenMetrics) out_ += "# EOF\n";
  return std::move(out_);
}

}  // namespace ardentis::exposition
