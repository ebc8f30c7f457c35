/*
 * Reads threshold records from JSON and turns measured values into severity levels. Both loaders
 * read the file through slurp, parse it and hand an object to parseThresholds, which fills each
 * section through readLevel. They differ on failure: LoadThresholds returns an error that its
 * caller must handle, while LoadProcThresholds prints a message and reports the name as not found.
 * Absent or null members keep their defaults, but a member of the wrong type rejects the whole
 * record.
 */
#include "collector/collector/thresholds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/io.h"
#include "common/json_read.h"
#include "common/procfs.h"
#include "common/text.h"

namespace sondrel::collector {
namespace {

using nlohmann::json;

// Finds a member the way the file's other readers do: exact name first, then ignoring case.
const json* member(const json& obj, std::string_view name) {
  // The result points into `obj`, so it is valid only while that document lives and is unchanged.
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  std::string lower = common::toLower(name);
  // If several keys differ only in case and none is exact, the first in iteration order wins. Keys
  // are sorted by character code here, so "MINOR" comes before "Minor".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (common::toLower(i.key()) == lower) return &*i;
  }
  return nullptr;
}

// Each field is written as soon as it is read, so an error may leave `out` partly filled.
// parseThresholds drops its record in that case.
std::expected<void, std::string> readLevel(const json& obj, std::string_view section,
                                           ThresholdLevel& out) {
  const json* v = member(obj, section);
  // Absent and null mean the same: the section keeps its zeros and this is no error.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return std::unexpected("cannot read " + std::string(section) + " from " +
                           std::string(v->type_name()) + ", expected an object");
  }
  struct {
    std::string_view name;
    double* target;
  } fields[] = {{"minor", &out.minor}, {"major", &out.major}, {"critical", &out.critical}};
  for (auto& f : fields) {
    const json* n = member(*v, f.name);
    if (n == nullptr || n->is_null()) continue;
    if (!n->is_number()) {
      return std::unexpected("cannot read " + std::string(section) + "." + std::string(f.name) +
                             " from " + std::string(n->type_name()) + ", expected a number");
    }
    *f.target = n->get<double>();
  }
  return {};
}

std::expected<Thresholds, std::string> parseThresholds(const json& obj) {
  Thresholds t;
  // A null document or entry gives a default record: all thresholds zero and no filesystem
  // patterns.
  if (obj.is_null()) return t;
  if (!obj.is_object()) {
    return std::unexpected("cannot read thresholds from " + std::string(obj.type_name()) +
                           ", expected an object");
  }
  // A new section has to be added to this table as well as to the struct, or it is never read.
  // Member names not listed are ignored without a message.
  struct {
    std::string_view name;
    ThresholdLevel* target;
  } sections[] = {{"cpu_thresholds", &t.cpu_thresholds},
                  {"mem_thresholds", &t.mem_thresholds},
                  {"loadAvg5min_thresholds", &t.loadAvg5min_thresholds},
                  {"swap_thresholds", &t.swap_thresholds},
                  {"iostatRead_thresholds", &t.iostatRead_thresholds},
                  {"iostatWrite_thresholds", &t.iostatWrite_thresholds},
                  {"fs_thresholds", &t.fs_thresholds}};
  for (auto& s : sections) {
    if (auto r = readLevel(obj, s.name, *s.target); !r) return std::unexpected(r.error());
  }
  const json* fs = member(obj, "fs_monitored");
  if (fs != nullptr && !fs->is_null()) {
    if (!fs->is_string()) {
      return std::unexpected("cannot read fs_monitored from " + std::string(fs->type_name()) +
                             ", expected a string");
    }
    t.fs_monitored = fs->get<std::string>();
  }
  return t;
}

// The whole file; the error names the failing operation ("open <path>: ..." or "read ...").
// The first member says whether the path could not be opened at all: something there that opens
// but is not a file (a folder) counts as unreadable, not as missing.
std::expected<std::string, std::pair<bool, std::string>> slurp(const std::filesystem::path& p) {
  // These options ask for links and files of another owner to be refused, so such a threshold file
  // ends as an error.
  auto data = common::readFile(p.string(), {.noFollow = true, .ownedByEffectiveUser = true});
  if (!data) {
    const std::string& e = data.error();
    // The kind of failure is taken from the text of readFile's error, so this depends on its
    // wording. "open x: not a regular file" gives false and is reported as a reading error, while
    // other messages starting with "open " give true.
    return std::unexpected(
        std::pair{e.starts_with("open ") && !e.ends_with(": not a regular file"), e});
  }
  return std::move(*data);
}

}  // namespace

// Checks from the highest level down, so the first hit is the most severe. With limits 80, 90 and
// 95, a value of 92 is major with threshold 90, and exactly 90 is only minor. Zero is a real
// limit, not "off": if only minor is set to 70, a value of 5 exceeds the critical limit of 0. NaN
// fails every comparison and gives OK.
LevelCheck GetThresholdLevel(double value, const ThresholdLevel& t) {
  if (value > t.critical) return {std::string(kCritical), t.critical};
  if (value > t.major) return {std::string(kMajor), t.major};
  if (value > t.minor) return {std::string(kMinor), t.minor};
  return {std::string(kOK), 0};
}

std::string MaxSeverity(std::span<const std::string> levels) {
  if (levels.empty()) return std::string(kOK);
  const std::string* best = &levels[0];
  for (auto& l : levels) {
    // The strict comparison keeps the earliest of equally ranked levels.
    if (severityRank(l) > severityRank(*best)) best = &l;
  }
  return *best;
}

Result<Thresholds> LoadThresholds(const std::filesystem::path& fileName) {
  auto data = slurp(fileName);
  if (!data) {
    // The flag from slurp selects the wording only; both cases fail the load.
    const char* form =
        data.error().first ? "error opening thresholds file " : "error reading thresholds file ";
    return fail(form + fileName.string() + ": " + data.error().second);
  }
  auto doc = common::parseJson<json>(*data);
  if (!doc) {
    return fail("error parsing thresholds from " + fileName.string() + ": " + doc.error().brief());
  }
  auto t = parseThresholds(*doc);
  if (!t) return fail("error parsing thresholds from " + fileName.string() + ": " + t.error());
  return *t;
}

ProcThresholdsLookup LoadProcThresholds(std::string_view processName,
                                        const std::filesystem::path& filePath, std::FILE* out) {
  ProcThresholdsLookup result;
  auto data = slurp(filePath);
  if (!data) {
    std::fprintf(out, "\n ==> Error reading JSON file: %s", data.error().second.c_str());
    return result;
  }
  auto parsed = common::parseJson<json>(*data);
  // Moving the value out leaves `parsed` in its success state, so the test below still works.
  // `doc` must outlive `list`, which points into it.
  const json doc = parsed ? std::move(*parsed) : json();
  const json* list = nullptr;
  std::string err;
  if (!parsed) {
    err = parsed.error().brief();
  } else if (doc.is_object()) {
    list = member(doc, "procThresholds");
    if (list != nullptr && !list->is_null() && !list->is_array()) {
      err = "cannot read procThresholds from " + std::string(list->type_name()) +
            ", expected an array";
      list = nullptr;
    }
  } else if (!doc.is_null()) {
    err = "cannot read process thresholds from " + std::string(doc.type_name()) +
          ", expected an object";
  }
  if (!err.empty()) {
    std::fprintf(out, "\n ==> Error unmarshalling JSON: %s", err.c_str());
    return result;
  }
  // An absent or null list, or a null document, is a quiet "not found" with no message.
  if (list == nullptr || list->is_null()) return result;
  // The list is an array of objects keyed by process name, such as [{"web": {...}}, {"db":
  // {...}}]. Entries that are not objects are skipped.
  for (auto& entry : *list) {
    if (!entry.is_object()) continue;
    // Unlike the other members, the process name must match in case too.
    auto it = entry.find(processName);
    if (it == entry.end()) continue;
    // The first entry with the name decides. If its record is invalid the search ends as not
    // found, even when a later entry has the same name; a null record counts as found, with all
    // defaults.
    auto t = parseThresholds(*it);
    if (!t) {
      std::fprintf(out, "\n ==> Error unmarshalling JSON: %s", t.error().c_str());
      return result;
    }
    result.thresholds = *t;
    result.found = true;
    return result;
  }
  return result;
}

}  // namespace sondrel::collector
