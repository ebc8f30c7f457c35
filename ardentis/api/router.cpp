/*
 * Resolves requests against a table of routes, runs the chosen guard and handler, and provides the
 * request readers and reply writers those steps use. add() splits each pattern into segments once;
 * prepare() decodes the target, picks the best match and records it, or an immediate reply, in a
 * Prepared. runGuard() may then run the guard early, and run() builds a new Context, skips a guard
 * that already passed and passes at most one reply to the sink. A Prepared points into the router
 * and the request, so both must outlive it. The table must not change while requests are served.
 */
#include "ardentis/api/router.h"

#include <atomic>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdio>
#include <exception>
#include <future>

#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::api {

namespace {

// Splits "/a/b/" into {"a","b",""}, keeping each segment's offset in the path.
struct PathSegments {
  // Views into the text given to splitPath(), which must outlive them.
  std::vector<std::string_view> parts;
  std::vector<size_t> offsets;
};

// Needs a non-empty path, since substr(1) throws on an empty one. The two vectors have equal
// length and at least one entry: "/" gives a single empty part at offset 1.
PathSegments splitPath(std::string_view path) {
  PathSegments out;
  size_t pos = 1;  // path starts with '/'
  while (true) {
    size_t next = path.find('/', pos);
    out.offsets.push_back(pos);
    if (next == std::string_view::npos) {
      out.parts.push_back(path.substr(pos));
      break;
    }
    out.parts.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

}  // namespace

// Each part becomes Param, CatchAll or Static by its first character. An empty part is kept as a
// Static with empty text, which is what makes a trailing slash in a pattern significant.
void Router::add(http::verb method, std::string_view pattern, Handler handler, Guard guard,
                 Exec exec, size_t bodyLimit) {
  Route r{method, std::string(pattern), {}, std::move(handler), std::move(guard), exec, bodyLimit};
  for (auto part : splitPath(pattern).parts) {
    if (!part.empty() && part[0] == ':')
      r.segments.push_back({Segment::Param, std::string(part.substr(1))});
    else if (!part.empty() && part[0] == '*')
      r.segments.push_back({Segment::CatchAll, std::string(part.substr(1))});
    else
      r.segments.push_back({Segment::Static, std::string(part)});
  }
  routes_.push_back(std::move(r));
}

void Router::setNotFound(Guard guard, Handler handler, Exec exec, size_t bodyLimit) {
  notFoundGuard_ = std::move(guard);
  notFoundHandler_ = std::move(handler);
  notFoundExec_ = exec;
  notFoundBodyLimit_ = bodyLimit;
}

// Tries each route of the method and keeps the one with the lowest rank, the list of its segment
// kinds compared from left to right. An earlier static segment therefore outweighs everything
// after it: {0,2} beats {1,0,1}. No match leaves route at -1.
Router::Match Router::match(http::verb method, std::string_view path) const {
  Match best;
  std::vector<int> bestRank;
  if (path.empty() || path[0] != '/') return best;
  PathSegments segs = splitPath(path);
  std::vector<int> rank;
  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.method != method) continue;
    rank.clear();
    params.clear();
    bool ok = true;
    size_t k = 0;
    for (; k < r.segments.size(); ++k) {
      const Segment& s = r.segments[k];
      if (s.kind == Segment::CatchAll) {
        // "*any" takes the rest of the path with its leading slash.
        if (k >= segs.parts.size()) {
          ok = false;
          break;
        }
        // The offset points just past a slash, so one less includes it: for "/docs/a/b" and k = 1
        // the offset is 6 and the value is "/a/b".
        params.emplace_back(s.text, std::string(path.substr(segs.offsets[k] - 1)));
        rank.push_back(Segment::CatchAll);
        // Marks the whole path as consumed, so the length check after the loop accepts it.
        k = segs.parts.size();
        break;
      }
      if (k >= segs.parts.size()) {
        ok = false;
        break;
      }
      if (s.kind == Segment::Static) {
        if (segs.parts[k] != s.text) {
          ok = false;
          break;
        }
      } else {
        // A parameter never binds an empty segment, so "/api/users/" does not match
        // "/api/users/:username".
        if (segs.parts[k].empty()) {
          ok = false;
          break;
        }
        params.emplace_back(s.text, std::string(segs.parts[k]));
      }
      rank.push_back(s.kind);
    }
    // k below the number of parts means the path is longer than the pattern.
    if (!ok || k != segs.parts.size()) continue;
    // The strict comparison lets the route registered first win a tie.
    if (best.route < 0 || rank < bestRank) {
      best.route = static_cast<int>(i);
      best.params = params;
      bestRank = rank;
    }
  }
  return best;
}

Router::Prepared Router::prepare(const RawRequest& req, std::string peer) const {
  Prepared p;
  p.router_ = this;
  p.req_ = &req;
  p.remote_ = std::move(peer);
  std::string_view target = req.target();
  // Accepts only a path with an optional query; any other form of target is answered with 400
  // before a route is looked up.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    p.immediate_ = Reply{400, std::string(kTextType), "400 Bad Request", {}};
    return p;
  }
  // Matching and parameters use the percent-decoded path, so "%20" reaches a handler as a space.
  // The query stays encoded because parseForm() decodes it after splitting; decoding first would
  // turn an encoded '&' into a separator.
  p.path_ = parsed->path();
  if (p.path_.empty()) p.path_ = "/";
  p.query_ = parsed->encoded_query();

  Match m = match(req.method(), p.path_);
  if (m.route >= 0) {
    p.route_ = m.route;
    p.params_ = std::move(m.params);
    p.exec_ = routes_[m.route].exec;
    p.bodyLimit_ = routes_[m.route].bodyLimit;
    return p;
  }
  // A route of the same method that differs only by a trailing slash: redirect to it.
  if (p.path_ != "/") {
    std::string other =
        p.path_.back() == '/' ? p.path_.substr(0, p.path_.size() - 1) : p.path_ + "/";
    if (match(req.method(), other).route >= 0) {
      // Location is built from the encoded path, since the decoded one could hold characters that
      // are not valid in a URL.
      std::string rawPath(parsed->encoded_path());
      if (!rawPath.empty() && rawPath.back() == '/')
        rawPath.pop_back();
      else
        rawPath += '/';
      std::string location = rawPath;
      if (parsed->has_query()) location += "?" + std::string(parsed->encoded_query());
      Reply r;
      r.headers.emplace_back("Location", location);
      if (req.method() == http::verb::get) {
        r.status = 301;
        r.contentType = "text/html; charset=utf-8";
        r.body = "<a href=\"" + common::htmlEscape(location, common::HtmlQuotes::numeric) +
                 "\">Moved Permanently</a>.\n\n";
      } else {
        // 307 makes the client repeat the same method and body, whereas after a 301 many clients
        // switch to GET.
        r.status = 307;
      }
      p.immediate_ = std::move(r);
      return p;
    }
  }
  // route_ stays -1, which later selects the not-found guard and handler.
  p.exec_ = notFoundExec_;
  p.bodyLimit_ = notFoundBodyLimit_;
  return p;
}

// Turns an exception from either step into a 500, so none reaches the calling thread. The handler
// is skipped once the guard has aborted, and the guard's reply is returned instead.
Reply Router::runSteps(const Guard& guard, const Handler& handler, Context& ctx) const {
  try {
    if (guard) guard(ctx);
    if (!ctx.aborted() && handler) handler(ctx);
    return std::move(ctx.reply());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered: %s %s: %s\n",
                 std::string(ctx.method()).c_str(), ctx.path().c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[Recovery] panic recovered: %s %s: unknown failure\n",
                 std::string(ctx.method()).c_str(), ctx.path().c_str());
  }
  // A handler that deferred its reply and then failed: the failure is the reply (the completion
  // it may still call later is ignored).
  if (ctx.deferred()) ctx.deferReply()(Reply{500, "", "", {}});
  // After a deferral run() ignores this value, because the 500 has already been offered to the
  // sink above.
  return Reply{500, "", "", {}};
}

// False for immediate replies, which need no guard, and once runGuard() has succeeded.
bool Router::Prepared::hasGuard() const {
  if (immediate_ || guardPassed_) return false;
  if (route_ >= 0) return static_cast<bool>(router_->routes_[route_].guard);
  return static_cast<bool>(router_->notFoundGuard_);
}

std::optional<Reply> Router::Prepared::runGuard() {
  if (!hasGuard()) return std::nullopt;
  // This Context ends with the call, so whatever the guard stored must be copied into the Prepared
  // below for run() to use.
  Context ctx(*req_, path_, query_);
  ctx.setRemoteAddress(remote_);
  ctx.setExtraFields(extra_);
  if (route_ >= 0) ctx.setParams(params_);
  const Guard& guard = route_ >= 0 ? router_->routes_[route_].guard : router_->notFoundGuard_;
  // The guard alone: a refusal, or a failure of the guard itself (500), is the answer.
  try {
    guard(ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered: %s %s: %s\n",
                 std::string(ctx.method()).c_str(), ctx.path().c_str(), e.what());
    return Reply{500, "", "", {}};
  } catch (...) {
    std::fprintf(stderr, "[Recovery] panic recovered: %s %s: unknown failure\n",
                 std::string(ctx.method()).c_str(), ctx.path().c_str());
    return Reply{500, "", "", {}};
  }
  if (ctx.aborted()) return std::move(ctx.reply());
  // Set only on success: after a refusal or a failure, a later run() would start with the guard
  // again.
  guardPassed_ = true;
  claims_ = ctx.claimsPtr();
  userName_ = ctx.userName();
  return std::nullopt;
}

// The Context lives only until this returns. A handler that defers must keep what it needs by
// itself and not refer to the Context later.
void Router::Prepared::run(Context::Completion sink) const {
  if (immediate_) return sink(*immediate_);
  Context ctx(*req_, path_, query_);
  ctx.setRemoteAddress(remote_);
  ctx.setExtraFields(extra_);
  if (guardPassed_) ctx.setAuth(claims_, userName_);
  // Must come before the steps run, because deferReply() copies the sink at the moment it is
  // called.
  ctx.setReplySink(sink);
  const Guard none;
  Reply reply;
  if (route_ >= 0) {
    const Route& r = router_->routes_[route_];
    ctx.setParams(params_);
    reply = router_->runSteps(guardPassed_ ? none : r.guard, r.handler, ctx);
  } else if (!router_->notFoundHandler_ && !router_->notFoundGuard_) {
    reply = Reply{404, std::string(kTextType), "404 page not found", {}};
  } else {
    reply = router_->runSteps(guardPassed_ ? none : router_->notFoundGuard_,
                              router_->notFoundHandler_, ctx);
  }
  // A deferred reply comes through the completion the handler holds.
  if (!ctx.deferred()) sink(std::move(reply));
}

// The promise is shared because the completion is copied and may still be finishing on another
// thread when get() returns. A handler that defers has to call its completion eventually, as the
// wait has no time limit.
Reply Router::Prepared::run() const {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  run([promise](Reply r) { promise->set_value(std::move(r)); });
  return future.get();
}

// --- Context helpers ---

Context::Completion Context::deferReply() {
  deferred_ = true;
  // Created once, so completions from repeated calls share one flag and only the first reply
  // passes.
  if (!replied_) replied_ = std::make_shared<std::atomic<bool>>(false);
  // Captures copies of the sink and the flag, not the Context, so it may be called after the
  // Context is gone.
  return [sink = sink_, once = replied_](Reply reply) {
    if (!once->exchange(true) && sink) sink(std::move(reply));
  };
}

// An empty result means there is no such parameter, since match() never binds an empty value. The
// view points into this Context.
std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

// Parses the query on each call and returns the first match, decoded. "?a" gives an empty string
// for "a", while an absent name gives nullopt.
std::optional<std::string> Context::query(std::string_view name) const {
  for (auto& [k, v] : parseForm(query_))
    if (k == name) return v;
  return std::nullopt;
}

// The request's own field wins over the extra ones; names compare without regard to case in both.
std::string_view Context::header(std::string_view name) const {
  auto it = req_.find(name);
  if (it != req_.end()) return it->value();
  if (extra_)
    for (const auto& [k, v] : *extra_)
      if (boost::beast::iequals(k, name)) return v;
  return {};
}

std::optional<std::string> Context::cookie(std::string_view name) const {
  std::vector<std::string_view> lines;
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // different name.
  for (auto it = req_.find(http::field::cookie);
       it != req_.end() && it->name() == http::field::cookie; ++it)
    lines.push_back(it->value());
  if (extra_)
    for (const auto& [k, v] : *extra_)
      if (boost::beast::iequals(k, "Cookie")) lines.push_back(v);
  for (std::string_view line : lines) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      // Cookie names are case-sensitive. Only the first '=' separates, so a value may contain
      // others.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// The shared static null lets callers hold a reference even when no claims were stored.
const nlohmann::json& Context::claims() const {
  static const nlohmann::json kNull;
  return claims_ ? *claims_ : kNull;
}

void Context::json(unsigned status, std::string body) {
  reply_.status = status;
  reply_.contentType = kJsonType;
  reply_.body = std::move(body);
}

void Context::text(unsigned status, std::string body) {
  reply_.status = status;
  reply_.contentType = kTextType;
  reply_.body = std::move(body);
}

std::string codeMessage(int code, std::string_view message) {
  common::JsonWriter w;
  w.beginObject().key("code").value(code).key("message").value(message).endObject();
  return w.take();
}

// Replaces the values of secret-looking query parameters for logging and keeps order and raw
// names: "/x?api%5Fkey=1&a=2" becomes "/x?api%5Fkey=REDACTED&a=2". The words match anywhere in the
// name, so "monkey" is redacted too.
std::string redactTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  static constexpr std::string_view kSecretWords[] = {
      "token", "password", "passwd", "pwd", "secret", "key", "jwt", "auth", "credential", "cookie"};
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    std::string name;
    for (auto& [k, v] : parseForm(part.substr(0, eq))) name = k;  // decoded, as a reader sees it
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool secret = false;
    for (std::string_view w : kSecretWords) secret = secret || name.find(w) != std::string::npos;
    if (!first) out += '&';
    first = false;
    if (secret && eq != std::string_view::npos)
      out.append(part.substr(0, eq)).append("=REDACTED");
    else
      out.append(part);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

// Keeps order and duplicates and skips empty parts: "a=1&&b" gives {"a","1"} and {"b",""}.
// Splitting comes before decoding, so encoded separators stay inside names and values. A '%'
// without two hex digits after it is kept as it is.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        r += ' ';
      } else if (c == '%' && i + 2 < s.size() &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        // Cannot throw, since both characters were just checked to be hex digits.
        r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        r += c;
      }
    }
    return r;
  };
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(decode(part), "");
    else
      out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
  }
  return out;
}

}  // namespace ardentis::api
