#include "ardentis/api/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ardentis/log/logger.h"

namespace ardentis::api {
namespace {

constexpr size_t kMaxPasswordBytes = 72;

// Runs crypt_rn with its (large) work area on the heap. nullopt-like empty result on failure.
std::string cryptWith(const std::string& pwd, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(pwd.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // libxcrypt marks failure with a null pointer or a text starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return std::string(out);
}

bool isBcryptHash(std::string_view h) {
  // $2x$NN$ followed by 53 characters of salt and hash.
  return h.size() == 60 && h[0] == '$' && h[1] == '2' &&
         (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') && h[3] == '$' && h[6] == '$';
}

}  // namespace

std::string hashAndSalt(std::string_view pwd, Logger& logger) {
  if (pwd.size() > kMaxPasswordBytes) {
    logger.info("bcrypt: password length exceeds 72 bytes");
    return {};
  }
  if (pwd.find('\0') != std::string_view::npos) {
    logger.info("bcrypt: password holds a NUL byte");
    return {};
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes argument makes libxcrypt draw the salt from the OS's secure source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    logger.info("bcrypt: cannot create a salt: {}", std::strerror(errno));
    return {};
  }
  std::string hash = cryptWith(std::string(pwd), salt);
  if (hash.empty()) logger.info("bcrypt: hashing failed");
  return hash;
}

bool comparePasswords(std::string_view pwdDB, std::string_view pwdIn, Logger& logger) {
  if (!isBcryptHash(pwdDB)) {
    logger.info("crypto/bcrypt: hashedSecret is not a bcrypt hash");
    return false;
  }
  if (pwdIn.size() > kMaxPasswordBytes || pwdIn.find('\0') != std::string_view::npos) {
    logger.info("crypto/bcrypt: hashedPassword is not the hash of the given password");
    return false;
  }
  std::string computed = cryptWith(std::string(pwdIn), std::string(pwdDB));
  if (computed.empty()) {
    logger.info("crypto/bcrypt: hashedSecret is not a usable bcrypt hash");
    return false;
  }
  if (computed.size() != pwdDB.size() ||
      CRYPTO_memcmp(computed.data(), pwdDB.data(), computed.size()) != 0) {
    logger.info("crypto/bcrypt: hashedPassword is not the hash of the given password");
    return false;
  }
  return true;
}

}  // namespace ardentis::api
