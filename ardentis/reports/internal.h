#pragma once
// Pieces shared by the queries and the graph reports; private to this folder.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ardentis/store/store.h"

namespace re2 {
class RE2;
}

namespace ardentis::reports::detail {

/// The points of one sample bucket in [startTime, endTime): start marker (when a sample is in the
/// range), each sample's stored text followed by a comma, then the end marker. No brackets.
void appendPerfPoints(std::string& out, const store::Bucket& bucket, int64_t startTime,
                      int64_t endTime);

/// Compiles every pattern; the first that does not compile gives
/// "invalid regular expression <pattern>: <cause>".
std::expected<std::vector<std::unique_ptr<re2::RE2>>, std::string> compilePatterns(
    const std::vector<std::string>& patterns);

/// Whether any pattern matches somewhere in the mount point (not anchored).
bool matchesAny(const std::vector<std::unique_ptr<re2::RE2>>& res, std::string_view mountpoint);

/// Calls `fn` with each matching mount point of "system" "change"/"fs" and its stored timeline
/// value, in key order, inside one read transaction. Errors: the store's when "system" cannot be
/// opened, "bucket 'change' does not exist", "subbucket 'fs' does not exist".
store::Status forEachFsTimeline(
    store::Store& store, const std::vector<std::unique_ptr<re2::RE2>>& res,
    const std::function<void(const std::string& mountpoint, const std::string& stored)>& fn);

/// Appends `s` as a JSON string literal.
void appendJsonText(std::string& out, std::string_view s);

}  // namespace ardentis::reports::detail
