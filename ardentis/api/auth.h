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

struct IssuerConfig {
  std::string realm;
  std::chrono::seconds timeout;     // token lifetime
  std::chrono::seconds maxRefresh;  // how long after orig_iat a refresh is allowed
};

class TokenIssuer {
 public:
  TokenIssuer(IssuerConfig config, std::shared_ptr<const jwt::KeyPair> keys,
              const common::Clock& clock, Logger& logger, UserLookup lookup);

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
};

/// Builds the four issuers with the key pair under <installDir>/config/sec. Nothing is logged when
/// the keys cannot be loaded; the issuers are then missing.
Issuers buildIssuers(const std::string& installDir, const common::Clock& clock, Logger& logger,
                     UserLookup lookup);
/// Same with a key pair already loaded (tests).
Issuers buildIssuers(std::shared_ptr<const jwt::KeyPair> keys, const common::Clock& clock,
                     Logger& logger, UserLookup lookup);

/// RFC 3339 text of a Unix time in the process's local time zone ("Z" for UTC).
std::string formatRfc3339Local(int64_t unixSeconds);

/// Writes a JSON value the way Go re-encodes a decoded value: object keys sorted, numbers in Go's
/// float64 form.
void writeGoJson(common::JsonWriter& w, const nlohmann::json& v);

}  // namespace ardentis::api
