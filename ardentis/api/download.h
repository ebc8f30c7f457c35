#pragma once
// Files sent as attachments: the four download headers, then the file served like a static file
// (Last-Modified, Accept-Ranges, conditional requests with 304/412, byte ranges with 206/416).
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ardentis/api/http.h"

namespace ardentis::api {

/// The Content-Disposition value for a download name: "attachment; filename=<name>" when the name
/// is a plain token, otherwise "attachment; filename*=UTF-8''<percent-encoded name>", so that no
/// byte of the name can end or extend the header.
std::string contentDisposition(std::string_view name);

/// HTTP date of a Unix time ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate(std::time_t t);
/// Unix time of an HTTP date (IMF-fixdate, RFC 850 and asctime forms); nullopt when unreadable.
std::optional<std::time_t> parseHttpDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
/// Parses a Range header value against a size. nullopt: syntax error or no range overlaps the
/// content (416). An empty list: ignore the header and send everything.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, uint64_t size);

/// Answers with the file at `path` as an attachment named `downloadName`. A file that cannot be
/// opened or is not a regular file is answered 404 with `notFoundText`.
void sendAttachment(Context& ctx, const std::string& path, std::string_view downloadName,
                    std::string_view notFoundText);

}  // namespace ardentis::api
