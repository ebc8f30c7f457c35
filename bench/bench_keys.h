/*
 * Generates a new 2048-bit RSA key on each call and hands it to KeyPair as two PEM texts, written
 * through memory BIOs.
 */
#pragma once
// A fresh RS256 key pair for the benchmarks that sign and verify tokens.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "ardentis/api/jwt.h"

inline std::shared_ptr<const ardentis::api::jwt::KeyPair> freshKeys() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  auto pem = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before BIO_free releases them.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  EVP_PKEY_free(key);
  return *ardentis::api::jwt::KeyPair::fromPem(pem(priv), pem(pub));
}
