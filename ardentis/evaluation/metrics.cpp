// Reading of the collector's metrics file and the script placeholders.
#include <nlohmann/json.hpp>

#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "common/json_read.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ardentis::evaluation {

namespace {

using json = nlohmann::json;

// Decodes members into fields the way the file has always been read: names without regard to
// case, null leaves a field as it is, a value of the wrong type is skipped and the first such
// problem reported, the rest still decoded.
class Decoder {
 public:
  // Set once per Decoder, so decodeMetrics shares a single one over the whole document.
  // nlohmann::json hands out members sorted by key, so "first" means first in that order, not
  // first in the file.
  std::optional<std::string> error;

  // The text follows the wording of Go's JSON package. A "cpuPercent" given as a string, for
  // instance, yields "json: cannot unmarshal string into Go struct field ProcessMetrics.CPUPercent
  // of type float64".
  void typeError(const json& v, std::string_view field, std::string_view type) {
    if (!error)
      error = "json: cannot unmarshal " + std::string(v.type_name()) + " into Go struct field " +
              std::string(field) + " of type " + std::string(type);
  }
  void real(const json& v, double& out, std::string_view field) {
    if (v.is_null()) return;
    // Integers count as numbers here, so 5 is accepted and becomes 5.0.
    if (!v.is_number()) return typeError(v, field, "float64");
    out = v.get<double>();
  }
  void unsignedInt(const json& v, uint64_t& out, std::string_view field) {
    if (v.is_null()) return;
    // The parser stores a non-negative integer literal as unsigned, so 12 passes while -1 and 12.0
    // are type errors and leave the field at its earlier value.
    if (!v.is_number_unsigned()) return typeError(v, field, "uint64");
    out = v.get<uint64_t>();
  }
  void signedInt(const json& v, int64_t& out, std::string_view field) {
    if (v.is_null()) return;
    // True for signed and unsigned storage alike, so 7 and -7 both pass, while 7.0 is reported and
    // skipped.
    if (!v.is_number_integer()) return typeError(v, field, "int");
    out = v.get<int64_t>();
  }
  void text(const json& v, std::string& out, std::string_view field) {
    if (v.is_null()) return;
    if (!v.is_string()) return typeError(v, field, "string");
    out = v.get<std::string>();
  }
  // Calls `fn(lowerKey, value)` for each member of an object; anything else but null is a type
  // error.
  template <typename Fn>
  void members(const json& v, std::string_view field, std::string_view type, Fn&& fn) {
    if (v.is_null()) return;
    if (!v.is_object()) return typeError(v, field, type);
    // Two spellings of one name both reach `fn`, and for a plain field the later one wins.
    // Capitals sort first, so {"PID":1,"pid":2} ends up as 2.
    for (const auto& [k, val] : v.items()) fn(common::toLower(k), val);
  }
};

// Never fails as a whole: an entry that is not an object is noted in `d` and comes back with its
// defaults. An entry that ends up without a name is skipped later by processMetricsKV.
ProcessMetrics decodeProcess(Decoder& d, const json& v) {
  ProcessMetrics p;
  d.members(
      v, "Metrics.ProcessMetrics", "ProcessMetrics", [&](const std::string& k, const json& x) {
        if (k == "pid")
          d.signedInt(x, p.pid, "ProcessMetrics.PID");
        else if (k == "name")
          d.text(x, p.name, "ProcessMetrics.Name");
        else if (k == "cpupercent")
          d.real(x, p.cpuPercent, "ProcessMetrics.CPUPercent");
        else if (k == "swap")
          d.unsignedInt(x, p.swap, "ProcessMetrics.Swap");
        else if (k == "rootcause")
          d.text(x, p.rootCause, "ProcessMetrics.RootCause");
        else if (k == "meminfo")
          d.members(x, "ProcessMetrics.MemInfo", "MemInfo",
                    [&](const std::string& mk, const json& mv) {
                      // Kept in the unit of the file. evaluateProcess divides it by 1048576 before
                      // comparing, whereas swap is compared as it arrives.
                      if (mk == "rss") d.unsignedInt(mv, p.rss, "ProcessMetrics.MemInfo.rss");
                    });
        else if (k == "iostats")
          d.members(x, "ProcessMetrics.IOStats", "IOStats",
                    [&](const std::string& ik, const json& iv) {
                      if (ik == "readbytespersec")
                        d.real(iv, p.readBytesPerSec, "ProcessMetrics.IOStats.readBytesPerSec");
                      else if (ik == "writebytespersec")
                        d.real(iv, p.writeBytesPerSec, "ProcessMetrics.IOStats.writeBytesPerSec");
                      else if (ik == "readlatencyavg")
                        d.real(iv, p.readLatencyAvg, "ProcessMetrics.IOStats.readLatencyAvg");
                      else if (ik == "writelatencyavg")
                        d.real(iv, p.writeLatencyAvg, "ProcessMetrics.IOStats.writeLatencyAvg");
                    });
      });
  return p;
}

// Writes into the caller's struct instead of returning a new one, so members that are absent, null
// or of the wrong type keep what `s` already held.
void decodeSystem(Decoder& d, const json& v, SystemMetrics& s) {
  d.members(v, "Metrics.SystemMetrics", "SystemMetrics", [&](const std::string& k, const json& x) {
    if (k == "cpu")
      d.members(x, "SystemMetrics.cpu", "CPU", [&](const std::string& ck, const json& cv) {
        if (ck == "cpupercent") d.real(cv, s.cpuPercent, "SystemMetrics.cpu.CPUPercent");
      });
    else if (k == "memory")
      d.members(x, "SystemMetrics.memory", "Memory", [&](const std::string& mk, const json& mv) {
        if (mk == "usedpercent") d.real(mv, s.memUsedPercent, "SystemMetrics.memory.UsedPercent");
      });
    else if (k == "loadavg5min")
      d.members(x, "SystemMetrics.loadAvg5min", "LoadAvg",
                [&](const std::string& lk, const json& lv) {
                  // The name occurs twice in the file, as an object and as the number inside it:
                  // {"loadAvg5min":{"loadAvg5min":0.5}}.
                  if (lk == "loadavg5min")
                    d.real(lv, s.loadAvg5min, "SystemMetrics.loadAvg5min.LoadAvg5min");
                });
    else if (k == "filesystems") {
      // Leaves only the lambda for this member; the remaining system members are still decoded.
      if (x.is_null()) return;
      if (!x.is_array()) return d.typeError(x, "SystemMetrics.filesystems", "[]Filesystem");
      // Cleared only after the type check, so a value of the wrong type does not cost a list that
      // was already read, and a second spelling of the key replaces the list instead of adding to
      // it.
      s.filesystems.clear();
      for (const auto& f : x) {
        Filesystem fs;
        d.members(f, "SystemMetrics.filesystems", "Filesystem",
                  [&](const std::string& fk, const json& fv) {
                    if (fk == "usedpercent")
                      d.real(fv, fs.usedPercent, "Filesystem.UsedPercent");
                    else if (fk == "mountpoint")
                      d.text(fv, fs.mountpoint, "Filesystem.Mountpoint");
                  });
        // Appended even when the entry was null or not an object; it then carries the defaults of
        // Filesystem.
        s.filesystems.push_back(std::move(fs));
      }
    }
  });
}

}  // namespace

// The error and the metrics are not alternatives. After a type problem the result holds the error
// together with everything that could be decoded; after a syntax error it holds the error and
// untouched defaults.
DecodedMetrics decodeMetrics(std::string_view text) {
  DecodedMetrics out;
  // The collector copies process names and mount points from the system as they are; a byte
  // that is not UTF-8 must not cost the whole file.
  auto parsed = common::parseJson<json>(common::toValidUtf8(text));
  if (!parsed) {
    out.error = parsed.error().message;
    return out;
  }
  const json& doc = *parsed;
  Decoder d;
  if (!doc.is_object()) {
    // A document that is just null counts as empty: defaults, and no error.
    if (!doc.is_null())
      out.error = "json: cannot unmarshal " + std::string(doc.type_name()) +
                  " into Go value of type Metrics";
    return out;
  }
  for (const auto& [k, v] : doc.items()) {
    std::string lk = common::toLower(k);
    if (lk == "processmetrics") {
      if (v.is_null()) continue;
      if (!v.is_array()) {
        d.typeError(v, "Metrics.ProcessMetrics", "[]ProcessMetrics");
        // Goes on with the next member, so a bad process list does not prevent the system metrics
        // from being read.
        continue;
      }
      out.metrics.processMetrics.clear();
      for (const auto& p : v) out.metrics.processMetrics.push_back(decodeProcess(d, p));
    } else if (lk == "systemmetrics") {
      decodeSystem(d, v, out.metrics.systemMetrics);
    }
  }
  // Taken over only here because `d` gathers problems across all members; the returns above happen
  // before anything was decoded through it.
  out.error = d.error;
  return out;
}

// Runs the process pass and then the system pass over one decoded file. Nothing is returned to the
// caller: each failure is only logged, and a failed process pass does not hold back the system
// pass.
void evaluateDiscoveryData(const Context& ctx, const EvaluationSettings& settings,
                           Dispatcher& dispatcher, std::string_view content) {
  auto decoded = decodeMetrics(content);
  // No return here: both passes still run on whatever was decoded, which is the defaults if the
  // text did not parse.
  if (decoded.error)
    ctx.logger.error("discoveryDataFile - The file content is not valid JSON: {}", *decoded.error);
  const auto& m = decoded.metrics;
  const auto& sys = m.systemMetrics;
  auto proc = processMetricsKV(ctx, settings, dispatcher, m.processMetrics, sys.filesystems,
                               sys.cpuPercent, sys.memUsedPercent, sys.loadAvg5min);
  if (!proc)
    ctx.logger.error("discoveryDataFile - failed to store the process metrics in KV: {}",
                     proc.error().message);
  else
    ctx.logger.debug("discoveryDataFile - process metrics stored successfully");
  auto host = systemMetricsKV(ctx, settings, dispatcher, m.processMetrics, sys.filesystems,
                              sys.cpuPercent, sys.memUsedPercent, sys.loadAvg5min);
  if (!host)
    ctx.logger.error("discoveryDataFile - failed to store the system metrics in KV: {}",
                     host.error().message);
  else
    ctx.logger.debug("discoveryDataFile - system metrics stored successfully");
}

AlertRequest makeAlert(std::string oldStatus, std::string newStatus, std::string result,
                       std::string title, std::string message, std::string_view scriptTemplate,
                       const PlaceholderValues& values) {
  AlertRequest a;
  a.oldStatus = std::move(oldStatus);
  a.newStatus = std::move(newStatus);
  a.resultStatusChange = std::move(result);
  a.title = std::move(title);
  a.message = std::move(message);
  // The filled script travels together with its raw template and the values, so whoever handles
  // the alert has both forms. The template is copied because the view belongs to the caller.
  a.script = replacePlaceholders(scriptTemplate, values);
  a.scriptTemplate = std::string(scriptTemplate);
  a.scriptValues.assign(values.begin(), values.end());
  return a;
}

// A single scan from left to right. Inserted values are not scanned again, so a value that itself
// contains "$status" stays literal. Keys have to begin with "$", since a lookup happens only at
// that character. With "$name" set to "db-1", the text "$name:$x" becomes "db-1:$x".
std::string replacePlaceholders(
    std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '$') {
      // Of several placeholders starting here the longest wins, so "$name" never cuts a longer
      // placeholder that begins with it.
      const std::pair<std::string_view, std::string>* best = nullptr;
      // The strict comparison of lengths means that of two equal keys the one listed first is
      // used.
      for (const auto& pv : values)
        if (text.substr(i).starts_with(pv.first) &&
            (best == nullptr || pv.first.size() > best->first.size()))
          best = &pv;
      if (best != nullptr) {
        out += best->second;
        i += best->first.size();
        replaced = true;
      }
    }
    // Copies one byte and moves on, which also covers a "$" that starts no known placeholder.
    // Multi-byte characters survive because their bytes are copied unchanged and in order.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace ardentis::evaluation
