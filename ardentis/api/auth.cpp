/*
 * Issues and checks the signed tokens that callers present and slows down logins that keep
 * failing. login reads the credentials, asks the throttle, compares the password and signs a
 * token. guard finds a token, verifies its signature through a cache, checks its times and the
 * user's current record, and puts the claims on the context; refresh goes through similar checks
 * and signs a successor. The issuers made by buildIssuers share one AuthState, so the user cache
 * and the failure counts are common to them. A changed user record is noticed at the latest when
 * its cache entry ages out, or at once after UserCache::clear.
 */
#include "ardentis/api/auth.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "ardentis/api/password.h"
#include "ardentis/api/user_record.h"
#include "ardentis/log/logger.h"
#include "common/json_read.h"

namespace ardentis::api {

namespace {

constexpr std::string_view kMissingLogin = "missing Username or Password";
// One text for an unknown name, a disabled user, a wrong password and a throttled try, so the
// reply does not tell them apart.
constexpr std::string_view kFailedAuth = "incorrect Username or Password";
constexpr std::string_view kFailedTokenCreation = "failed to create JWT Token";

struct LoginValues {
  std::string username;
  std::string password;
};

constexpr std::string_view kUserGone = "user is unknown or disabled";
constexpr std::string_view kTokenRevoked = "token was issued before the user's last change";
constexpr std::string_view kForeignOrigin = "cross-origin request refused";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed: std::tolower is undefined for negative values, which bytes above 127
  // become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a Content-Type value, lower-cased, without its parameters.
std::string mediaType(std::string_view contentType) {
  // Without a ";" find returns npos and substr keeps the whole value. "Text/Plain ; charset=utf-8"
  // ends up as "text/plain".
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return lower(t);
}

// Reads "username" and "password" from a JSON body, from multipart form fields, or from
// urlencoded form fields (body and query) for any other content type. Both must be present and
// not empty.
std::optional<LoginValues> readLogin(const Context& ctx) {
  std::string_view contentType = ctx.header("Content-Type");
  const std::string type = mediaType(contentType);
  LoginValues v;
  // The first value that is not empty wins. Body fields are taken before the query, so the query
  // only fills in what the body left out.
  auto take = [&](const std::vector<std::pair<std::string, std::string>>& fields) {
    for (auto& [k, val] : fields) {
      if (k == "username" && v.username.empty()) v.username = val;
      if (k == "password" && v.password.empty()) v.password = val;
    }
  };
  if (type == "application/json") {
    auto parsed = common::parseJson(ctx.body());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed;
    for (auto [key, dst] : {std::pair{"username", &v.username}, {"password", &v.password}}) {
      auto it = j.find(key);
      // An absent or null field is left to the emptiness check at the end, while a number or
      // object in its place refuses the login at once.
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *dst = it->get<std::string>();
    }
  } else {
    // With any other type, such as text/plain, the body is not read, but the query below still is.
    if (type == "multipart/form-data")
      take(parseMultipartForm(contentType, ctx.body()));
    else if (type == "application/x-www-form-urlencoded" || type.empty())
      take(parseForm(ctx.body()));
    take(parseForm(ctx.rawQuery()));
  }
  if (v.username.empty() || v.password.empty()) return std::nullopt;
  return v;
}

// A parameter of a header value such as `form-data; name="x"` (case-blind name, quotes removed).
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  size_t pos = value.find(';');
  // pos stands on the ";" before the next parameter, so the leading word of the header value is
  // never taken for one.
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = lower(rest.substr(0, eq));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string_view val = rest.substr(eq + 1);
    std::string out;
    size_t used = 0;
    // In a quoted value a ";" belongs to the text and a backslash takes the next character
    // literally, so a quote inside the value can be escaped.
    if (!val.empty() && val.front() == '"') {
      size_t i = 1;
      for (; i < val.size() && val[i] != '"'; ++i) {
        if (val[i] == '\\' && i + 1 < val.size()) ++i;
        out += val[i];
      }
      // i stands on the closing quote and the 1 steps over it. Where that quote is missing, i
      // equals val.size() and the minimum keeps `used` inside the view.
      used = std::min(val.size(), i + 1);
    } else {
      used = std::min(val.find(';'), val.size());
      out = std::string(val.substr(0, used));
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    }
    // key has been lower-cased, so `name` must be passed in lower case to match.
    if (key == name) return out;
    size_t next = val.substr(used).find(';');
    if (next == std::string_view::npos) return std::nullopt;
    // val is a view into value, so the pointer difference is its offset there. In `form-data;
    // name="x"; filename="y"` the first val starts at 16, used is 3 and next is 0, which puts pos
    // on the ";" at 19.
    pos = static_cast<size_t>(val.data() - value.data()) + used + next;
  }
  return std::nullopt;
}

}  // namespace

// Returns the named form-data parts in body order with their content unchanged; a repeated name
// gives repeated entries. Cut-off or malformed input ends the loop, and the parts completed until
// then are returned, so a caller sees missing fields and not an error.
std::vector<std::pair<std::string, std::string>> parseMultipartForm(std::string_view contentType,
                                                                    std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return out;
  const std::string delimiter = "--" + *boundary;
  const std::string between = "\r\n" + delimiter;
  // The first delimiter opens the body (a preamble before it is ignored).
  size_t pos = body.starts_with(delimiter) ? 0 : body.find(between);
  if (pos == std::string_view::npos) return out;
  // At the very start of the body the delimiter has no line break before it; after a preamble it
  // was matched together with one. For the boundary X that means stepping over 3 or 5 bytes.
  pos += body.starts_with(delimiter) && pos == 0 ? delimiter.size() : between.size();
  constexpr size_t kMaxParts = 64;
  for (size_t parts = 0; parts < kMaxParts; ++parts) {
    if (body.substr(pos).starts_with("--")) break;  // closing delimiter
    size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) break;
    // The search starts at lineEnd itself, so a part without headers is found too: headersEnd then
    // equals lineEnd and the header block below has length 0.
    size_t headersEnd = body.find("\r\n\r\n", lineEnd);
    if (headersEnd == std::string_view::npos) break;
    std::optional<std::string> name;
    // The block keeps the line break of its last header line, so that each line in the loop ends
    // the same way.
    std::string_view headers = body.substr(lineEnd + 2, headersEnd + 2 - (lineEnd + 2));
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (lower(line.substr(0, colon)) != "content-disposition") continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (mediaType(value) != "form-data") continue;
      name = headerParam(value, "name");
    }
    const size_t contentStart = headersEnd + 4;
    size_t contentEnd = body.find(between, contentStart);
    // A part without a closing delimiter is dropped, not taken with cut content.
    if (contentEnd == std::string_view::npos) break;
    if (name)
      out.emplace_back(*name, std::string(body.substr(contentStart, contentEnd - contentStart)));
    // A part without a usable name is skipped above, but the position still moves past it.
    pos = contentEnd + between.size();
  }
  return out;
}

UserCache::UserCache(UserLookup lookup, const common::Clock& clock)
    : lookup_(std::move(lookup)), clock_(clock) {}

// Has three outcomes: an error when the records cannot be read, an empty optional when the name
// has no usable record, and the user's state otherwise. Absence is cached like a record; errors
// are not, so the next call asks again.
std::expected<std::optional<UserState>, std::string> UserCache::find(const std::string& name) {
  const auto now = clock_.steadyNow();
  {
    // The lock is given up before lookup_ runs, so a slow store does not hold up other names. Two
    // threads may therefore look up the same name at once, and the later one sets the entry.
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end() && now - it->second.at < kTtl)
      return it->second.state;
  }
  if (!lookup_) return std::unexpected(std::string("no user records"));
  auto text = lookup_(name);
  if (!text) return std::unexpected(std::move(text.error()));
  std::optional<UserState> state;
  // A record that does not parse leaves the state empty, the same as an unknown user. Only the
  // exact text "false" disables a user; an empty field counts as enabled.
  if (*text && !(*text)->empty())
    if (auto rec = parseUserRecord(**text))
      state = UserState{rec->group, rec->enabled != "false", rec->stamp};
  std::lock_guard lock(mu_);
  // A full table is emptied as a whole. That costs fresh lookups but no information, since the
  // records remain the source.
  if (entries_.size() >= kMax) entries_.clear();
  // The time was taken before the lookup, so a slow read shortens the life of the entry and does
  // not stretch it.
  entries_[name] = Entry{state, now};
  return state;
}

// Makes the next find of any name read its record again. Without it, a change can stay unseen
// until the entry is kTtl old.
void UserCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The address a client is counted under: an IPv6 address by its /64 network (one host commonly
// holds all of it), any other text as it is.
std::string addressKey(std::string_view address) {
  in6_addr a6{};
  const std::string text(address);
  // IPv4 addresses and texts that do not parse as IPv6 keep their form. The "a " prefix keeps
  // address keys apart from the "p " pair keys, which live in the same table.
  if (address.find(':') == std::string_view::npos || inet_pton(AF_INET6, text.c_str(), &a6) != 1)
    return "a " + text;
  // Clears the low 8 of the 16 address bytes, so that addresses differing only there get one key.
  std::memset(a6.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return "a " + std::string(buf) + "/64";
}

// Names longer than any real one share their first bytes' counter: the table stays small.
constexpr size_t kNameBytes = 64;

std::string pairKey(std::string_view address, std::string_view user) {
  return "p " + addressKey(address) + '\n' + std::string(user.substr(0, kNameBytes));
}

// 1 s, 2 s, 4 s... for the n-th step past an allowance (n >= 1), at most `cap`.
milliseconds backoff(int n, seconds cap) {
  // n = 1 shifts by 0 and gives 1 s, n = 4 gives 8 s. The clamp holds the shift to 20, so even a
  // count of 1000000 cannot overflow before the cap applies.
  return std::min<milliseconds>(cap, seconds(1LL << std::clamp(n - 1, 0, 20)));
}

}  // namespace

// True for an entry that insert must not evict: it is still remembered and is past its free
// allowance or under a running throttle. Evicting it would end its delays early.
bool LoginThrottle::protectedEntry(const Entry& e,
                                   std::chrono::steady_clock::time_point now) const {
  if (now - e.last > kForget) return false;
  return e.failures > (e.address ? kFreeAddressFailures : kFreePairFailures) || e.until > now;
}

// Returns the live entry or null. An entry idle for longer than kForget is removed on the way, so
// its count starts again from zero. Callers hold mu_.
LoginThrottle::Entry* LoginThrottle::find(const std::string& key,
                                          std::chrono::steady_clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (now - it->second.last > kForget) {
    // The list node goes first, because its iterator is stored in the table entry that the next
    // line destroys.
    order_.erase(it->second.order);
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Adds an entry for a key that find has just reported absent, with mu_ held. Returns null when the
// table is full and every entry in it is protected.
LoginThrottle::Entry* LoginThrottle::insert(const std::string& key, bool address,
                                            std::chrono::steady_clock::time_point now) {
  if (entries_.size() >= maxEntries_) {
    // The least recently failed entry that holds no throttle makes room.
    auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& k) {
      return !protectedEntry(entries_.at(k), now);
    });
    if (victim == order_.end()) return nullptr;
    // The list node is erased second, since *victim is the key this line looks up.
    entries_.erase(*victim);
    order_.erase(victim);
  }
  // order_ holds each key once, least recently failed first. The entry keeps an iterator into it,
  // so it can be moved or removed without a search.
  order_.push_back(key);
  Entry& e = entries_[key];
  e.address = address;
  e.order = std::prev(order_.end());
  return &e;
}

void LoginThrottle::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

// Refuses only if the address is under a running throttle and this name from this address is past
// its own allowance. Another name from the same address still gets its password compared.
LoginThrottle::Verdict LoginThrottle::check(std::string_view address, std::string_view user) {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  const Entry* a = find(addressKey(address), now);
  if (!a || a->until <= now) return {};
  const Entry* p = find(pairKey(address, user), now);
  // Rounded up, so that a rest below one millisecond does not become a delay of zero.
  const auto left = std::chrono::ceil<milliseconds>(a->until - now);
  if (p && p->failures > kFreePairFailures) return {true, std::min<milliseconds>(left, kMaxDelay)};
  return {};
}

// Counts one failure against the pair and one against the address, and returns the longer of the
// two delays, at most kMaxDelay. *started becomes true on the failure that crosses either
// allowance, so the caller can log the crossing and not each later try. It is left untouched when
// the table has no room, so the caller sets it beforehand.
milliseconds LoginThrottle::failed(std::string_view address, std::string_view user, bool* started) {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  const std::string pk = pairKey(address, user), ak = addressKey(address);
  auto count = [&](const std::string& key, bool isAddress) {
    Entry* e = find(key, now);
    if (!e) e = insert(key, isAddress, now);
    if (!e) return;
    // The limit keeps the counter from overflowing.
    e->failures = std::min(e->failures + 1, 1000000);
    e->last = now;
    // Moves the key to the back, which keeps order_ sorted by last failure. splice leaves the
    // stored iterator valid.
    order_.splice(order_.end(), order_, e->order);
  };
  count(pk, false);
  count(ak, true);  // may have made room by evicting the pair entry just made
  auto p = entries_.find(pk);
  auto a = entries_.find(ak);
  // No room left to count this source: the longest delay.
  if (p == entries_.end() || a == entries_.end()) return kMaxDelay;
  Entry& pe = p->second;
  Entry& ae = a->second;

  milliseconds delay{0};
  // The first failure past the allowance waits 1 s, the second 2 s, the third 4 s, until kMaxDelay
  // cuts it off.
  if (pe.failures > kFreePairFailures) delay = backoff(pe.failures - kFreePairFailures, kMaxDelay);
  if (ae.failures > kFreeAddressFailures) {
    const auto throttle = backoff(ae.failures - kFreeAddressFailures, kMaxAddressThrottle);
    // The later end wins, so a throttle already running is never shortened.
    ae.until = std::max(ae.until, now + throttle);
    delay = std::max(delay, std::min<milliseconds>(throttle, kMaxDelay));
  }
  if (started)
    *started = pe.failures == kFreePairFailures + 1 || ae.failures == kFreeAddressFailures + 1;
  return delay;
}

// Forgets the pair and takes its failures off the address's count: an address with 5 failures, 2
// of them from this pair, keeps 3. The floor of 0 matters when the address entry was evicted and
// made anew and so counts fewer than the pair. A throttle already running on the address is not
// lifted.
void LoginThrottle::succeeded(std::string_view address, std::string_view user) {
  const auto now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  const std::string key = pairKey(address, user);
  const Entry* p = find(key, now);
  if (!p) return;
  // A typo followed by the right password is no attack: the address is not charged for it.
  if (Entry* a = find(addressKey(address), now))
    a->failures = std::max(0, a->failures - p->failures);
  erase(key);
}

size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

AuthState::AuthState(UserLookup lookup, const common::Clock& clock, Logger& logger)
    : users(std::move(lookup), clock), throttle(clock) {
  // A hash of random bytes nobody knows: an unknown user is compared against it.
  unsigned char bytes[24];
  // Each random byte is mapped to a letter from a to z, so the secret is plain text without zero
  // bytes.
  std::string secret;
  if (RAND_bytes(bytes, sizeof bytes) == 1)
    for (unsigned char b : bytes) secret += static_cast<char>('a' + b % 26);
  else
    secret = "unused-" + std::to_string(clock.nowMillis());
  // Hashed once here, so that login has only the comparison to pay for when a name is unknown.
  dummyHash = hashAndSalt(secret, logger);
}

std::string formatRfc3339Local(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken first, so the divisions below work on a positive number. For -12600 s this
  // gives "-", 12600 / 3600 = 3 hours and 210 % 60 = 30 minutes: "-03:30".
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

// Writes a JSON value recursively through the JsonWriter; refresh uses it to encode the claims it
// signs again. Every number goes out as a double, which is exact for integers up to 2^53, far
// above any time in seconds. Kinds without a case of their own become null.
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

// Without a shared state the issuer makes its own. That uses the member lookup_, because the
// parameter has been moved from by then, and so relies on lookup_ being declared before state_.
TokenIssuer::TokenIssuer(IssuerConfig config, std::shared_ptr<const jwt::KeyPair> keys,
                         const common::Clock& clock, Logger& logger, UserLookup lookup,
                         std::shared_ptr<AuthState> state)
    : config_(std::move(config)),
      keys_(std::move(keys)),
      clock_(clock),
      logger_(logger),
      lookup_(std::move(lookup)),
      state_(state ? std::move(state) : std::make_shared<AuthState>(lookup_, clock, logger)) {}

int64_t TokenIssuer::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

// Answers with the challenge header and a JSON body, then aborts the context. Control still comes
// back to the caller, which has to return by itself; login's fail uses this to set the delay
// afterwards.
void TokenIssuer::unauthorized(Context& ctx, unsigned status, std::string_view message) const {
  ctx.setHeader("WWW-Authenticate", "JWT realm=" + config_.realm);
  ctx.json(status, codeMessage(static_cast<int>(status), message));
  ctx.abort();
}

void TokenIssuer::setCookie(Context& ctx, const std::string& token, int64_t maxAge) const {
  // Strict: no other site's page makes the browser send it.
  ctx.setHeader("Set-Cookie", "jwt=" + token + "; Path=/; Max-Age=" + std::to_string(maxAge) +
                                  "; HttpOnly; SameSite=Strict" +
                                  (config_.https ? "; Secure" : ""));
}

// Signs the claims and returns the token with its expiry. With a timeout of 15 minutes and now =
// 1000, exp is 1900. orig_iat records the time of issue, from which refresh measures its window.
std::expected<std::pair<std::string, int64_t>, std::string> TokenIssuer::issue(
    const std::string& id, const std::string& group, const std::string& fullName,
    const std::string& email, const std::string& stamp) const {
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
  // Left out when empty: currentUser asks for the claim only if the stored record has a stamp.
  if (!stamp.empty()) w.key("stamp").value(stamp);
  w.endObject();
  auto token = keys_->sign(w.str());
  if (!token) return std::unexpected(token.error());
  return std::pair{std::move(*token), exp};
}

void TokenIssuer::login(Context& ctx) const {
  auto values = readLogin(ctx);
  if (!values) return unauthorized(ctx, 401, kMissingLogin);

  // Every failure gets the same reply, throttled or not, only later.
  auto fail = [&](std::chrono::milliseconds delay) {
    unauthorized(ctx, 401, kFailedAuth);
    ctx.reply().delay = delay;
  };
  const std::string& address = ctx.remoteAddress();
  LoginThrottle& throttle = state_->throttle;
  // A refused try is neither compared nor counted, so it does not prolong the throttle.
  if (auto verdict = throttle.check(address, values->username); verdict.refused)
    return fail(verdict.delay);

  std::optional<UserRecord> user;
  // Asks the records directly and not the UserCache, so a login works on the stored password and
  // flags and not on a state up to kTtl old.
  auto text = lookup_(values->username);
  if (text && *text && !(*text)->empty())
    if (auto parsed = parseUserRecord(**text)) user = std::move(*parsed);
  // The password is compared whether or not the user exists, so that an unknown name answers
  // no faster than a known one.
  const bool match =
      comparePasswords(user ? user->password : state_->dummyHash, values->password, logger_);
  if (!user || user->enabled == "false" || !match) {
    // A store that cannot be read is not the client's failure.
    if (!text) return fail({});
    bool started = false;
    auto delay = throttle.failed(address, values->username, &started);
    if (started)
      logger_.warning("login - [{}][{}] too many failed logins, answers slowed down",
                      address.empty() ? "-" : address, values->username);
    return fail(delay);
  }
  // Reached only after a full match, which clears what this name had collected from this address.
  throttle.succeeded(address, values->username);

  auto token = issue(values->username, user->group, user->fullName, user->email, user->stamp);
  if (!token) return unauthorized(ctx, 401, kFailedTokenCreation);
  // The token goes out twice, as a cookie that a browser sends back by itself and in the body for
  // clients that set the header.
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

// Tries the Authorization header, then the query, then the cookie. A malformed header does not end
// the search. Only the cookie is marked, because a browser attaches it without the page's doing.
// If nothing is found, the message is that of the cookie, the last source tried.
std::expected<TokenIssuer::Found, std::string> TokenIssuer::findToken(const Context& ctx) const {
  std::string error;
  // Header: exactly "Bearer <token>".
  std::string_view auth = ctx.header("Authorization");
  if (auth.empty()) {
    error = "auth header is empty";
  } else {
    // Exactly two words: "Bearer" and the token. "Bearer a b" is no token at all.
    size_t blank = auth.find(' ');
    // The npos test must come first: npos + 1 wraps to 0 and the later conditions would look at
    // the wrong place. "Bearer " with nothing after it fails the length test.
    if (blank != std::string_view::npos && auth.substr(0, blank) == "Bearer" &&
        blank + 1 < auth.size() && auth.find_first_of(" \t", blank + 1) == std::string_view::npos)
      return Found{std::string(auth.substr(blank + 1))};
    error = "auth header is invalid";
  }
  if (auto q = ctx.query("token"); q && !q->empty()) return Found{*q};
  error = "query token is empty";
  if (auto c = ctx.cookie("jwt"); c && !c->empty()) return Found{*c, true};
  error = "cookie token is empty";
  return std::unexpected(error);
}

bool TokenIssuer::foreignOrigin(const Context& ctx) const {
  // Made of scheme and Host header as a browser writes an origin, so scheme, name and port must
  // all agree.
  const std::string own = (config_.https ? "https://" : "http://") + lower(ctx.header("Host"));
  // A page's own requests name their origin or nothing; a browser marks requests that another
  // site's page made.
  if (std::string_view origin = ctx.header("Origin"); !origin.empty()) return lower(origin) != own;
  if (std::string_view site = ctx.header("Sec-Fetch-Site"); !site.empty())
    return site != "same-origin" && site != "none";
  // Reached only when neither header was sent. Requests by methods meant for reading pass without
  // further proof.
  const std::string_view m = ctx.method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return false;
  // A change without an Origin: only a Referer of the agent's own pages vouches for it.
  const std::string referer = lower(ctx.header("Referer"));
  // The slash keeps a longer host name that merely begins with this one from matching.
  return !(referer == own || referer.starts_with(own + "/"));
}

// Gives the user's present state, nothing when the records cannot be read, or the reason for
// refusing the token. On nothing, guard and refresh go on with the group the token carries.
std::expected<std::optional<UserState>, std::string_view> TokenIssuer::currentUser(
    const Verified& v) const {
  auto user = state_->users.find(v.id);
  if (!user) return std::nullopt;  // the records cannot be consulted: the claims decide
  if (!*user || !(*user)->enabled) return std::unexpected(kUserGone);
  // A token made for an earlier record of the name (before a password change, or before the
  // user was deleted and made anew) carries another stamp or none.
  if (const std::string& stamp = (*user)->stamp; !stamp.empty()) {
    auto claim = v.claims->find("stamp");
    if (claim == v.claims->end() || !claim->is_string() ||
        claim->get_ref<const std::string&>() != stamp)
      return std::unexpected(kTokenRevoked);
  }
  return *user;
}

// Returns the decoded claims of a token whose signature holds. Only that result is cached; the
// passing of time is not covered, so callers check the time claims on every request.
std::expected<TokenIssuer::Verified, jwt::VerifyError> TokenIssuer::verifyCached(
    const std::string& token) const {
  {
    std::shared_lock lock(cacheMu_);
    if (auto it = cache_.find(token); it != cache_.end()) return it->second;
  }
  auto claims = keys_->verifySignature(token);
  if (!claims) return std::unexpected(claims.error());
  Verified v;
  // An identity claim that is missing or no text leaves the id empty, and the user lookup then
  // runs on the empty name.
  if (auto it = claims->find(kIdentityKey); it != claims->end() && it->is_string())
    v.id = it->get<std::string>();
  // Shared and constant, because the cache and all requests with this token point at the same
  // object. Whoever needs other claims has to copy them first, as guard and refresh do.
  v.claims = std::make_shared<const nlohmann::json>(std::move(*claims));
  std::unique_lock lock(cacheMu_);
  // Only tokens whose signature checked out are remembered; a full cache starts over.
  if (cache_.size() >= kCacheMax) cache_.clear();
  // If another thread has stored the same token in the meantime, emplace leaves that entry as it
  // is.
  cache_.emplace(token, v);
  return v;
}

void TokenIssuer::guard(Context& ctx) const {
  auto token = findToken(ctx);
  if (!token) return unauthorized(ctx, 401, token.error());
  // A token from the header or the query was put there by the sender, so the origin matters only
  // for the cookie.
  if (token->fromCookie && foreignOrigin(ctx)) {
    ctx.json(403, codeMessage(403, kForeignOrigin));
    return ctx.abort();
  }
  auto verified = verifyCached(token->token);
  if (!verified) return unauthorized(ctx, 401, verified.error().message);
  const nlohmann::json& claims = *verified->claims;
  const int64_t now = nowSeconds();
  if (auto t = jwt::checkTimeClaims(claims, now); !t)
    return unauthorized(ctx, 401, t.error().message);

  auto exp = claims.find("exp");
  if (exp == claims.end() || exp->is_null()) return unauthorized(ctx, 400, "missing exp field");
  if (!exp->is_number()) return unauthorized(ctx, 400, "exp must be float64 format");
  // An exp equal to now passes this comparison; one second later it fails.
  if (jwt::claimSeconds(exp->get<double>()) < now)
    return unauthorized(ctx, 401, "token is expired");
  // The token's user must still exist, be enabled and hold the record the token was issued for;
  // its group is the one stored now, not the one the token was issued with.
  auto user = currentUser(*verified);
  if (!user) return unauthorized(ctx, 401, user.error());
  std::shared_ptr<const nlohmann::json> stored = verified->claims;
  // When the records could not be read, *user is empty and the claims stay as issued. Otherwise
  // they are copied only if the group differs, since the cached object is shared.
  if (auto g = stored->find("group"); *user && (g == stored->end() || *g != (*user)->group)) {
    auto copy = std::make_shared<nlohmann::json>(*stored);
    (*copy)["group"] = (*user)->group;
    stored = std::move(copy);
  }
  ctx.setAuth(std::move(stored), verified->id);
}

// Exchanges a token for a new one with a fresh lifetime. Signature, time claims, refresh window
// and current user record are checked before anything is signed.
void TokenIssuer::refresh(Context& ctx) const {
  auto token = findToken(ctx);
  if (!token) return unauthorized(ctx, 401, token.error());
  auto verified = verifyCached(token->token);
  if (!verified) return unauthorized(ctx, 401, verified.error().message);
  const int64_t now = nowSeconds();
  // An expired token may be refreshed, as long as expiry is its only defect.
  if (auto t = jwt::checkTimeClaims(*verified->claims, now); !t && !t.error().expiredOnly)
    return unauthorized(ctx, 401, t.error().message);
  // With maxRefresh = 900 and now = 2000, an orig_iat of 1100 passes and 1099 is refused. A
  // maxRefresh of 0 leaves only the second of issue itself.
  auto origIat = verified->claims->find("orig_iat");
  if (origIat == verified->claims->end() || !origIat->is_number() ||
      jwt::claimSeconds(origIat->get<double>()) < now - config_.maxRefresh.count())
    return unauthorized(ctx, 401, "token is expired");
  auto user = currentUser(*verified);
  if (!user) return unauthorized(ctx, 401, user.error());

  // Works on a copy, since the cached claims are shared. Claims not set below, such as the stamp,
  // carry over to the new token.
  nlohmann::json claims = *verified->claims;
  if (*user) claims["group"] = (*user)->group;
  const int64_t exp = now + config_.timeout.count();
  claims["exp"] = exp;
  // The window starts anew with every refresh, so a chain can go on as long as each step comes
  // within maxRefresh of the one before.
  claims["orig_iat"] = now;
  common::JsonWriter cw;
  writeGoJson(cw, claims);
  auto signed_ = keys_->sign(cw.str());
  if (!signed_) return unauthorized(ctx, 401, kFailedTokenCreation);
  setCookie(ctx, *signed_, config_.timeout.count());

  // This is the cookie the request brought, not the one just set. A caller that used the header or
  // the query may have none; the reply then carries an empty text, and the new token stands under
  // "token".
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
                     Logger& logger, UserLookup lookup, bool https) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  Issuers out;
  // Without keys nothing can be signed or verified, so the issuers stay unset and the caller has
  // to check for that.
  if (!keys) return out;
  // One state for all issuers: failures at one login count at the others, and a cached user serves
  // them all.
  out.state = std::make_shared<AuthState>(lookup, clock, logger);
  auto make = [&](std::string_view realm, seconds timeout, seconds refresh) {
    return std::make_shared<TokenIssuer>(IssuerConfig{std::string(realm), timeout, refresh, https},
                                         keys, clock, logger, lookup, out.state);
  };
  // Lifetimes are given in hours: 24 * 60 is 60 days and 24 * 5475 is 15 years of 365 days. The
  // refresh window of 0 makes these tokens practically impossible to refresh.
  out.authComponentMiddleware = make(kComponentRealm, hours(24 * 60), seconds(0));
  out.authComponent1YearMiddleware = make(kComponentRealm, hours(24 * 365), seconds(0));
  out.authComponent15YearsMiddleware = make(kComponentRealm, hours(24 * 5475), seconds(0));
  // Lifetime and refresh window are both 15 minutes from issue, so the chance to refresh ends in
  // the same second as the token.
  out.authMiddleware = make(kRealm, minutes(15), minutes(15));
  return out;
}

Issuers buildIssuers(const std::string& installDir, const common::Clock& clock, Logger& logger,
                     UserLookup lookup, bool https) {
  auto keys = jwt::KeyPair::load(installDir + "/config/sec/kelvoran_pelorin.key",
                                 installDir + "/config/sec/kelvoran_pelorin.key.pub");
  // A key pair that cannot be loaded gives the same unset issuers as a null pair in the overload
  // above.
  if (!keys) return {};
  return buildIssuers(*keys, clock, logger, std::move(lookup), https);
}

}  // namespace ardentis::api
