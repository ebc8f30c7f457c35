/*
 * Builds JSON text by appending to a string, with free functions for strings and numbers and a
 * streaming writer on top of them. The writer's value methods first call beforeValue(), which
 * settles the comma and line break, and then append their own text. Nesting lives in stack_, one
 * level per open object or array, while afterKey_ tells the next value that a key was just
 * written. Callers must nest their calls correctly: the writer checks neither that keys and values
 * alternate nor that an end matches its begin.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"
#include "common/utf8.h"

namespace common {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Tests the bound before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, so they fall through to 0, as do stray continuation
  // bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right after a bad byte survives and two bad
      // bytes give two replacements.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but break JavaScript; Go escapes them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two separators end in A8 and A9, which the mask FE makes equal; here they are told
      // apart again.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero lies below 1e-6 but must still be written plainly, hence the separate test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string t(buf, p);
    // Go writes e-07 as e-07 -> "e-07" is cleaned to "e-7".
    auto e = t.find('e');
    // In "1e-07" four characters remain from the 'e', so the zero goes and "1e-7" is left; "1e+21"
    // has no leading zero and stays.
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0' && t.size() - e == 4) {
      t.erase(e + 2, 1);
    }
    out += t;
    return;
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, p);
}

std::string jsonFixed(double v, int decimals) {
  return formatFixed(std::isfinite(v) ? v : 0.0, decimals);
}

void JsonWriter::newline() {
  if (indent_.empty()) return;
  out_.push_back('\n');
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

void JsonWriter::beforeValue() {
  // The key has already written the comma and indentation for this pair, so its value adds
  // neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().empty) out_.push_back(',');
    stack_.back().empty = false;
    newline();
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The level is popped first so that the closing brace lines up with the parent's indentation.
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  beforeValue();
  appendJsonNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::fixed(double v, int decimals) {
  beforeValue();
  out_ += jsonFixed(v, decimals);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  // Appended unchecked: the caller must pass one complete JSON value, or the whole output becomes
  // invalid.
  out_.append(json);
  return *this;
}

}  // namespace common
