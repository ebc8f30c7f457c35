// JSON Web Tokens as they arrive in the Authorization header, a cookie or the query: the form,
// algorithm and signature checks, then the time claims of tokens that pass them.
#include "ardentis/api/jwt.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "ardentis/api/auth.h"
#include "common/clock.h"
#include "fuzz_logger.h"
#include "fuzz_support.h"

using namespace ardentis::api::jwt;

namespace {

std::string pem(EVP_PKEY* key, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  const int ok = priv ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                      : PEM_write_bio_PUBKEY(bio, key);
  if (ok != 1) std::abort();
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A key made for this run only: seeds whose signature was made elsewhere stop at the signature
// check, and the claims reach the later checks through tokens signed here. 1024 bits: the size
// plays no part in the parsing under test and a smaller key signs several times faster.
const std::shared_ptr<const KeyPair>& keys() {
  static std::shared_ptr<const KeyPair> kp = [] {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (key == nullptr) std::abort();
    auto made = KeyPair::fromPem(pem(key, true), pem(key, false));
    EVP_PKEY_free(key);
    if (!made) std::abort();
    return *made;
  }();
  return kp;
}

// The guard and the refresh route of protected requests, with the token in the Authorization
// header (where the agent's own clients send it).
void throughIssuer(const std::shared_ptr<const KeyPair>& kp, std::string_view token) {
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return;
  static common::FakeClock clock;  // 1700000000 seconds
  static ardentis::api::TokenIssuer issuer(
      {std::string(ardentis::api::kRealm), std::chrono::hours(1), std::chrono::hours(1)}, kp, clock,
      fuzz::quietLogger(), [](const std::string&) {
        // Every name is a user, so that the guard goes all the way.
        return std::optional<std::string>(R"({"group":"viewer","enabled":"true"})");
      });
  ardentis::api::RawRequest req;
  req.set(boost::beast::http::field::authorization, "Bearer " + std::string(token));
  ardentis::api::Context guarded(req, "/api/users", "");
  issuer.guard(guarded);
  ardentis::api::Context refreshed(req, "/refresh_token", "");
  issuer.refresh(refreshed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const KeyPair& kp = *keys();
  const std::string_view text = fuzz::asText(data, size);
  constexpr int64_t kNow = 1700000000;

  // The input as a token.
  auto verified = kp.verify(text, kNow);
  auto signatureOnly = kp.verifySignature(text);
  fuzz::check(!verified || signatureOnly, "verify passed a token verifySignature refused");
  (void)base64UrlDecode(text);
  throughIssuer(keys(), text);

  // The input as the claims of a token we signed: it must verify unless the claims are not a
  // JSON object or a time claim refuses it.
  if (auto token = kp.sign(text)) {
    throughIssuer(keys(), *token);
    auto back = kp.verifySignature(*token);
    if (back) {
      (void)checkTimeClaims(*back, kNow);
      fuzz::check(back->is_object(), "claims are not an object");
    }
    auto round = base64UrlDecode(base64UrlEncode(text));
    fuzz::check(round && *round == text, "base64url round trip changed the text");
  }
  return 0;
}
