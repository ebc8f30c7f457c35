/*
 * Cuts chosen members out of collector JSON as raw text and assembles the size-capped copy from
 * them. A parser first accepts the whole text, then a light scan finds where each value begins and
 * ends and yields views into that text. The builder applies the scan to the metrics, again to the
 * nested system object, and finally to the alerts just to check them. Whatever is kept is copied
 * into owned strings before the scanned text goes away.
 */
#include "ardentis/discovery/collector_output.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/io.h"
#include "common/utf8.h"

namespace ardentis::discovery {

namespace {

constexpr size_t npos = std::string_view::npos;

size_t skipWhitespace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` at an opening quote: the index just past the closing quote.
size_t endOfString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// `i` at the first character of a value: the index just past it. Nesting is counted, not
// recursed into, so no depth costs stack.
size_t endOfValue(std::string_view s, size_t i) {
  if (i >= s.size()) return npos;
  if (s[i] == '"') return endOfString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, since the parser has already checked that they match.
    // For {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9.
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are jumped over whole, so brackets inside them do not change the depth.
      if (c == '"') {
        i = endOfString(s, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  // Numbers, true, false and null run to the next delimiter; an empty run is reported as npos.
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r')
    ++i;
  return i == start ? npos : i;
}

}  // namespace

// The returned views point into `json`, which must outlive the map. An empty object gives an empty
// map, not nullopt.
std::optional<std::map<std::string, std::string_view, std::less<>>> topLevelMembers(
    std::string_view json, const std::vector<std::string_view>& names) {
  // Well-formedness is left to the full parser (no document is built); the walk below then only
  // has to find where each member's value starts and ends.
  if (!nlohmann::json::accept(json)) return std::nullopt;
  std::map<std::string, std::string_view, std::less<>> out;
  size_t i = skipWhitespace(json, 0);
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  i = skipWhitespace(json, i + 1);
  if (i < json.size() && json[i] == '}') return out;
  while (i < json.size()) {
    if (json[i] != '"') return std::nullopt;
    size_t keyEnd = endOfString(json, i);
    if (keyEnd == npos) return std::nullopt;
    // Drops both quotes: in {"ab":1}, i is 1 and keyEnd is 5, so the key has 5 - 1 - 2 = 2
    // characters.
    std::string_view key = json.substr(i + 1, keyEnd - i - 2);
    i = skipWhitespace(json, keyEnd);
    if (i >= json.size() || json[i] != ':') return std::nullopt;
    i = skipWhitespace(json, i + 1);
    size_t valueEnd = endOfValue(json, i);
    if (valueEnd == npos) return std::nullopt;
    for (std::string_view name : names) {
      // The parser accepts duplicate keys, so the contains() test is what makes the first one win.
      if (name == key && !out.contains(key))
        out.emplace(std::string(key), json.substr(i, valueEnd - i));
    }
    i = skipWhitespace(json, valueEnd);
    if (i < json.size() && json[i] == ',') {
      i = skipWhitespace(json, i + 1);
      continue;
    }
    if (i < json.size() && json[i] == '}') return out;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<KeptCollectorOutput> makeKeptCollectorOutput(std::string_view metricsText,
                                                           std::string_view alertsText) {
  // Ill-formed UTF-8 is read as U+FFFD, as the evaluation reads it; what is kept is then always
  // text a browser's JSON reader takes.
  const std::string metrics = common::toValidUtf8(metricsText);
  // These views point into the local `metrics`, hence the std::string copies below.
  auto members = topLevelMembers(
      metrics, {"SystemMetrics", "NetworkMetrics", "ProcessMetrics", "CytoscapeData"});
  if (!members) return std::nullopt;
  KeptCollectorOutput kept;
  auto member = [&](std::string_view name) -> std::string_view {
    auto it = members->find(name);
    // An absent member becomes an empty view, which passes the size caps and is stored as empty
    // text without being listed as omitted.
    return it == members->end() ? std::string_view() : it->second;
  };
  // A null or otherwise non-object value is skipped, leaving the time at 0 and the host name
  // empty.
  if (auto sys = member("SystemMetrics"); sys.starts_with("{")) {
    if (auto inner = topLevelMembers(sys, {"CollectTime", "Hostname"})) {
      if (auto it = inner->find("CollectTime"); it != inner->end()) {
        // Whole milliseconds; a real number or anything else leaves 0.
        int64_t v = 0;
        auto [end, ec] =
            std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
        // The number must fill the whole value: 1700000000000 is kept, while 1.7e12 stops at the
        // point and an overflowing number sets ec, so both leave 0.
        if (ec == std::errc() && end == it->second.data() + it->second.size()) kept.collectTime = v;
      }
      if (auto it = inner->find("Hostname"); it != inner->end() && it->second.starts_with("\""))
        kept.hostnameJson = std::string(it->second);
    }
  }
  std::string_view graph = member("CytoscapeData");
  std::string_view network = member("NetworkMetrics");
  // The two share one cap of 8 MiB and are kept or omitted together: 5 MiB plus 4 MiB drops both,
  // though each would fit alone.
  if (graph.size() + network.size() <= kMaxKeptGraphBytes) {
    kept.cytoscapeData = std::string(graph);
    kept.networkMetrics = std::string(network);
  } else {
    kept.omitted.emplace_back("CytoscapeData");
    kept.omitted.emplace_back("NetworkMetrics");
  }
  std::string_view processes = member("ProcessMetrics");
  if (processes.size() <= kMaxKeptProcessesBytes) {
    kept.processMetrics = std::string(processes);
  } else {
    kept.omitted.emplace_back("ProcessMetrics");
  }
  // Checked before converting and parsing, so an oversized text costs neither.
  if (alertsText.size() > kMaxKeptAlertsBytes) {
    kept.omitted.emplace_back("alerts");
  } else {
    std::string alerts = common::toValidUtf8(alertsText);
    // With no names requested this only tests for a single JSON object. The resulting map holds no
    // views, so moving `alerts` afterwards leaves nothing dangling. Invalid text is not listed in
    // `omitted`.
    auto probe = topLevelMembers(alerts, {});
    if (probe) kept.alerts = std::move(alerts);
  }
  return kept;
}

std::optional<std::string> readFileUpTo(const std::string& path, size_t maxBytes) {
  auto read = common::readFile(path, common::ReadOptions{.maxBytes = maxBytes});
  // The reason for the failure is discarded, so callers cannot tell a missing file from one that
  // is too large.
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace ardentis::discovery
