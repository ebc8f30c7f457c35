#pragma once
// JSON text in the exact forms that Go's encoding/json produces, so that files and replies read by
// peers match to the byte: keys in the order written, "<", ">" and "&" escaped as \u003c \u003e
// \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, numbers in shortest round-trip
// form (exponent form outside [1e-6, 1e21)), optional indentation (json.MarshalIndent).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

/// Appends `s` as a JSON string literal (with quotes) the way Go's encoding/json does.
void appendJsonString(std::string& out, std::string_view s, bool escapeHtml = true);
/// Go's float64 encoding (strconv 'f' or 'e' with a cleaned exponent). NaN/Inf are written as 0
/// because Go refuses them; callers keep such values out.
void appendJsonNumber(std::string& out, double v);
/// A real number with a fixed count of decimals ("%.2f" and the like) as a JSON number. NaN and
/// the infinities, which JSON cannot hold, are written as 0 like appendJsonNumber does: the
/// readers of settings and the threshold computation refuse them first, this only keeps a
/// record that slipped through readable.
std::string jsonFixed(double v, int decimals);

/// Streaming writer. `indent` empty gives compact output; otherwise each level is indented with
/// it, as json.MarshalIndent(v, "", indent) does (empty objects and arrays stay "{}" / "[]").
class JsonWriter {
 public:
  explicit JsonWriter(std::string indent = "") : indent_(std::move(indent)) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(double v);
  JsonWriter& value(int64_t v);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(uint64_t v);
  JsonWriter& value(bool v);
  /// jsonFixed(v, decimals) as a value.
  JsonWriter& fixed(double v, int decimals);
  JsonWriter& null();
  /// Inserts already-encoded JSON as a value.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool isObject;
    bool empty = true;
  };
  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace common
