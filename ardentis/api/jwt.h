#pragma once
// RS256 JSON Web Tokens on OpenSSL EVP: signing with the agent's private key and verification with
// its public key. Only RS256 is ever accepted; "none" and every other algorithm are refused.
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ardentis::api::jwt {

/// Why a token was refused. `expiredOnly` is set when the signature and form are sound and the
/// expiry is the only defect (the refresh route accepts such tokens).
struct VerifyError {
  std::string message;
  bool expiredOnly = false;
};

/// Key pair of the signer. Immutable after loading; safe to share between threads.
class KeyPair {
 public:
  /// Reads a PEM private key and a PEM public key. The error text names the failing file.
  static std::expected<std::shared_ptr<const KeyPair>, std::string> load(
      const std::string& privatePemPath, const std::string& publicPemPath);
  /// From PEM texts (tests). Either may be empty when only signing or only verifying is needed.
  static std::expected<std::shared_ptr<const KeyPair>, std::string> fromPem(
      std::string_view privatePem, std::string_view publicPem);
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  /// Header {"alg":"RS256","typ":"JWT"} and the claims as given (encoded compactly with the keys
  /// in the object's order), signed.
  std::expected<std::string, std::string> sign(std::string_view claimsJson) const;

  /// Checks form, algorithm and signature, then the time claims against `nowSeconds`: "exp"
  /// (expired when now >= exp), "iat" (used before issued) and "nbf" (not valid yet). Returns the
  /// claims object.
  std::expected<nlohmann::json, VerifyError> verify(std::string_view token,
                                                    int64_t nowSeconds) const;

  /// Checks only form, algorithm and signature (no time claims).
  std::expected<nlohmann::json, VerifyError> verifySignature(std::string_view token) const;

 private:
  KeyPair() = default;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

/// Checks the time claims of already verified claims, as verify() does.
std::expected<void, VerifyError> checkTimeClaims(const nlohmann::json& claims, int64_t nowSeconds);

/// A numeric time claim as whole seconds: the fraction dropped (toward zero), values beyond the
/// int64 range saturated and NaN read as 0, where a plain conversion would be undefined.
int64_t claimSeconds(double v);

std::string base64UrlEncode(std::string_view data);
std::expected<std::string, std::string> base64UrlDecode(std::string_view text);

}  // namespace ardentis::api::jwt
