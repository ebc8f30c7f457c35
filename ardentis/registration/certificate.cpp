/*
 * Creates an RSA key with a self-signed certificate for it, and gives the paths where an
 * installation keeps the two. makeSelfSignedCertificate works in memory and returns both as PEM
 * text; storing them is a separate step, for which writePrivateFile limits access to the owner.
 * The OpenSSL objects sit in owning pointers, so an early return frees them. Error texts come from
 * OpenSSL's per-thread error queue, so they must be read right after the call that failed.
 */
#include "ardentis/registration/certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "ardentis/crypto/openssl_ptr.h"
#include "ardentis/registration/host.h"
#include "common/io.h"

namespace ardentis::registration {

namespace {

using crypto::OpensslPtr;
using PKeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpensslPtr<X509, X509_free>;
using BigNumPtr = OpensslPtr<BIGNUM, BN_free>;
using BioPtr = OpensslPtr<BIO, BIO_free>;
using ExtPtr = OpensslPtr<X509_EXTENSION, X509_EXTENSION_free>;

// Reports the oldest queued error, then empties the queue so that a later failure does not show
// leftovers of this one.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The data pointer refers to memory owned by the BIO, so the text is copied out by length before
// the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// An empty value is skipped and counts as success, so unset subject fields are simply left out.
// The arguments -1 and 0 append the entry as a separate one, which lets "O" appear twice.
bool addName(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return true;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The certificate is given as both issuer and subject, as it signs itself. X509_add_ext stores a
// copy, so the local extension is still freed here.
bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A DNS name goes into the extension's configuration text: keep it to host-name characters so
// a setting cannot inject further entries.
bool plainHostName(const std::string& s) {
  // A refused name is no error: the caller leaves it out. "a,DNS:b" fails at the comma.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '*';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path certificatesFolder(const std::filesystem::path& installDir) {
  return installDir / "config" / "ssl" / "certificates";
}
std::filesystem::path agentCertificatePath(const std::filesystem::path& installDir) {
  return certificatesFolder(installDir) / "pelorin.pem";
}
// The key lies in "private", beside the certificates folder and not inside it.
std::filesystem::path agentKeyPath(const std::filesystem::path& installDir) {
  return installDir / "config" / "ssl" / "private" / "pelorin.key";
}

// The order of steps matters: the subject is complete before it is copied as issuer, the public
// key is set before the extensions, and signing comes last because the signature covers all the
// rest.
std::expected<CertificateFiles, std::string> makeSelfSignedCertificate(
    const CertificateSubject& subject, const std::string& dnsName, const std::string& ip,
    int bits) {
  PKeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return std::unexpected("Failed to generate private key:" + opensslError());

  // Serial number: uniform in [0, 2^128).
  BigNumPtr limit(BN_new());
  BigNumPtr serial(BN_new());
  if (!limit || !serial || BN_lshift(limit.get(), BN_value_one(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1)
    return std::unexpected("Failed to generate serial number:" + opensslError());

  // The queue is read when this is called, so call it directly after the failing step.
  auto fail = [](std::string what) {
    return std::unexpected("Failed to create certificate:" + what + ": " + opensslError());
  };
  X509Ptr cert(X509_new());
  if (!cert) return fail("X509_new");
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  if (X509_set_version(cert.get(), 2) != 1) return fail("version");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return fail("serial");
  std::time_t now = std::time(nullptr);
  // Both ends use the same "now". 87658 hours are 3652 days and 10 hours, about ten years, given
  // in seconds.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 87658L * 3600L, &now) == nullptr)
    return fail("validity");

  // This pointer belongs to the certificate: entries are added in place and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!addName(name, "C", subject.country) || !addName(name, "O", subject.organizationDomain) ||
      !addName(name, "O", subject.organization) || !addName(name, "L", subject.locality) ||
      !addName(name, "ST", subject.province) || !addName(name, "street", subject.streetAddress) ||
      !addName(name, "postalCode", subject.postalCode) || !addName(name, "CN", "discovery"))
    return fail("subject");
  if (X509_set_issuer_name(cert.get(), name) != 1) return fail("issuer");
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("public key");

  // With dnsName "agent1" and no valid IP the text is "DNS:agent1,DNS:discovery". The fixed entry
  // keeps the list from ever being empty.
  std::string san;
  if (plainHostName(dnsName)) san += "DNS:" + dnsName + ",";
  san += "DNS:discovery";
  if (IsValidIP(ip)) san += ",IP:" + ip;
  // The "hash" identifier is computed from the public key, which therefore has to be set already.
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), NID_subject_alt_name, san))
    return fail("extensions");
  // X509_sign returns the signature's size, so failure is 0 and success is not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signature");

  CertificateFiles out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1)
    return fail("PEM encoding");
  // "Traditional" form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1)
    return fail("key PEM encoding");
  out.certificatePem = bioText(certBio.get());
  // The key was written without cipher or passphrase, so this text is unencrypted and its
  // protection rests on how it is stored.
  out.keyPem = bioText(keyBio.get());
  return out;
}

// Mode 0600 lets only the file's owner read and write it.
std::expected<void, std::string> writePrivateFile(const std::filesystem::path& path,
                                                  const std::string& bytes) {
  return common::writeFileAtomic(path.string(), bytes, 0600);
}

}  // namespace ardentis::registration
