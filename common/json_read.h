#pragma once
// Reading JSON that comes from outside the code at hand (request bodies, stored records, the
// configuration file, the collector's files, threshold files, token claims) with a bound on its
// nesting.
//
// nlohmann's parser keeps its own stack, but dump(), copies, comparisons and our own walkers
// recurse once per level: a document nested a hundred thousand levels deep parses fine and then
// overflows the thread's stack somewhere far from the parse. Nothing either program writes
// nests deeper than a handful of levels, so input nested deeper than kMaxJsonDepth is refused
// before it is parsed.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common {

/// Deepest nesting of arrays and objects accepted from outside (a top-level object is level 1).
inline constexpr size_t kMaxJsonDepth = 64;

/// The refusal text for input nested deeper than `limit`.
std::string jsonTooDeepMessage(size_t limit = kMaxJsonDepth);

/// Whether arrays and objects in `text` nest deeper than `limit` levels. One linear pass that
/// skips the contents of strings. For valid JSON the count is exact; for invalid JSON it counts
/// at least as deep as the parser gets before it stops at the first bad token.
bool jsonNestedDeeper(std::string_view text, size_t limit = kMaxJsonDepth);

struct JsonReadError {
  /// The parser's own message for malformed input ("[json.exception.parse_error.101] parse
  /// error at line 1, ..."), jsonTooDeepMessage() for input nested too deep.
  std::string message;
  bool tooDeep = false;
  /// "invalid JSON" for malformed input, the nesting message for input nested too deep.
  std::string brief() const { return tooDeep ? message : std::string("invalid JSON"); }
};

/// Parses `text` as one JSON document (nothing but blanks may follow it). Input nested deeper
/// than `limit` is refused before it is parsed. `Json` is nlohmann::json or
/// nlohmann::ordered_json.
template <typename Json = nlohmann::json>
std::expected<Json, JsonReadError> parseJson(std::string_view text, size_t limit = kMaxJsonDepth) {
  if (jsonNestedDeeper(text, limit)) {
    return std::unexpected(JsonReadError{jsonTooDeepMessage(limit), true});
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonReadError{e.what(), false});
  }
}

}  // namespace common
