#pragma once
// Reports for the webserver's charts: status timelines and performance samples of one item over a
// time range, assembled straight from the stored record texts (the records are never decoded and
// re-encoded on the way out), and the graph documents built from them.
//
// Every query runs in one read transaction of its database, so it may run while an evaluation
// writes and shows the last committed pass. Times are Unix epoch milliseconds; a range
// [startTime, endTime) keeps samples with startTime <= key < endTime.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis {
struct Agent;
namespace store {
class Store;
}
}  // namespace ardentis

namespace ardentis::reports {

/// A query's text and, when something failed, the error (the text is then the fallback the
/// caller can still use: "[]", the end marker alone or "status_error").
struct QueryResult {
  std::string text;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

inline constexpr std::string_view kStatusError = "status_error";

/// {"x":<startTime>,"y":0,"m":"N/A"}, with its comma: the synthetic first point of a range.
std::string startMarker(int64_t startTime);
/// {"x":<endTime>,"y":0,"m":"N/A"}: the synthetic last point of a range.
std::string endMarker(int64_t endTime);

/// The stored timeline of one metric as a JSON array: database "process" reads
/// "change"/item/metric key item, "system" reads "change"/metric key metric; any other database
/// gives "[]". A missing bucket or key gives "[]" without error; a database that cannot be
/// opened gives "[]" and the error.
QueryResult getDataChange(store::Store& store, const std::string& database,
                          const std::string& metric, const std::string& item);

/// The samples of "perf"/item/metric ("process") or "perf"/metric ("system") in the range, as
/// stored, framed by the range markers and enclosed in "[" "]". A missing bucket gives the end
/// marker alone; a database that cannot be opened gives "status_error" and the error.
QueryResult getDataPerf(store::Store& store, const std::string& database, const std::string& metric,
                        const std::string& item, int64_t startTime, int64_t endTime);

/// [{"fs":"<mount point>","timeline":[<stored periods>]},...] for every mount point of
/// "system" "change"/"fs" that one of `patterns` (RE2, unanchored) matches; mount points are
/// written as JSON strings. Errors: "invalid regular expression <p>: <cause>" (text
/// "status_error"), "bucket 'change' does not exist" / "subbucket 'fs' does not exist" (text
/// "[]"), an unopenable database (text "status_error").
QueryResult getFsDataChange(store::Store& store, const std::vector<std::string>& patterns);

/// [{"<mount point>":[<points as getDataPerf>]},...] for every matching filesystem of "system"
/// "perf"/"fs". Errors as getFsDataChange, with "bucket 'perf' does not exist".
QueryResult getFsDataPerf(store::Store& store, const std::vector<std::string>& patterns,
                          int64_t startTime, int64_t endTime);

/// Plain points {"x":<key>,"y":<stored value>} of the "metrics" database, bucket/subbucket, in the
/// range, framed by {"x":<start>,"y":0}, (when a sample lies in the range) and
/// {"x":<end>,"y":0}, enclosed in "[" "]". A missing bucket gives the end marker alone; a
/// database that cannot be opened gives "status_error" and the error.
QueryResult getDataSysMetrics(store::Store& store, const std::string& bucket,
                              const std::string& subbucket, int64_t startTime, int64_t endTime);

/// One period of a stored timeline.
struct Period {
  int64_t s = 0;
  int64_t e = 0;
  std::string v;
};

/// The periods of a timeline array text (as getDataChange returns it), oldest first; nullopt when
/// the text is not an array of periods.
std::optional<std::vector<Period>> decodeTimeline(std::string_view arrayText);

/// The segments [start,end,"status"] that cover [a, b]: the periods cut to the range with
/// "UNKNOWN" where nothing is stored, separated by commas (no enclosing brackets). Never yields a
/// segment that ends before it starts.
std::string clipTimeline(const std::vector<Period>& periods, int64_t a, int64_t b);

/// The monitored-filesystem setting turned into patterns: blanks removed, split at commas.
std::vector<std::string> fsPatterns(std::string_view discoFSGMonitored);

/// A report document and the status it is answered with.
struct GraphReport {
  unsigned status = 200;
  std::string body;
};

/// The graph document of `type` ("process" or "system"; `key` is the process name and is ignored
/// for "system") over [startTime, endTime): 200 and the document, 500 and the failure text when a
/// timeline or performance query failed, 200 and an empty body for any other type. Reads the
/// working settings once for the thresholds and the filesystem patterns.
GraphReport buildReportGraph(Agent& agent, const std::string& type, const std::string& key,
                             int64_t startTime, int64_t endTime);

/// The host self-metrics document {"cpu":[points],"mem":[points]}: 200 and the document, or 500
/// and the failure text when either series could not be read.
GraphReport buildSysMetricsGraph(Agent& agent, int64_t startTime, int64_t endTime);

}  // namespace ardentis::reports
