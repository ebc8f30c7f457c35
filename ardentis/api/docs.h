#pragma once
// The interactive API documentation under /docs/: the OpenAPI 2.0 document ("doc.json"), the page
// and the UI's style sheets, scripts and icons, all embedded in the binary at build time.
#include <span>
#include <string_view>

#include "ardentis/api/embedded.h"
#include "ardentis/api/http.h"

namespace ardentis::api {

/// Every embedded file, named as under /docs/ (generated at build time).
std::span<const EmbeddedFile> docAssets();

/// Content type by the name's extension.
std::string_view docContentType(std::string_view name);

/// GET /docs/*any. "/docs/" redirects to the page; unknown names get 404 "Not Found". Files
/// go out gzip-compressed to a client that takes it (replyEmbedded).
void serveDocs(Context& ctx);

}  // namespace ardentis::api
