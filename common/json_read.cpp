/*
 * Scans iteratively with a depth counter and an in-string flag, so parseJson can measure hostile
 * nesting before parsing without using stack per level.
 */
#include "common/json_read.h"

#include <fmt/format.h>

namespace common {

std::string jsonTooDeepMessage(size_t limit) {
  return fmt::format("JSON nested deeper than {} levels", limit);
}

bool jsonNestedDeeper(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With limit 2, the third unclosed opener ends the scan.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer at depth zero is ignored, since the unsigned counter would wrap.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace common
