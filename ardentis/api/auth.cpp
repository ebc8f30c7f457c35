#include "ardentis/api/auth.h"

#include <ctime>

#include "ardentis/api/password.h"
#include "ardentis/api/user_record.h"
#include "ardentis/log/logger.h"
#include "common/json_read.h"

namespace ardentis::api {

namespace {

constexpr std::string_view kMissingLogin = "missing Username or Password";
constexpr std::string_view kFailedAuth = "incorrect Username or Password";
constexpr std::string_view kFailedTokenCreation = "failed to create JWT Token";

struct LoginValues {
  std::string username;
  std::string password;
};

// Reads "username" and "password" from a JSON body, or from form fields (body and query) for any
// other content type. Both must be present and not empty.
std::optional<LoginValues> readLogin(const Context& ctx) {
  std::string_view type = ctx.header("Content-Type");
  LoginValues v;
  if (type.starts_with("application/json")) {
    auto parsed = common::parseJson(ctx.body());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed;
    for (auto [key, dst] : {std::pair{"username", &v.username}, {"password", &v.password}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *dst = it->get<std::string>();
    }
  } else {
    auto take = [&](std::string_view text) {
      for (auto& [k, val] : parseForm(text)) {
        if (k == "username" && v.username.empty()) v.username = val;
        if (k == "password" && v.password.empty()) v.password = val;
      }
    };
    if (type.starts_with("application/x-www-form-urlencoded") || type.empty()) take(ctx.body());
    take(ctx.rawQuery());
  }
  if (v.username.empty() || v.password.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string formatRfc3339Local(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  const int hours = static_cast<int>(off / 3600 % 100);
  const int minutes = static_cast<int>(off / 60 % 60);
  char zone[8] = {
      sign, static_cast<char>('0' + hours / 10),   static_cast<char>('0' + hours % 10),
      ':',  static_cast<char>('0' + minutes / 10), static_cast<char>('0' + minutes % 10),
      '\0'};
  return out + zone;
}

void writeGoJson(common::JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.beginObject();
      for (auto& [k, val] : v.items()) {  // nlohmann::json keeps object keys sorted
        w.key(k);
        writeGoJson(w, val);
      }
      w.endObject();
      break;
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (auto& val : v) writeGoJson(w, val);
      w.endArray();
      break;
    case nlohmann::json::value_t::string:
      w.value(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.value(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      w.value(v.get<double>());
      break;
    default:
      w.null();
  }
}

TokenIssuer::TokenIssuer(IssuerConfig config, std::shared_ptr<const jwt::KeyPair> keys,
                         const common::Clock& clock, Logger& logger, UserLookup lookup)
    : config_(std::move(config)),
      keys_(std::move(keys)),
      clock_(clock),
      logger_(logger),
      lookup_(std::move(lookup)) {}

int64_t TokenIssuer::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

void TokenIssuer::unauthorized(Context& ctx, unsigned status, std::string_view message) const {
  ctx.setHeader("WWW-Authenticate", "JWT realm=" + config_.realm);
  ctx.json(status, codeMessage(static_cast<int>(status), message));
  ctx.abort();
}

void TokenIssuer::setCookie(Context& ctx, const std::string& token, int64_t maxAge) const {
  ctx.setHeader("Set-Cookie",
                "jwt=" + token + "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly");
}

std::expected<std::pair<std::string, int64_t>, std::string> TokenIssuer::issue(
    const std::string& id, const std::string& group, const std::string& fullName,
    const std::string& email) const {
  const int64_t now = nowSeconds();
  const int64_t exp = now + config_.timeout.count();
  // Keys in byte order, as the claims map is encoded.
  common::JsonWriter w;
  w.beginObject();
  w.key("email").value(email);
  w.key("exp").value(exp);
  w.key("fullName").value(fullName);
  w.key("group").value(group);
  w.key("id").value(id);
  w.key("orig_iat").value(now);
  w.endObject();
  auto token = keys_->sign(w.str());
  if (!token) return std::unexpected(token.error());
  return std::pair{std::move(*token), exp};
}

void TokenIssuer::login(Context& ctx) const {
  auto values = readLogin(ctx);
  if (!values) return unauthorized(ctx, 401, kMissingLogin);

  std::optional<UserRecord> user;
  if (auto text = lookup_(values->username); text && !text->empty())
    if (auto parsed = parseUserRecord(*text)) user = std::move(*parsed);
  if (!user || user->enabled == "false" ||
      !comparePasswords(user->password, values->password, logger_))
    return unauthorized(ctx, 401, kFailedAuth);

  auto token = issue(values->username, user->group, user->fullName, user->email);
  if (!token) return unauthorized(ctx, 401, kFailedTokenCreation);
  setCookie(ctx, token->first, config_.timeout.count());
  common::JsonWriter w;
  w.beginObject()
      .key("code")
      .value(200)
      .key("expire")
      .value(formatRfc3339Local(token->second))
      .key("token")
      .value(token->first)
      .endObject();
  ctx.json(200, w.take());
}

std::expected<std::string, std::string> TokenIssuer::findToken(const Context& ctx) const {
  std::string error;
  // Header: exactly "Bearer <token>".
  std::string_view auth = ctx.header("Authorization");
  if (auth.empty()) {
    error = "auth header is empty";
  } else {
    size_t blank = auth.find(' ');
    if (blank != std::string_view::npos && auth.substr(0, blank) == "Bearer" &&
        blank + 1 < auth.size())
      return std::string(auth.substr(blank + 1));
    error = "auth header is invalid";
  }
  if (auto q = ctx.query("token"); q && !q->empty()) return *q;
  error = "query token is empty";
  if (auto c = ctx.cookie("jwt"); c && !c->empty()) return *c;
  error = "cookie token is empty";
  return std::unexpected(error);
}

std::expected<TokenIssuer::Verified, jwt::VerifyError> TokenIssuer::verifyCached(
    const std::string& token) const {
  {
    std::shared_lock lock(cacheMu_);
    if (auto it = cache_.find(token); it != cache_.end()) return it->second;
  }
  auto claims = keys_->verifySignature(token);
  if (!claims) return std::unexpected(claims.error());
  Verified v;
  if (auto it = claims->find(kIdentityKey); it != claims->end() && it->is_string())
    v.id = it->get<std::string>();
  v.claims = std::make_shared<const nlohmann::json>(std::move(*claims));
  std::unique_lock lock(cacheMu_);
  // Only tokens whose signature checked out are remembered; a full cache starts over.
  if (cache_.size() >= kCacheMax) cache_.clear();
  cache_.emplace(token, v);
  return v;
}

void TokenIssuer::guard(Context& ctx) const {
  auto token = findToken(ctx);
  if (!token) return unauthorized(ctx, 401, token.error());
  auto verified = verifyCached(*token);
  if (!verified) return unauthorized(ctx, 401, verified.error().message);
  const nlohmann::json& claims = *verified->claims;
  const int64_t now = nowSeconds();
  if (auto t = jwt::checkTimeClaims(claims, now); !t)
    return unauthorized(ctx, 401, t.error().message);

  auto exp = claims.find("exp");
  if (exp == claims.end() || exp->is_null()) return unauthorized(ctx, 400, "missing exp field");
  if (!exp->is_number()) return unauthorized(ctx, 400, "exp must be float64 format");
  if (jwt::claimSeconds(exp->get<double>()) < now)
    return unauthorized(ctx, 401, "token is expired");
  ctx.setAuth(verified->claims, verified->id);
}

void TokenIssuer::refresh(Context& ctx) const {
  auto token = findToken(ctx);
  if (!token) return unauthorized(ctx, 401, token.error());
  auto verified = verifyCached(*token);
  if (!verified) return unauthorized(ctx, 401, verified.error().message);
  const int64_t now = nowSeconds();
  // An expired token may be refreshed, as long as expiry is its only defect.
  if (auto t = jwt::checkTimeClaims(*verified->claims, now); !t && !t.error().expiredOnly)
    return unauthorized(ctx, 401, t.error().message);
  auto origIat = verified->claims->find("orig_iat");
  if (origIat == verified->claims->end() || !origIat->is_number() ||
      jwt::claimSeconds(origIat->get<double>()) < now - config_.maxRefresh.count())
    return unauthorized(ctx, 401, "token is expired");

  nlohmann::json claims = *verified->claims;
  const int64_t exp = now + config_.timeout.count();
  claims["exp"] = exp;
  claims["orig_iat"] = now;
  common::JsonWriter cw;
  writeGoJson(cw, claims);
  auto signed_ = keys_->sign(cw.str());
  if (!signed_) return unauthorized(ctx, 401, kFailedTokenCreation);
  setCookie(ctx, *signed_, config_.timeout.count());

  auto cookie = ctx.cookie("jwt");
  if (!cookie) logger_.error("RefreshResponse with error {}", "http: named cookie not present");
  common::JsonWriter w;
  w.beginObject();
  w.key("code").value(200);
  w.key("cookie").value(cookie.value_or(""));
  w.key("expire").value(formatRfc3339Local(exp));
  w.key("message").value("refresh successfully");
  w.key("token").value(*signed_);
  w.endObject();
  ctx.json(200, w.take());
}

Issuers buildIssuers(std::shared_ptr<const jwt::KeyPair> keys, const common::Clock& clock,
                     Logger& logger, UserLookup lookup) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto make = [&](std::string_view realm, seconds timeout, seconds refresh) {
    return std::make_shared<TokenIssuer>(IssuerConfig{std::string(realm), timeout, refresh}, keys,
                                         clock, logger, lookup);
  };
  Issuers out;
  if (!keys) return out;
  out.authComponentMiddleware = make(kComponentRealm, hours(24 * 60), seconds(0));
  out.authComponent1YearMiddleware = make(kComponentRealm, hours(24 * 365), seconds(0));
  out.authComponent15YearsMiddleware = make(kComponentRealm, hours(24 * 5475), seconds(0));
  out.authMiddleware = make(kRealm, minutes(15), minutes(15));
  return out;
}

Issuers buildIssuers(const std::string& installDir, const common::Clock& clock, Logger& logger,
                     UserLookup lookup) {
  auto keys = jwt::KeyPair::load(installDir + "/config/sec/kelvoran_pelorin.key",
                                 installDir + "/config/sec/kelvoran_pelorin.key.pub");
  if (!keys) return {};
  return buildIssuers(*keys, clock, logger, std::move(lookup));
}

}  // namespace ardentis::api
