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

Context contextOf(const Agent& agent) { return Context{*agent.store, *agent.logger, *agent.clock}; }

std::optional<int> statusSeverity(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"UNKNOWN", 0}, {"OK", 0},        {"MINOR", 1},   {"MAJOR", 2}, {"CRITICAL", 3},
      {"CONFIG", 4},  {"EXCEPTION", 4}, {"TIMEOUT", 4}, {"ERROR", 4},
  };
  for (const auto& [n, sev] : kTable)
    if (n == name) return sev;
  return std::nullopt;
}

std::string_view statusOf(double value, const ThresholdDetails& t) {
  if (value > t.critical) return "CRITICAL";
  if (value > t.major) return "MAJOR";
  if (value > t.minor) return "MINOR";
  return "OK";
}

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

std::string perfSampleReal(int64_t now, double y, std::string_view status) {
  common::JsonWriter w;
  w.beginObject().key("x").value(now).key("y").fixed(y, 3);
  w.key("s").value(status).endObject();
  return w.take();
}

std::string perfSampleWhole(int64_t now, uint64_t y, std::string_view status) {
  common::JsonWriter w;
  w.beginObject().key("x").value(now).key("y").value(y).key("s").value(status).endObject();
  return w.take();
}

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
  size_t cut = kKeep;
  // Back off over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

std::string goQuote(std::string_view s) {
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
    // Multi-byte UTF-8 sequences pass through whole; a broken one is escaped byte by byte.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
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
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fixedTrimmed(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = fixedTrimmed(u, 6) + "ms";
  } else {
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

TimeTrack::TimeTrack(Logger& logger, const common::Clock& clock, std::string name)
    : logger_(logger), clock_(clock), name_(std::move(name)), start_(clock.steadyNow()) {}

TimeTrack::~TimeTrack() {
  logger_.trace("initstart - {} took {}", name_, goDuration(clock_.steadyNow() - start_));
}

namespace {
// Reads our own compact sample form {"x":N,"y":R,"s":"S"} without allocating a JSON tree. Any
// other shape returns nullopt and goes to the general decoder.
std::optional<Sample> decodeCompactSample(std::string_view t) {
  constexpr std::string_view kX = "{\"x\":", kY = ",\"y\":", kS = ",\"s\":\"";
  if (!t.starts_with(kX)) return std::nullopt;
  const char* p = t.data() + kX.size();
  const char* end = t.data() + t.size();
  int64_t x = 0;
  auto rx = std::from_chars(p, end, x);
  if (rx.ec != std::errc()) return std::nullopt;
  p = rx.ptr;
  if (std::string_view(p, end - p).substr(0, kY.size()) != kY) return std::nullopt;
  p += kY.size();
  if (p == end || !(*p == '-' || (*p >= '0' && *p <= '9'))) return std::nullopt;
  double y = 0;
  auto ry = std::from_chars(p, end, y);
  if (ry.ec != std::errc()) return std::nullopt;
  p = ry.ptr;
  if (std::string_view(p, end - p).substr(0, kS.size()) != kS) return std::nullopt;
  p += kS.size();
  const char* q = p;
  while (q != end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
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
      if (!v.is_number_integer())
        return std::unexpected("json: cannot unmarshal " + std::string(v.type_name()) +
                               " into Go struct field Perf.x of type int64");
    }
  }
  return s;
}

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
