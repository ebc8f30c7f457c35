#pragma once
// The agent's own self-signed certificate and key, made when the certificate file is missing.
#include <expected>
#include <filesystem>
#include <string>

namespace ardentis::registration {

/// Names written into the certificate; installation settings (configuration keys in README).
struct CertificateSubject {
  std::string country;
  std::string organizationDomain = "kelvoran.local";  // first organization entry
  std::string organization = "Kelvoran";              // second organization entry
  std::string locality;
  std::string province;
  std::string streetAddress;
  std::string postalCode;
  /// Host name in the operator's domain, first DNS name of the certificate. Empty: the host's
  /// name followed by "." and `organizationDomain`.
  std::string dnsName;
};

/// Where the agent's certificate and key live under the installation directory.
std::filesystem::path agentCertificatePath(const std::filesystem::path& installDir);
std::filesystem::path agentKeyPath(const std::filesystem::path& installDir);
std::filesystem::path certificatesFolder(const std::filesystem::path& installDir);

struct CertificateFiles {
  std::string certificatePem;  // one "CERTIFICATE" block
  std::string keyPem;          // PKCS #1, one "RSA PRIVATE KEY" block
};

/// Makes an RSA key (`bits`, 4096 for the agent) and a self-signed CA certificate valid for
/// 87658 hours from now, with DNS names `dnsName` and "discovery" and, when `ip` is an IP
/// address, that IP address as subject alternative names. Errors carry the texts of the agent's
/// fatal lines ("Failed to generate private key:...", "Failed to generate serial number:...",
/// "Failed to create certificate:...").
std::expected<CertificateFiles, std::string> makeSelfSignedCertificate(
    const CertificateSubject& subject, const std::string& dnsName, const std::string& ip,
    int bits = 4096);

/// Replaces a file whole (temporary file, fsync, rename) with a new one of mode 0600, also when
/// the old one had other modes.
std::expected<void, std::string> writePrivateFile(const std::filesystem::path& path,
                                                  const std::string& bytes);

}  // namespace ardentis::registration
