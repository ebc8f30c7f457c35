// Severities, record forms and the helpers the other evaluation sources share.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "ardentis/agent.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/internal.h"
#include "ardentis/log/logger.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::evaluation {

Context contextOf(const Agent& agent) { return Context{agent.store, agent.logger, agent.clock}; }

// UNKNOWN ranks with OK, and the four failure names rank above CRITICAL, so against a CRITICAL
// threshold TIMEOUT passes and UNKNOWN does not. Unlisted text gives nullopt rather than 0, so a
// misspelt status cannot pass for a harmless one.
std::optional<int> statusSeverity(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"UNKNOWN", 0}, {"OK", 0},        {"MINOR", 1},   {"MAJOR", 2}, {"CRITICAL", 3},
      {"CONFIG", 4},  {"EXCEPTION", 4}, {"TIMEOUT", 4}, {"ERROR", 4},
  };
  for (const auto& [n, sev] : kTable)
    if (n == name) return sev;
  return std::nullopt;
}

// Tests the highest level first, since a value above critical is normally above the others too.
// With minor 70, major 80 and critical 90, a value of 90 gives MAJOR and 90.01 gives CRITICAL; a
// NaN fails each comparison and gives OK.
std::string_view statusOf(double value, const ThresholdDetails& t) {
  if (value > t.critical) return "CRITICAL";
  if (value > t.major) return "MAJOR";
  if (value > t.minor) return "MINOR";
  return "OK";
}

// Missing, unknown or null members are not errors: a level that is never set stays 0, which
// statusOf then treats as exceeded by a positive value.
Result<ThresholdDetails> decodeThresholdDetails(std::string_view text) {
  auto parsed = common::parseJson(text);
  if (!parsed) return std::unexpected(Error{parsed.error().message});
  const nlohmann::json& j = *parsed;
  if (!j.is_object())
    return std::unexpected(Error{"json: cannot unmarshal " + std::string(j.type_name()) +
                                 " into Go value of type ThresholdDetails"});
  ThresholdDetails t;
  // Keys match without regard to case, the last matching key wins, as the record's readers have
  // always decoded it.
  for (const auto& [k, v] : j.items()) {
    std::string lk = common::toLower(k);
    double* field = lk == "minor"      ? &t.minor
                    : lk == "major"    ? &t.major
                    : lk == "critical" ? &t.critical
                                       : nullptr;
    if (field == nullptr || v.is_null()) continue;
    if (!v.is_number())
      return std::unexpected(Error{"json: cannot unmarshal " + std::string(v.type_name()) +
                                   " into Go struct field ThresholdDetails." + k +
                                   " of type float64"});
    *field = v.get<double>();
  }
  return t;
}

// The member order x, y, s is what decodeCompactSample matches; another order would still decode,
// but only through the slower JSON tree.
std::string perfSampleReal(int64_t now, double y, std::string_view status) {
  common::JsonWriter w;
  w.beginObject().key("x").value(now).key("y").fixed(y, 3);
  w.key("s").value(status).endObject();
  return w.take();
}

// The integer form keeps values beyond 2^53 exact in the stored text, though decodeSample reads
// them back as double.
std::string perfSampleWhole(int64_t now, uint64_t y, std::string_view status) {
  common::JsonWriter w;
  w.beginObject().key("x").value(now).key("y").value(y).key("s").value(status).endObject();
  return w.take();
}

// Here s is the start time and v the status, whereas in a sample s is the status.
std::string timelinePeriod(int64_t start, int64_t end, std::string_view status) {
  common::JsonWriter w;
  w.beginObject().key("s").value(start).key("e").value(end).key("v").value(status).endObject();
  return w.take();
}

std::string baselineRecord(const ThresholdDetails& t) {
  common::JsonWriter w;
  w.beginObject();
  w.key("critical").fixed(t.critical, 2);
  w.key("major").fixed(t.major, 2);
  w.key("minor").fixed(t.minor, 2);
  w.endObject();
  return w.take();
}

namespace detail {

std::string shortened(std::string_view name) {
  constexpr size_t kKeep = 64;
  if (name.size() <= kKeep) return std::string(name);
  // name[64] exists because the size is above 64. If a two-byte character fills bytes 63 and 64,
  // byte 64 is a continuation, cut drops to 63 and the result is 63 bytes plus the three dots.
  size_t cut = kKeep;
  // Back off over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

namespace {
// Reads our own compact sample form {"x":N,"y":R,"s":"S"} without allocating a JSON tree. Any
// other shape returns nullopt and goes to the general decoder.
std::optional<Sample> decodeCompactSample(std::string_view t) {
  constexpr std::string_view kX = "{\"x\":", kY = ",\"y\":", kS = ",\"s\":\"";
  if (!t.starts_with(kX)) return std::nullopt;
  const char* p = t.data() + kX.size();
  const char* end = t.data() + t.size();
  // x is parsed only to check the shape and is not part of the Sample; a number too large for
  // int64 goes to the general decoder.
  int64_t x = 0;
  auto rx = std::from_chars(p, end, x);
  if (rx.ec != std::errc()) return std::nullopt;
  p = rx.ptr;
  if (std::string_view(p, end - p).substr(0, kY.size()) != kY) return std::nullopt;
  p += kY.size();
  // from_chars also accepts words such as nan, which JSON lacks, so y must begin with a digit or a
  // minus sign; the end test comes first because there may be no character left to read.
  if (p == end || !(*p == '-' || (*p >= '0' && *p <= '9'))) return std::nullopt;
  double y = 0;
  auto ry = std::from_chars(p, end, y);
  if (ry.ec != std::errc()) return std::nullopt;
  p = ry.ptr;
  if (std::string_view(p, end - p).substr(0, kS.size()) != kS) return std::nullopt;
  p += kS.size();
  const char* q = p;
  while (q != end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
  // An escape, a control character or anything after the closing brace fails this comparison, so
  // the status is copied raw only when it needs no unescaping. {"x":5,"y":1.500,"s":"OK"} gives y
  // 1.5 and s OK.
  if (std::string_view(q, end - q) != "\"}") return std::nullopt;
  return Sample{y, std::string(p, q)};
}
}  // namespace

std::expected<Sample, std::string> decodeSample(std::string_view text) {
  if (auto fast = decodeCompactSample(text)) return std::move(*fast);
  auto parsed = common::parseJson(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const nlohmann::json& j = *parsed;
  if (!j.is_object())
    return std::unexpected("json: cannot unmarshal " + std::string(j.type_name()) +
                           " into Go value of type Perf");
  Sample s;
  for (const auto& [k, v] : j.items()) {
    std::string lk = common::toLower(k);
    if (v.is_null()) continue;
    if (lk == "y") {
      if (!v.is_number())
        return std::unexpected("json: cannot unmarshal " + std::string(v.type_name()) +
                               " into Go struct field Perf.y of type float64");
      s.y = v.get<double>();
    } else if (lk == "s") {
      if (!v.is_string())
        return std::unexpected("json: cannot unmarshal " + std::string(v.type_name()) +
                               " into Go struct field Perf.s of type string");
      s.s = v.get<std::string>();
    } else if (lk == "x") {
      // Checked but not kept; 5.0 is refused because the parser makes it a floating-point number.
      if (!v.is_number_integer())
        return std::unexpected("json: cannot unmarshal " + std::string(v.type_name()) +
                               " into Go struct field Perf.x of type int64");
    }
  }
  return s;
}

// Stricter about s than decodeSample, which matches keys in any case and skips null: here the key
// must be exactly s and hold a string, so a sample without a status is an error. On the general
// path x and y are not checked.
std::expected<std::string, std::string> decodeSampleStatus(std::string_view text) {
  if (auto fast = decodeCompactSample(text)) return std::move(fast->s);
  auto parsed = common::parseJson(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const nlohmann::json& j = *parsed;
  if (!j.is_object())
    return std::unexpected("json: cannot unmarshal " + std::string(j.type_name()) +
                           " into Go value of type map[string]interface {}");
  auto it = j.find("s");
  if (it == j.end()) return std::unexpected(std::string("key \"s\" missing"));
  if (!it->is_string()) return std::unexpected(std::string("value of \"s\" is not a string"));
  return it->get<std::string>();
}

}  // namespace detail
}  // namespace ardentis::evaluation
