#pragma once
// Encryption of the secrets kept in the store (the settings record, the integrator endpoint
// tokens): AES-256-GCM under the installation's own key, carried as hexadecimal text made of the
// 12-byte nonce followed by the ciphertext with its 16-byte tag.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ardentis {
class Logger;
}

namespace ardentis::crypto {

/// Encrypts `plain` with the key given as 64 hexadecimal characters (either case). A fresh random
/// nonce is drawn for every call. Fails (with a reason, never the key) when the key is not 64
/// hexadecimal characters or the random source or the cipher fails; the caller then stores nothing.
std::expected<std::string, std::string> encrypt(std::string_view plain, std::string_view keyHex);

/// Decrypts a text made by `encrypt`. Never fails outward: any problem is logged at error level
/// with one of the three "decrypt - ..." texts and gives an empty text. Upper-case hexadecimal is
/// accepted.
std::string decrypt(std::string_view encryptedHex, std::string_view keyHex, Logger& logger);

/// 32 bytes from the system's secure random source as 64 lower-case hexadecimal characters.
std::expected<std::string, std::string> generateKeyHex();

/// `n` bytes from the secure random source.
std::expected<std::string, std::string> randomBytes(size_t n);

/// Lower-case hexadecimal text of `bytes`.
std::string toHex(std::string_view bytes);
/// Bytes of a hexadecimal text (either case); an error for an odd length or a non-hex character.
std::expected<std::string, std::string> fromHex(std::string_view hex);

/// `keyEncryption`: the installation's key in memory. Set at start (and by the store
/// re-initialization), read by every writer and reader of encrypted records. Thread-safe.
class KeyHolder {
 public:
  std::string get() const {
    std::lock_guard lock(mu_);
    return key_;
  }
  void set(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }

 private:
  mutable std::mutex mu_;
  std::string key_;
};

}  // namespace ardentis::crypto
