#pragma once
// Building the outbound clients: the shared client (with the agent's own certificate made on
// first use in "https://" mode), the reachability client, and the two rebuilds that follow a
// change of the certificates folder.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ardentis/registration/certificate.h"
#include "ardentis/registration/client.h"

namespace ardentis {
class Logger;
}

namespace ardentis::registration {

/// What building a client needs to know about the installation.
struct OutboundSettings {
  std::filesystem::path installDir;
  bool https = false;  // httpMode is "https://"
  std::string localIP;
  std::string localHostname;
  CertificateSubject subject;
  int keyBits = 4096;  // size of the agent's RSA key (tests use smaller keys to save time)
};

/// PEM text of the system's root certificates (SSL_CERT_FILE, OpenSSL's default file, Debian's
/// bundle); empty when none can be read.
std::string systemRootsPem();

/// Every PEM certificate a text holds, re-encoded; `count` tells how many.
std::string certificatesOf(const std::string& text, int* count);

/// Makes the agent's certificate and key when `pelorin.pem` is missing (key first, so a crash
/// never leaves a certificate without its key). Returns whether it made them; the error is the
/// text of the fatal line the caller ends the process with.
std::expected<bool, std::string> ensureAgentCertificate(const OutboundSettings& s, Logger& logger);

/// The shared client. In "https://" mode: makes the agent certificate when missing and trusts
/// the system roots plus the certificates folder. The error is a fatal-line text: the caller ends
/// the process with it (`logger.fatalText`).
std::expected<std::shared_ptr<const Client>, std::string> initRestClient(const OutboundSettings& s,
                                                                         Logger& logger);

/// The reachability client used by pingWebserver: 5 s set-up, 120 s per request, 2 retries one
/// second apart, same trusted roots as the shared client (built without log lines).
std::shared_ptr<const Client> initRestClientBrowser(const OutboundSettings& s);

/// Which route asked for a "reload" rebuild (only the missing-folder log text differs).
enum class ReloadCaller { reloadCertificates, getCertFile };

/// Rebuild "reload": a new shared client trusting the system roots plus whatever certificates the
/// folder holds (bad entries are logged and skipped), published in every case. Returns false when
/// the folder is missing (the client then keeps the system's default verification).
bool reloadCertificates(ClientHolder& holder, const OutboundSettings& s, Logger& logger,
                        ReloadCaller caller);

/// Rebuild "strict": a new client bound to `localIP` as source address, no proxy, trusting the
/// system roots plus the folder; any folder or entry failure leaves `holder` unchanged and returns
/// the reply message ("Issue reading certificates folder" / "Issue opening certificates folder").
std::expected<void, std::string> apiReloadCertificatesFolder(ClientHolder& holder,
                                                             const OutboundSettings& s,
                                                             Logger& logger);

/// Checks a file name received for the certificates folder: one plain name only. Returns the
/// reason for refusing it, or nullopt when it is acceptable.
std::optional<std::string> checkCertFileName(std::string_view name);

/// Writes a received certificate file into the certificates folder (creating the folder, 0700),
/// replacing any earlier content (truncated, so a shorter file leaves no old bytes behind).
std::expected<void, std::string> writeCertFile(const OutboundSettings& s, std::string_view name,
                                               std::string_view body);

}  // namespace ardentis::registration
