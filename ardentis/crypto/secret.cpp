/*
 * Turns text into authenticated AES-256-GCM ciphertext and back, with both the key and the result
 * carried as hexadecimal. Both directions pass the key through decodeKey first; encrypt then lays
 * nonce, ciphertext and tag into one buffer, and decrypt takes that layout apart by the same fixed
 * offsets. No state is shared between calls, since each makes its own cipher context. encrypt
 * returns a failure to its caller, while decrypt logs it and gives an empty text, so an empty
 * result alone does not tell a failure from an encrypted empty text.
 */
#include "ardentis/crypto/secret.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ardentis/crypto/openssl_ptr.h"
#include "ardentis/log/logger.h"

namespace ardentis::crypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The text the cipher gives for any authentication or decryption failure.
constexpr std::string_view kAuthFailed = "cipher: message authentication failed";

using CipherCtx = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Takes the oldest entry of this thread's OpenSSL error queue and throws the rest away, so that a
// later failure is not explained with a stale entry. With an empty queue, `what` stands alone.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// Gives 0 to 15, which leaves -1 free to mark a character that is no hex digit: 'b' gives 98 - 97
// + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast keeps bytes from 0x80 up from turning negative. A printable byte is shown as itself
// too: 'g' reads U+0067 'g', a newline only U+000A.
std::string invalidByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return fmt::format("encoding/hex: invalid byte: U+{:04X}", u);
}

// The key as 32 raw bytes, or the reason it is not one.
std::expected<std::string, std::string> decodeKey(std::string_view keyHex) {
  auto key = fromHex(keyHex);
  if (!key) return std::unexpected(key.error());
  // The cipher setup gets a bare pointer and reads 32 bytes from it, so a shorter key must stop
  // here. 32 hex digits are valid hex but give 16 bytes, and are refused with that size.
  if (key->size() != kKeySize) {
    return std::unexpected("crypto/aes: invalid key size " + std::to_string(key->size()));
  }
  return key;
}

}  // namespace

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the digit table. 0xAF gives 10 and 15,
  // hence "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::expected<std::string, std::string> fromHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // Whole pairs come before the length check, so a bad character is reported ahead of an odd
  // length: "zz1" complains about 'z', "abc" about its length. Writing i + 1 < size also keeps an
  // empty text from wrapping below zero.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return std::unexpected(invalidByte(bad));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (hex.size() % 2 != 0) {
    if (hexValue(hex.back()) < 0) {
      return std::unexpected(invalidByte(hex.back()));
    }
    return std::unexpected(std::string("encoding/hex: odd length hex string"));
  }
  return out;
}

std::expected<std::string, std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(opensslError("secure random source failed"));
  }
  return out;
}

std::expected<std::string, std::string> generateKeyHex() {
  auto bytes = randomBytes(kKeySize);
  if (!bytes) return std::unexpected(bytes.error());
  return toHex(*bytes);
}

std::expected<std::string, std::string> encrypt(std::string_view plain, std::string_view keyHex) {
  auto key = decodeKey(keyHex);
  if (!key) return std::unexpected(key.error());
  // GCM loses its protection when a nonce repeats under one key, so the nonce is never derived
  // from the text or kept between calls.
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(opensslError("cannot create the cipher context"));
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce->data());
  // Three steps in a fixed order: choose the cipher, set the nonce length, and only then hand over
  // key and nonce, which are read using that length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) {
    return std::unexpected(opensslError("cannot set up AES-256-GCM"));
  }
  // A 5-byte text takes 12 + 5 + 16 = 33 bytes here, and 66 characters once in hexadecimal.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  std::copy(nonce->begin(), nonce->end(), sealed.begin());
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  int len = 0;
  // EVP takes int lengths; texts are far below 2 GiB, but refuse rather than wrap.
  if (plain.size() > static_cast<size_t>(INT32_MAX - 64)) {
    return std::unexpected(std::string("text too large to encrypt"));
  }
  // An empty text skips the update and leaves len at 0; the result is then just nonce and tag, 28
  // bytes.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return std::unexpected(opensslError("encryption failed"));
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    return std::unexpected(opensslError("encryption failed"));
  }
  // The tag exists only after the final step. GCM ciphertext is as long as its plaintext, so the
  // tag starts at plain.size().
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) != 1) {
    return std::unexpected(opensslError("cannot read the authentication tag"));
  }
  return toHex(sealed);
}

std::string decrypt(std::string_view encryptedHex, std::string_view keyHex, Logger& logger) {
  // The key and the cipher are checked before the text, so a bad key is logged as such even when
  // the text is damaged as well.
  auto key = decodeKey(keyHex);
  if (!key) {
    logger.error("decrypt - Create a new Cipher Block from the key with error {}", key.error());
    return {};
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    logger.error("decrypt - Create a new GCM with error {}", opensslError("cipher setup failed"));
    return {};
  }
  auto sealed = fromHex(encryptedHex);
  // A damaged text, or one too short to hold a nonce and a tag, cannot be authenticated.
  if (!sealed || sealed->size() < kNonceSize + kTagSize ||
      sealed->size() > static_cast<size_t>(INT32_MAX - 64)) {
    logger.error("decrypt - Decrypt the data with error {}", kAuthFailed);
    return {};
  }
  auto* bytes = reinterpret_cast<unsigned char*>(sealed->data());
  // Cannot wrap, as the size check above guarantees at least 28 bytes; 33 sealed bytes leave 5 of
  // ciphertext.
  size_t ctLen = sealed->size() - kNonceSize - kTagSize;
  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int fin = 0;
  // The chain stops at the first failure. The final step compares the tag, so it must be set
  // before that, and the bytes in `plain` are unverified until it succeeds; that is why they are
  // not returned on failure.
  bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, bytes) == 1 &&
            (ctLen == 0 || EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonceSize,
                                             static_cast<int>(ctLen)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                bytes + kNonceSize + ctLen) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  if (!ok) {
    // The error queue belongs to the thread, so entries left here could surface in a later
    // opensslError call.
    ERR_clear_error();
    logger.error("decrypt - Decrypt the data with error {}", kAuthFailed);
    return {};
  }
  return plain;
}

}  // namespace ardentis::crypto
