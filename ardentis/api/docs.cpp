/*
 * Answers documentation requests from the embedded file list: serveDocs sets the shared headers,
 * then redirects, replies with a match or falls through to 404.
 */
#include "ardentis/api/docs.h"

namespace ardentis::api {

std::string_view docContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void serveDocs(Context& ctx) {
  // Set before any branch, so the redirect and the 404 carry these headers too.
  ctx.setHeader("Content-Security-Policy", std::string(kDocsCsp));
  ctx.setHeader("X-Content-Type-Options", "nosniff");
  ctx.setHeader("X-Frame-Options", "DENY");
  ctx.setHeader("Referrer-Policy", "no-referrer");
  std::string_view any = ctx.param("any");
  if (any == "/" || any.empty()) {
    ctx.reply().status = 301;
    ctx.setHeader("Location", "/docs/index.html");
    return;
  }
  // The parameter keeps its leading slash, so "/doc.json" looks up "doc.json"; the empty case has
  // already returned.
  std::string_view name = any.substr(1);
  for (const EmbeddedFile& a : docAssets())
    if (a.name == name) return replyEmbedded(ctx, a, docContentType(a.name));
  ctx.text(404, "Not Found");
}

}  // namespace ardentis::api
