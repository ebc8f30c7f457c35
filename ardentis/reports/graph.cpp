// Graph reports: thresholds, timelines clipped to the requested range and performance samples of
// one process or of the host, and the agent host's own cpu and memory samples.
#include <re2/re2.h>

#include <array>
#include <nlohmann/json.hpp>

#include "ardentis/agent.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/reports/internal.h"
#include "ardentis/reports/reports.h"
#include "ardentis/settings/settings.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::reports {

namespace {

// Writes one [start,end,"status"] triple, such as [100,200,"OK"]. The comma depends on out being
// non-empty, so out must hold nothing but earlier segments.
void appendSegment(std::string& out, int64_t start, int64_t end, std::string_view status) {
  if (!out.empty()) out += ',';
  out += '[';
  out += std::to_string(start);
  out += ',';
  out += std::to_string(end);
  out += ',';
  detail::appendJsonText(out, status);
  out += ']';
}

// "},]" can only come from a list written with a comma after its last object; the document is
// repaired as a whole before it leaves.
void repairTrailingCommas(std::string& doc) {
  size_t pos = doc.find("},]");
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(doc.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(doc, from, pos - from);
    out += "}]";
    // Skips the three characters just replaced. As an example, [{"a":1},] is copied up to the
    // brace, gets "}]" and continues after the bracket.
    from = pos + 3;
    pos = doc.find("},]", from);
  }
  out.append(doc, from, std::string::npos);
  doc = std::move(out);
}

// The segment list of one stored timeline (array text from getDataChange) over [a, b].
std::string segmentsOf(Logger& logger, std::string_view what, const std::string& arrayText,
                       int64_t a, int64_t b) {
  auto periods = decodeTimeline(arrayText);
  if (!periods) {
    logger.error("reportGraph - [{}] timeline could not be read, shown as UNKNOWN", what);
    // An empty period list makes clipTimeline return one UNKNOWN segment over the range, so
    // unreadable text does not fail the report.
    periods.emplace();
  }
  return clipTimeline(*periods, a, b);
}

// Builds a JSON object piece by piece. A size above 1 means something follows the opening brace
// and a comma is due. Names and contents go in unescaped, so contents must already be valid JSON,
// and the user of the Doc appends the closing brace.
struct Doc {
  std::string out = "{";
  void member(std::string_view name, std::string_view content) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += content;
  }
  void list(std::string_view name, std::string_view segments) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":[";
    out += segments;
    out += ']';
  }
};

// Paired by index with evaluation::kProcMetricNames: entry m names the members of metric m, so
// both lists must keep the same order and length.
constexpr std::array<std::string_view, 5> kProcSuffix{"Cpu", "Mem", "Swap", "IostatRead",
                                                      "IostatWrite"};

}  // namespace

// All or nothing: one malformed entry rejects the whole timeline. An empty array is valid and
// gives an empty vector, which callers can tell apart from nullopt.
std::optional<std::vector<Period>> decodeTimeline(std::string_view arrayText) {
  auto parsed = common::parseJson(arrayText);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  std::vector<Period> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_object()) return std::nullopt;
    Period p;
    auto s = item.find("s");
    auto e = item.find("e");
    auto v = item.find("v");
    // Each find result is compared with end() before it is dereferenced, so the order of these
    // tests matters. A time written as 1.0 or "1" is refused.
    if (s == item.end() || !s->is_number_integer() || e == item.end() || !e->is_number_integer() ||
        v == item.end() || !v->is_string())
      return std::nullopt;
    p.s = s->get<int64_t>();
    p.e = e->get<int64_t>();
    p.v = v->get<std::string>();
    out.push_back(std::move(p));
  }
  return out;
}

// Walks the periods in order, so they must be sorted by time. With the range 100 to 200, a period
// 50-150 "OK" followed by 150-300 "CRIT" gives [100,150,"OK"],[150,200,"CRIT"]. A lone period
// 120-160 "OK" gives UNKNOWN for 100-120, OK for 120-160 and UNKNOWN for 160-200.
std::string clipTimeline(const std::vector<Period>& periods, int64_t a, int64_t b) {
  std::string out;
  bool first = true;
  bool open = true;
  int64_t lastEnd = 0;
  for (const auto& p : periods) {
    // A period that starts after the range ends the walk before it counts as the last end seen:
    // the closing UNKNOWN segment must end at b, never start after it.
    if (p.s > b) break;
    // Recorded even for periods that end before the range, which is why the closing segment has to
    // raise it to a.
    lastEnd = p.e;
    if (p.e < a) continue;
    if (p.s < a) {
      if (p.e < b) {
        appendSegment(out, a, p.e, p.v);
        first = false;
      } else {
        appendSegment(out, a, b, p.v);
      }
    } else if (p.e < b) {
      if (first) appendSegment(out, a, p.s, "UNKNOWN");
      appendSegment(out, p.s, p.e, p.v);
      first = false;
    } else {
      appendSegment(out, p.s, b, p.v);
    }
    // Becomes false once a period reaches b, as the range is then covered to its end.
    open = p.e < b;
  }
  // With no period in the range, this single segment spans all of a to b.
  if (open) appendSegment(out, lastEnd < a ? a : lastEnd, b, "UNKNOWN");
  return out;
}

// Gathers all stored data first and assembles the document only if every read succeeded. An
// unknown type is answered with 200 and an empty body, before the store is touched.
GraphReport buildReportGraph(Agent& agent, const std::string& type, const std::string& key,
                             int64_t startTime, int64_t endTime) {
  if (type != "process" && type != "system") return {200, ""};
  Logger& logger = agent.logger;
  store::Store& store = agent.store;
  auto snapshot = agent.settings.get();
  const evaluation::EvaluationSettings es = settings::evaluationSettings(*snapshot);
  const evaluation::Context ectx = evaluation::contextOf(agent);

  bool failed = false;
  // Records a failure without stopping, so one request logs every read that went wrong before it
  // answers 500.
  auto note = [&](const QueryResult& r, std::string_view what) {
    if (r.ok()) return;
    failed = true;
    logger.error("reportGraph [{}] - [{}] {}: {}", type, key, what, *r.error);
  };

  Doc doc;
  if (type == "process") {
    std::array<std::string, 5> thresholds, timelines, hists;
    for (size_t m = 0; m < evaluation::kProcMetricNames.size(); ++m) {
      const std::string metric(evaluation::kProcMetricNames[m]);
      thresholds[m] = evaluation::getThresholds(ectx, es, "process", es.procAuto[m], metric, key);
      auto change = getDataChange(store, "process", metric, key);
      note(change, "timeline " + metric);
      timelines[m] = segmentsOf(logger, metric, change.text, startTime, endTime);
      auto perf = getDataPerf(store, "process", metric, key, startTime, endTime);
      note(perf, "performance " + metric);
      hists[m] = std::move(perf.text);
    }
    if (!failed) {
      for (size_t m = 0; m < 5; ++m)
        doc.member("thresh" + std::string(kProcSuffix[m]), thresholds[m]);
      for (size_t m = 0; m < 5; ++m)
        doc.list("timeline" + std::string(kProcSuffix[m]), timelines[m]);
      for (size_t m = 0; m < 5; ++m) doc.member("hist" + std::string(kProcSuffix[m]), hists[m]);
    }
  } else {
    const auto patterns = fsPatterns(snapshot->thisDiscoFSGMonitored);
    // name is the key used in the store, suffix the ending of the member names in the document.
    struct Metric {
      const char* name;
      const char* suffix;
    };
    constexpr std::array<Metric, 3> kMetrics{
        {{"cpu", "Cpu"}, {"mem", "Mem"}, {"loadAvg5min", "LoadAvg5min"}}};
    std::array<std::string, 3> timelines, hists;
    for (size_t m = 0; m < kMetrics.size(); ++m) {
      auto change = getDataChange(store, "system", kMetrics[m].name, "");
      note(change, std::string("timeline ") + kMetrics[m].name);
      timelines[m] = segmentsOf(logger, kMetrics[m].name, change.text, startTime, endTime);
      auto perf = getDataPerf(store, "system", kMetrics[m].name, "", startTime, endTime);
      note(perf, std::string("performance ") + kMetrics[m].name);
      hists[m] = std::move(perf.text);
    }
    // Each filesystem's timeline is clipped on its own; the stored values are read in the same
    // way getFsDataChange reads them.
    std::string timelineFs = "[";
    auto res = detail::compilePatterns(patterns);
    if (!res) {
      // Wraps the pattern error in a QueryResult so that it is logged and counted like a failed
      // read.
      note(QueryResult{std::string(kStatusError), res.error()}, "timeline fs");
    } else {
      bool firstFs = true;
      auto st = detail::forEachFsTimeline(
          store, *res, [&](const std::string& mountpoint, const std::string& stored) {
            // The separator goes before each entry but the first, so this list never ends in a
            // comma.
            if (!firstFs) timelineFs += ',';
            firstFs = false;
            timelineFs += "{\"fs\":";
            detail::appendJsonText(timelineFs, mountpoint);
            timelineFs += ",\"timeline\":[";
            // The stored text is the bare list of periods; the brackets turn it into the array
            // that decodeTimeline requires. An unreadable timeline shows as UNKNOWN for its own
            // filesystem and leaves the others intact.
            timelineFs += segmentsOf(logger, mountpoint, "[" + stored + "]", startTime, endTime);
            timelineFs += "]}";
          });
      if (!st) note(QueryResult{"[]", st.error().message}, "timeline fs");
    }
    timelineFs += ']';
    auto histFs = getFsDataPerf(store, patterns, startTime, endTime);
    note(histFs, "performance fs");

    if (!failed) {
      // Host metrics pass false where the process branch passes es.procAuto[m], and they have no
      // key.
      doc.member("threshCpu", evaluation::getThresholds(ectx, es, "system", false, "cpu", ""));
      doc.member("threshMem", evaluation::getThresholds(ectx, es, "system", false, "mem", ""));
      doc.member("threshFS", evaluation::getThresholds(ectx, es, "system", false, "fs", ""));
      doc.member("threshLoadAvg5min",
                 evaluation::getThresholds(ectx, es, "system", false, "loadAvg5min", ""));
      for (size_t m = 0; m < kMetrics.size(); ++m)
        doc.list(std::string("timeline") + kMetrics[m].suffix, timelines[m]);
      doc.member("timelineFs", timelineFs);
      for (size_t m = 0; m < kMetrics.size(); ++m)
        doc.member(std::string("hist") + kMetrics[m].suffix, hists[m]);
      doc.member("histFs", histFs.text);
    }
  }
  if (failed)
    return {500, "reportGraph [" + type + "] - [" + key + "] Failed: could not get data graph"};
  doc.out += '}';
  // Runs once the document is closed, because the texts read from the store were inserted as they
  // came and may carry the trailing comma.
  repairTrailingCommas(doc.out);
  if (logger.enabled(Level::Trace))
    logger.trace("reportGraph [{}] - [{}] dataGraph: {}", type, key, doc.out);
  return {200, std::move(doc.out)};
}

GraphReport buildSysMetricsGraph(Agent& agent, int64_t startTime, int64_t endTime) {
  Logger& logger = agent.logger;
  // Both reads run before either result decides the answer, so a double failure logs both causes.
  auto cpu = getDataSysMetrics(agent.store, "cpu", "overall", startTime, endTime);
  if (!cpu.ok()) logger.error("reportSysMetricsGraph - get CPU data with error: {}", *cpu.error);
  auto mem = getDataSysMetrics(agent.store, "memory", "used_percent", startTime, endTime);
  if (!mem.ok()) logger.error("reportSysMetricsGraph - get Memory data with error: {}", *mem.error);
  if (!cpu.ok() || !mem.ok())
    return {500, "reportSysMetricsGraph - Failed: could not get data graph"};
  std::string doc;
  // The fixed text takes 7 + 7 + 1 = 15 characters, so 16 extra is enough to build the document
  // without a second allocation.
  doc.reserve(cpu.text.size() + mem.text.size() + 16);
  doc += "{\"cpu\":";
  doc += cpu.text;
  doc += ",\"mem\":";
  doc += mem.text;
  doc += '}';
  if (logger.enabled(Level::Trace)) logger.trace("reportSysMetricsGraph - dataGraph: {}", doc);
  return {200, std::move(doc)};
}

}  // namespace ardentis::reports
