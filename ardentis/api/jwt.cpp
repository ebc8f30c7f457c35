/*
 * Signs and checks tokens made of three base64url segments joined by dots: header, claims and
 * signature. A KeyPair comes from load or fromPem; sign needs its private half and verifySignature
 * its public half. verify runs verifySignature first and passes the claims to checkTimeClaims only
 * once the signature has matched. Failures travel back as text in std::expected, and the OpenSSL
 * objects are held by owning pointers, so early returns release them.
 */
#include "ardentis/api/jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "ardentis/crypto/openssl_ptr.h"
#include "common/json_read.h"

namespace ardentis::api::jwt {

namespace {

// The index of a character is its 6-bit value. The value lambda in base64UrlDecode is the inverse
// of this table, so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using PkeyPtr = crypto::OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = crypto::OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BioPtr = crypto::OpensslPtr<BIO, BIO_free>;

// An empty file is no error here: it yields an empty string, which load reports later.
std::expected<std::string, std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": cannot read file");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PkeyPtr parsePrivate(std::string_view pem) {
  // The BIO reads straight from the caller's bytes without copying them, so pem has to stay alive
  // until parsing ends, which it does within this function. The explicit length is needed because
  // a string_view need not end in NUL.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr parsePublic(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // This reader expects a "PUBLIC KEY" block; a certificate or an "RSA PUBLIC KEY" block gives
  // null.
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool isRsa(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Algorithms a token may name; all but RS256 are refused with the same text.
bool knownAlgorithm(std::string_view alg) {
  static constexpr std::array<std::string_view, 14> kKnown = {
      "none",  "HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
      "ES256", "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA"};
  for (auto k : kKnown)
    if (k == alg) return true;
  return false;
}

// A missing claim and one that is not a number both give nullopt, which checkTimeClaims takes as
// nothing to compare.
std::optional<double> numberClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. Either pointer may be null after
// fromPem, so sign and verifySignature test theirs before use.
struct KeyPair::Keys {
  PkeyPtr priv;
  PkeyPtr pub;
};

// Has to stay in this file: destroying the unique_ptr needs the complete Keys type.
KeyPair::~KeyPair() = default;

int64_t claimSeconds(double v) {
  // NaN is tested first because it compares false with both bounds and would otherwise reach the
  // cast.
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or past it (or below -2^63) saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strictly less, since -2^63 itself fits in int64_t. In range the cast drops the fraction:
  // 1700000000.9 gives 1700000000 and -1.5 gives -1.
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string base64UrlEncode(std::string_view data) {
  std::string out;
  // Room for four characters per started group of three bytes. As no padding is written this is an
  // upper bound: 4 bytes reserve 8 characters and use 6.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte becomes two characters and two become three, with the missing low bits zero.
  // For "M" (77), v is 77 << 16, giving indexes 19 and 16, hence "TQ".
  if (data.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> base64UrlDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Trailing padding is tolerated; anything else outside the alphabet is refused.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character left over carries only 6 bits, too few for a byte, so no encoder produces
  // such a length.
  if (text.size() % 4 == 1)
    return std::unexpected("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) return std::unexpected("illegal base64 data at input byte " + std::to_string(i));
    // Bits already written out drift off the top of acc, which is harmless as only the low `bits`
    // bits count, at most 12. For "TQ", acc becomes 19 * 64 + 16 = 1232 with 12 bits; shifting by
    // 4 gives 77, "M", and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::expected<std::shared_ptr<const KeyPair>, std::string> KeyPair::fromPem(
    std::string_view privatePem, std::string_view publicPem) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<KeyPair> kp(new KeyPair());
  kp->keys_ = std::make_unique<Keys>();
  if (!privatePem.empty()) {
    kp->keys_->priv = parsePrivate(privatePem);
    if (!kp->keys_->priv || !isRsa(kp->keys_->priv.get()))
      return std::unexpected("invalid RSA private key");
  }
  if (!publicPem.empty()) {
    kp->keys_->pub = parsePublic(publicPem);
    if (!kp->keys_->pub || !isRsa(kp->keys_->pub.get()))
      return std::unexpected("invalid RSA public key");
  }
  return kp;
}

std::expected<std::shared_ptr<const KeyPair>, std::string> KeyPair::load(
    const std::string& privatePemPath, const std::string& publicPemPath) {
  auto priv = readFile(privatePemPath);
  if (!priv) return std::unexpected(priv.error());
  auto pub = readFile(publicPemPath);
  if (!pub) return std::unexpected(pub.error());
  auto kp = fromPem(*priv, *pub);
  if (!kp) return std::unexpected(kp.error());
  // fromPem accepts an empty text and leaves that key null; load needs both keys, so it turns this
  // case into an error.
  if (!(*kp)->keys_->priv) return std::unexpected(privatePemPath + ": empty key file");
  if (!(*kp)->keys_->pub) return std::unexpected(publicPemPath + ": empty key file");
  return kp;
}

std::expected<std::string, std::string> KeyPair::sign(std::string_view claimsJson) const {
  if (!keys_->priv) return std::unexpected("no private key");
  std::string signingInput = base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})");
  signingInput += '.';
  signingInput += base64UrlEncode(claimsJson);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t sigLen = 0;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, keys_->priv.get()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), signingInput.data(), signingInput.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &sigLen) != 1)
    return std::unexpected("signing failed");
  // The first Final call, with a null buffer, only reported the largest possible size. The second
  // writes the signature and sets sigLen to the length used, to which the string is then cut.
  std::string sig(sigLen, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen) != 1)
    return std::unexpected("signing failed");
  sig.resize(sigLen);
  return signingInput + "." + base64UrlEncode(sig);
}

std::expected<nlohmann::json, VerifyError> KeyPair::verifySignature(std::string_view token) const {
  size_t d1 = token.find('.');
  // Without a first dot, d2 takes over npos, so the single test below covers both no dot and one
  // dot. The last search refuses a third dot.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected(VerifyError{"token contains an invalid number of segments"});

  auto header = base64UrlDecode(token.substr(0, d1));
  if (!header) return std::unexpected(VerifyError{header.error()});
  // Both parts are bounded in nesting: the claims are copied and written out again by walks that
  // recurse once per level (the refresh copies them all into the new token).
  auto parsedHeader = common::parseJson(*header);
  if (!parsedHeader || !parsedHeader->is_object())
    return std::unexpected(VerifyError{"token header is not valid JSON"});
  const nlohmann::json& h = *parsedHeader;
  auto payload = base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return std::unexpected(VerifyError{payload.error()});
  auto parsedClaims = common::parseJson(*payload);
  if (!parsedClaims || !parsedClaims->is_object())
    return std::unexpected(VerifyError{"token claims are not valid JSON"});
  nlohmann::json& claims = *parsedClaims;

  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string())
    return std::unexpected(VerifyError{"signing method (alg) is unspecified."});
  const auto& algName = alg->get_ref<const std::string&>();
  // The token's own alg is only compared, never used to choose a method: the check below is fixed
  // to SHA-256 with the loaded RSA key.
  if (algName != "RS256") {
    if (knownAlgorithm(algName)) return std::unexpected(VerifyError{"invalid signing algorithm"});
    return std::unexpected(VerifyError{"signing method (alg) is unavailable."});
  }

  auto sig = base64UrlDecode(token.substr(d2 + 1));
  if (!sig) return std::unexpected(VerifyError{sig.error()});
  if (!keys_->pub) return std::unexpected(VerifyError{"key is invalid"});
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The signature covers the encoded text exactly as received, up to but not including the second
  // dot, so nothing is decoded and encoded again for it.
  std::string_view signingInput = token.substr(0, d2);
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, keys_->pub.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) != 1)
    return std::unexpected(VerifyError{"crypto/rsa: verification error"});
  // claims is a reference into parsedClaims, so without the move the whole object would be copied.
  return std::move(claims);
}

std::expected<void, VerifyError> checkTimeClaims(const nlohmann::json& claims, int64_t nowSeconds) {
  const double now = static_cast<double>(nowSeconds);
  auto exp = numberClaim(claims, "exp");
  auto iat = numberClaim(claims, "iat");
  auto nbf = numberClaim(claims, "nbf");
  // The fraction of a claim is ignored: with exp 1000.7 a token passes at 999 and is expired at
  // 1000. For iat and nbf a time equal to the whole second already passes.
  const bool expired = exp && now >= std::floor(*exp);
  const bool early = iat && now < std::floor(*iat);
  const bool notYet = nbf && now < std::floor(*nbf);
  // When several checks fail, the last one names the failure.
  if (notYet) return std::unexpected(VerifyError{"Token is not valid yet"});
  if (early) return std::unexpected(VerifyError{"Token used before issued"});
  // Tested last, so the flag is set only when neither nbf nor iat failed.
  if (expired) return std::unexpected(VerifyError{"Token is expired", true});
  return {};
}

std::expected<nlohmann::json, VerifyError> KeyPair::verify(std::string_view token,
                                                           int64_t nowSeconds) const {
  auto claims = verifySignature(token);
  if (!claims) return claims;
  if (auto t = checkTimeClaims(*claims, nowSeconds); !t) return std::unexpected(t.error());
  return claims;
}

}  // namespace ardentis::api::jwt
