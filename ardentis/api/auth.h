#pragma once
// Token issuers: login (POST), the guard of protected routes, and the refresh route. Four issuers
// exist, identical but for the token lifetime; all sign with the agent's RS256 key pair.
#include <chrono>
#include <functional>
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

/// Returns the stored user record text under a name, nullopt when there is none (or it cannot be
/// read).
using UserLookup = std::function<std::optional<std::string>(const std::string& userName)>;

/// What the guard needs to know of a token's user now: read from the store, not from the token.
struct UserState {
  std::string group;
  bool enabled = false;
};

/// The users as the store has them, for the guard: kept in memory for a short while and dropped
/// whenever the user records may have changed (clear()). Unknown names are remembered too.
class UserCache {
 public:
  UserCache(UserLookup lookup, const common::Clock& clock);
  /// nullopt: no such user (or an unreadable record).
  std::optional<UserState> find(const std::string& name);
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

/// Failed logins per source address and per user name. After a few failures each further one
/// shuts that address or name out for a growing while (1 s, 2 s, 4 s... up to a minute); a quiet
/// quarter of an hour forgets it. The table is bounded.
class LoginLimiter {
 public:
  static constexpr int kFreeUserFailures = 5;
  static constexpr int kFreeAddressFailures = 10;
  static constexpr std::chrono::seconds kMaxLockout{60};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr size_t kMaxEntries = 4096;

  explicit LoginLimiter(const common::Clock& clock) : clock_(clock) {}
  /// Whole seconds the caller has to wait before trying again; 0: go ahead.
  int64_t wait(const std::string& address, const std::string& user);
  /// Counts a failure; the lockout (seconds) it starts, if it starts one.
  std::optional<int64_t> failed(const std::string& address, const std::string& user);
  /// A successful login clears the name's failures.
  void succeeded(const std::string& user);

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<int64_t> count(const std::string& key, int free,
                               std::chrono::steady_clock::time_point now);
  void makeRoom(std::chrono::steady_clock::time_point now);

  const common::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

/// State the four issuers share: the user cache, the login limiter and a bcrypt hash of nothing
/// anyone knows, compared against when the user is unknown so that an unknown name costs the
/// same work as a known one.
struct AuthState {
  AuthState(UserLookup lookup, const common::Clock& clock, Logger& logger);
  UserCache users;
  LoginLimiter limiter;
  std::string dummyHash;
};

struct IssuerConfig {
  std::string realm;
  std::chrono::seconds timeout;     // token lifetime
  std::chrono::seconds maxRefresh;  // how long after orig_iat a refresh is allowed
};

class TokenIssuer {
 public:
  TokenIssuer(IssuerConfig config, std::shared_ptr<const jwt::KeyPair> keys,
              const common::Clock& clock, Logger& logger, UserLookup lookup,
              std::shared_ptr<AuthState> state = nullptr);

  /// POST login: JSON body or form fields "username" and "password".
  void login(Context& ctx) const;
  /// Guard: finds and verifies the token, stores its claims and identity, or answers 401/400
  /// and aborts.
  void guard(Context& ctx) const;
  /// GET /refresh_token.
  void refresh(Context& ctx) const;

  /// Signs claims (id, group, fullName, email) with exp = now + lifetime and orig_iat = now.
  /// Returns the token and its expiry (Unix seconds).
  std::expected<std::pair<std::string, int64_t>, std::string> issue(const std::string& id,
                                                                    const std::string& group,
                                                                    const std::string& fullName,
                                                                    const std::string& email) const;

  const IssuerConfig& config() const { return config_; }

 private:
  struct Verified {
    std::shared_ptr<const nlohmann::json> claims;
    std::string id;
  };
  std::expected<std::string, std::string> findToken(const Context& ctx) const;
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
/// the keys cannot be loaded; the issuers are then missing.
Issuers buildIssuers(const std::string& installDir, const common::Clock& clock, Logger& logger,
                     UserLookup lookup);
/// Same with a key pair already loaded (tests).
Issuers buildIssuers(std::shared_ptr<const jwt::KeyPair> keys, const common::Clock& clock,
                     Logger& logger, UserLookup lookup);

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
