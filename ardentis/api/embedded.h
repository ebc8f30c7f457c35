#pragma once
// Files embedded in the binary at build time (the API documentation, the dashboard) and how they
// are answered: as stored, or as their gzip-compressed form, made once at build time, to a client
// that takes gzip.
#include <string_view>

#include "ardentis/api/http.h"

namespace ardentis::api {

struct EmbeddedFile {
  std::string_view name;  // the file's name under its route
  std::string_view data;
  std::string_view gzip;  // the same bytes gzip-compressed; empty when that would not be smaller
};

/// Whether an Accept-Encoding value takes gzip: "gzip" (or "x-gzip") or "*" listed with a
/// weight above zero, and gzip not refused by name ("gzip;q=0").
bool acceptsGzip(std::string_view acceptEncoding);

/// Answers 200 with the file: its compressed form when it has one and the request takes gzip.
/// Either way the answer names Accept-Encoding in Vary, so that a cache keeps the two apart.
void replyEmbedded(Context& ctx, const EmbeddedFile& file, std::string_view contentType);

}  // namespace ardentis::api
