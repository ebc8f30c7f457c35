/*
 * Chooses between the stored and the compressed bytes of an embedded file. replyEmbedded passes
 * the request's Accept-Encoding to acceptsGzip, which splits it at commas and has weightOf read
 * each member's parameters.
 */
#include "ardentis/api/embedded.h"

#include <optional>
#include <string>

#include "common/text.h"

namespace ardentis::api {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one list member ("gzip;q=0.5"): 1 without a "q" parameter, nullopt when the
// weight is not a number from 0 to 1.
std::optional<double> weightOf(std::string_view params) {
  double weight = 1;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view param = trimmed(params.substr(0, semi));
    // Shortened before the checks below, so their continue statements still move on to the next
    // parameter.
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (common::toLower(trimmed(param.substr(0, eq))) != "q") continue;
    auto q = common::parseFiniteFloat(trimmed(param.substr(eq + 1)));
    if (!q || *q < 0 || *q > 1) return std::nullopt;
    weight = *q;
  }
  return weight;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  // Kept apart so that gzip by name wins over "*" in either order: "gzip;q=0, *" refuses, "*;q=0,
  // gzip" accepts.
  std::optional<double> named, any;
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    std::string_view member = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const size_t semi = member.find(';');
    const std::string coding = common::toLower(trimmed(member.substr(0, semi)));
    const auto weight =
        weightOf(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
    // A member with an unreadable weight is skipped as if it were not listed; the others still
    // count.
    if (!weight) continue;
    if (coding == "gzip" || coding == "x-gzip")
      named = weight;
    else if (coding == "*")
      any = weight;
  }
  if (named) return *named > 0;
  return any && *any > 0;
}

void replyEmbedded(Context& ctx, const EmbeddedFile& file, std::string_view contentType) {
  // Set even when the plain bytes go out, since another client may get the compressed form from
  // the same address.
  ctx.setHeader("Vary", "Accept-Encoding");
  Reply& r = ctx.reply();
  r.status = 200;
  r.contentType = contentType;
  if (!file.gzip.empty() && acceptsGzip(ctx.header("Accept-Encoding"))) {
    ctx.setHeader("Content-Encoding", "gzip");
    r.body.assign(file.gzip);
  } else {
    r.body.assign(file.data);
  }
}

}  // namespace ardentis::api
