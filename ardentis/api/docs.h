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

/// The policy every /docs/ answer carries: the page's scripts, styles and the document only from
/// this agent, no inline script, never framed. The UI's style sheet draws its icons from data:
/// images, and its script adds one fixed style element of its own, allowed by its hash (it
/// changes only with the pinned swagger-ui-dist version).
inline constexpr std::string_view kDocsCsp =
    "default-src 'none'; script-src 'self'; "
    "style-src 'self' 'sha256-RL3ie0nH+Lzz2YNqQN83mnU0J1ot4QL7b99vMdIX99w='; "
    "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

/// Content type by the name's extension.
std::string_view docContentType(std::string_view name);

/// GET /docs/*any. "/docs/" redirects to the page; unknown names get 404 "Not Found". Files
/// go out gzip-compressed to a client that takes it (replyEmbedded). Every answer carries
/// kDocsCsp, nosniff and no framing.
void serveDocs(Context& ctx);

}  // namespace ardentis::api
