#pragma once
// Token issuers: login (POST), the guard of protected routes, and the refresh route. Four issuers
// exist, identical but for the token lifetime; all sign with the agent's RS256 key pair.
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "ardentis/api/http.h"
#include "ardentis/api/jwt.h"
#include "common/clock.h"
#include "common/json_writer.h"

namespace ardentis {
class Logger;
}

namespace ardentis::api {

inline constexpr std::string_view kIdentityKey = "id";
inline constexpr std::string_view kRealm = "Kelvoran discovery auth Middleware";
inline constexpr std::string_view kComponentRealm = "Kelvoran discovery auth component Middleware";

/// The stored user record text under a name; nullopt when the users bucket has no such key. An
/// error when the records cannot be consulted at all (no users bucket, no database, a store
/// error): the token's own claims then decide.
using UserLookup =
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& name)>;

/// What the guard needs to know of a token's user now: read from the store, not from the token.
struct UserState {
  std::string group;
  bool enabled = false;
  std::string stamp;  // empty: a record from before stamps, any token of the user passes
};

/// The users as the store has them, for the guard: kept in memory for a short while and dropped
/// whenever the user records may have changed (clear()). Unknown names are remembered too; a
/// store that could not be consulted is not.
class UserCache {
 public:
  UserCache(UserLookup lookup, const common::Clock& clock);
  /// nullopt: no such user (or an unreadable record); an error: the records cannot be consulted.
  std::expected<std::optional<UserState>, std::string> find(const std::string& name);
  void clear();

 private:
  struct Entry {
    std::optional<UserState> state;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr size_t kMax = 1024;
  static constexpr std::chrono::seconds kTtl{30};
  UserLookup lookup_;
  const common::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

/// Failed logins counted per (source address, user name) pair and per source address (an IPv6
/// address by its /64 network), never per name alone: failures from elsewhere never touch a
/// user's logins from an address of its own.
///
/// - A pair past kFreePairFailures gets its failed answers delayed (1 s, 2 s, 4 s, then
///   kMaxDelay); its password is still checked, so the right one gets in at once.
/// - An address past kFreeAddressFailures is throttled for a growing while (1 s, 2 s... up to
///   kMaxAddressThrottle) after each further failure. While it is, the pairs of that address
///   that are past their own allowance get the failure reply without their password being
///   checked; names that have not failed from there (the webserver's own account behind the
///   users' typos it relays) are checked as usual.
/// - A success forgets the pair and takes its failures off the address's count; a quiet
///   kForget forgets an entry.
/// - The table is bounded. Room is made from entries that are forgotten or below their
///   allowance, the least recently failed first; an entry past its allowance is never evicted.
///   When every entry is, a failure of a new source is not recorded and its answer gets the
///   longest delay.
class LoginThrottle {
 public:
  static constexpr int kFreePairFailures = 3;
  static constexpr int kFreeAddressFailures = 20;
  static constexpr std::chrono::seconds kMaxDelay{8};
  static constexpr std::chrono::seconds kMaxAddressThrottle{60};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr size_t kDefaultMaxEntries = 32768;

  explicit LoginThrottle(const common::Clock& clock, size_t maxEntries = kDefaultMaxEntries)
      : clock_(clock), maxEntries_(maxEntries) {}

  struct Verdict {
    bool refused = false;                // answer the failure without checking the password
    std::chrono::milliseconds delay{0};  // hold the answer back this long
  };
  /// Before the password is checked.
  Verdict check(std::string_view address, std::string_view user);
  /// A failed check: counts it and gives the delay of its answer. `started` is set when the
  /// failure took the pair or the address past its allowance (worth one log line).
  std::chrono::milliseconds failed(std::string_view address, std::string_view user,
                                   bool* started = nullptr);
  /// A successful check.
  void succeeded(std::string_view address, std::string_view user);
  size_t size() const;

 private:
  struct Entry {
    int failures = 0;
    bool address = false;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point until;  // address throttle
    std::list<std::string>::iterator order;
  };
  // The entry under `key`, forgotten first when it has been quiet for kForget; nullptr if none.
  Entry* find(const std::string& key, std::chrono::steady_clock::time_point now);
  Entry* insert(const std::string& key, bool address, std::chrono::steady_clock::time_point now);
  bool protectedEntry(const Entry& e, std::chrono::steady_clock::time_point now) const;
  void erase(const std::string& key);

  const common::Clock& clock_;
  const size_t maxEntries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // least recently failed first
};

/// State the four issuers share: the user cache, the login throttle and a bcrypt hash of nothing
/// anyone knows, compared against when the user is unknown so that an unknown name costs the
/// same work as a known one.
struct AuthState {
  AuthState(UserLookup lookup, const common::Clock& clock, Logger& logger);
  UserCache users;
  LoginThrottle throttle;
  std::string dummyHash;
};

struct IssuerConfig {
  std::string realm;
  std::chrono::seconds timeout;     // token lifetime
  std::chrono::seconds maxRefresh;  // how long after orig_iat a refresh is allowed
  bool https = false;               // served over TLS: the cookie is Secure, origins https://
};

class TokenIssuer {
 public:
  TokenIssuer(IssuerConfig config, std::shared_ptr<const jwt::KeyPair> keys,
              const common::Clock& clock, Logger& logger, UserLookup lookup,
              std::shared_ptr<AuthState> state = nullptr);

  /// POST login: JSON body or form fields "username" and "password".
  void login(Context& ctx) const;
  /// Guard: finds and verifies the token, stores its claims and identity, or answers 401/400
  /// and aborts. A token taken from the cookie on a request from another origin gets 403.
  void guard(Context& ctx) const;
  /// GET /refresh_token.
  void refresh(Context& ctx) const;

  /// Signs claims (id, group, fullName, email, and stamp when not empty) with exp = now +
  /// lifetime and orig_iat = now. Returns the token and its expiry (Unix seconds).
  std::expected<std::pair<std::string, int64_t>, std::string> issue(
      const std::string& id, const std::string& group, const std::string& fullName,
      const std::string& email, const std::string& stamp = {}) const;

  const IssuerConfig& config() const { return config_; }

 private:
  struct Verified {
    std::shared_ptr<const nlohmann::json> claims;
    std::string id;
  };
  struct Found {
    std::string token;
    bool fromCookie = false;
  };
  std::expected<Found, std::string> findToken(const Context& ctx) const;
  /// Whether a request that carries its token in the cookie comes from a page of another
  /// origin (and so may be a forgery by another site).
  bool foreignOrigin(const Context& ctx) const;
  /// The token's user as the store has it now: an error text when the token must be refused.
  /// When the records cannot be consulted, the claims decide.
  std::expected<std::optional<UserState>, std::string_view> currentUser(const Verified& v) const;
  /// Signature check with a bounded cache of tokens already verified; time claims are checked
  /// by the caller on every request.
  std::expected<Verified, jwt::VerifyError> verifyCached(const std::string& token) const;
  void unauthorized(Context& ctx, unsigned status, std::string_view message) const;
  void setCookie(Context& ctx, const std::string& token, int64_t maxAge) const;
  int64_t nowSeconds() const;

  IssuerConfig config_;
  std::shared_ptr<const jwt::KeyPair> keys_;
  const common::Clock& clock_;
  Logger& logger_;
  UserLookup lookup_;
  std::shared_ptr<AuthState> state_;

  static constexpr size_t kCacheMax = 4096;
  mutable std::shared_mutex cacheMu_;
  mutable std::unordered_map<std::string, Verified> cache_;
};

/// The four issuers. A missing one (its key files could not be read) is nullptr.
struct Issuers {
  std::shared_ptr<TokenIssuer> authComponentMiddleware;         // 60 days
  std::shared_ptr<TokenIssuer> authComponent1YearMiddleware;    // 365 days
  std::shared_ptr<TokenIssuer> authComponent15YearsMiddleware;  // 5475 days
  std::shared_ptr<TokenIssuer> authMiddleware;                  // 15 minutes, refresh 15 minutes
  std::shared_ptr<AuthState> state;                             // shared by the four
  /// The user records may have changed: the guard reads them again.
  void dropUserCache() const {
    if (state) state->users.clear();
  }
};

/// Builds the four issuers with the key pair under <installDir>/config/sec. Nothing is logged when
/// the keys cannot be loaded; the issuers are then missing. `https`: the API is served over TLS.
Issuers buildIssuers(const std::string& installDir, const common::Clock& clock, Logger& logger,
                     UserLookup lookup, bool https = false);
/// Same with a key pair already loaded (tests).
Issuers buildIssuers(std::shared_ptr<const jwt::KeyPair> keys, const common::Clock& clock,
                     Logger& logger, UserLookup lookup, bool https = false);

/// Name/value pairs of the fields of a "multipart/form-data" body (`contentType` carries the
/// boundary). Files are fields too. Bounded: at most 64 parts; a malformed body gives what was
/// read before the fault.
std::vector<std::pair<std::string, std::string>> parseMultipartForm(std::string_view contentType,
                                                                    std::string_view body);

/// RFC 3339 text of a Unix time in the process's local time zone ("Z" for UTC).
std::string formatRfc3339Local(int64_t unixSeconds);

/// Writes a JSON value the way Go re-encodes a decoded value: object keys sorted, numbers in Go's
/// float64 form.
void writeGoJson(common::JsonWriter& w, const nlohmann::json& v);

}  // namespace ardentis::api
