/*
 * Builds HTTP clients that trust the system's root certificates plus those in the certificates
 * folder, and looks after the agent's own certificate and key. Each builder fills a fresh
 * ClientOptions, has collectRoots assemble one PEM bundle, and wraps the result in an immutable
 * Client. The two reload functions also publish that client through the holder, since a change in
 * the folder has no effect on a client already built. Received certificate files pass a name check
 * and are written whole into the same folder.
 */
#include "ardentis/registration/outbound.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "ardentis/crypto/openssl_ptr.h"
#include "ardentis/log/logger.h"
#include "ardentis/registration/host.h"
#include "common/gofmt.h"
#include "common/io.h"

namespace ardentis::registration {

namespace fs = std::filesystem;

namespace {

// Certificate files and bundles: regular files only, never a read that could block, bounded (the
// system bundle is a few hundred kilobytes).
std::expected<std::string, std::string> readWholeFile(const fs::path& p) {
  // The bound is 8 << 20 = 8388608 bytes (8 MiB).
  return common::readFile(p.string(), common::ReadOptions{.maxBytes = size_t{8} << 20});
}

// Why the agent's certificate and key cannot serve (missing, empty, unparsable, not a pair), or
// nothing when they can.
std::optional<std::string> unusableCertificate(const fs::path& certPath, const fs::path& keyPath) {
  // The checks run from cheap to costly, and the first failure gives the reason: reading both
  // files, parsing both, then matching the key to the certificate.
  auto cert = readWholeFile(certPath);
  if (!cert) return cert.error();
  auto key = readWholeFile(keyPath);
  if (!key) return key.error();
  crypto::OpensslPtr<BIO, BIO_free> certBio(
      BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())));
  crypto::OpensslPtr<BIO, BIO_free> keyBio(
      BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
  if (!certBio || !keyBio) return std::string("out of memory");
  crypto::OpensslPtr<X509, X509_free> x509(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  // No pass phrase is ever asked for: an encrypted key is unusable to a service.
  auto noPassphrase = [](char*, int, int, void*) -> int { return 0; };
  crypto::OpensslPtr<EVP_PKEY, EVP_PKEY_free> pkey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  // A failed parse leaves entries in OpenSSL's per-thread error queue; left there, they could be
  // taken for the failure of a later, unrelated OpenSSL call on this thread.
  ERR_clear_error();
  if (!x509) return certPath.string() + ": no certificate in the file";
  if (!pkey) return keyPath.string() + ": no private key in the file";
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return "the key does not belong to the certificate";
  }
  return std::nullopt;
}

// The step at which a strict walk stopped. Only `opening` gets its own reply text in
// apiReloadCertificatesFolder; the other three share one.
enum class RootsFailure { opening, reading, entryUnreadable, entryWithoutCertificate };

// Where and how collectRoots reports: the prefix names the calling function in each line, and
// infoLevel applies to the progress lines only, as failures are logged at Error.
struct RootsLog {
  Logger* logger = nullptr;  // nullptr: silent
  std::string prefix;        // "initRestClient - " and the like
  Level infoLevel = Level::Debug;
};

// System roots plus every certificate of the folder's entries, sorted by name. With `strict`,
// the first failing entry ends the walk with its failure; otherwise failures are logged and the
// walk goes on.
std::expected<std::string, RootsFailure> collectRoots(const fs::path& folder, const RootsLog& lg,
                                                      bool strict) {
  // A null logger makes the whole walk silent, which initRestClientBrowser relies on.
  auto log = [&](Level level, const std::string& text) {
    if (lg.logger != nullptr && lg.logger->enabled(level)) lg.logger->log(level, text);
  };
  log(lg.infoLevel, fmt::format("{}check certificates folder {} and adding any certificates it "
                                "may contain",
                                lg.prefix, folder.string()));
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    log(Level::Error, fmt::format("{}issue opening certificates folder {} with error {}", lg.prefix,
                                  folder.string(), ec.message()));
    if (strict) return std::unexpected(RootsFailure::opening);
  } else {
    // increment(ec) reports a failure through ec instead of throwing and turns the iterator into
    // the end iterator, so the loop stops and the check below can tell an error from a normal end.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      log(Level::Error, fmt::format("{}issue reading certificates folder {} with error {}",
                                    lg.prefix, folder.string(), ec.message()));
      if (strict) return std::unexpected(RootsFailure::reading);
      // A partly read folder counts as empty: the bundle then holds the system roots alone instead
      // of a chance subset of the entries.
      names.clear();
    }
  }
  // Directory order is unspecified; sorting keeps the bundle and the numbered log lines the same
  // from run to run, and in strict mode fixes which bad entry is met first.
  std::sort(names.begin(), names.end());

  std::string bundle = systemRootsPem();
  // A PEM marker has to start on its own line, so the first folder certificate must not be joined
  // to the last system line.
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  // Counts entries tried, not certificates added: with three entries the lines carry 0, 1 and 2
  // even when entry 1 turns out unreadable.
  int index = 0;
  for (const auto& name : names) {
    std::string path = folder.string() + "/" + name;
    log(lg.infoLevel, fmt::format("{}{} adding certificate {}", lg.prefix, index++, path));
    auto text = readWholeFile(path);
    if (!text) {
      log(Level::Error, fmt::format("{}Failed to append {} to RootCAs: {}", lg.prefix,
                                    common::goQuote(path), text.error()));
      if (strict) return std::unexpected(RootsFailure::entryUnreadable);
      continue;
    }
    int count = 0;
    std::string pem = certificatesOf(*text, &count);
    // The file could be read but holds no certificate, for example a lone private key. In the
    // lenient mode only this entry is passed over, and later ones are still added.
    if (count == 0) {
      log(Level::Error, lg.prefix + "No certs appended, using system certs only");
      if (strict) return std::unexpected(RootsFailure::entryWithoutCertificate);
      continue;
    }
    bundle += pem;
  }
  return bundle;
}

// Base options of the shared client and of both reloads, kept in one place so that a rebuilt
// client starts from the same settings as the first.
ClientOptions sharedOptions() { return ClientOptions{}; }

}  // namespace

// The first candidate with at least one certificate wins and the others are not merged in. A file
// that is unreadable or holds no certificate falls through to the next, so a wrong environment
// setting does not leave the bundle empty while a default file is good.
std::string systemRootsPem() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env)
    candidates.emplace_back(env);
  candidates.emplace_back(X509_get_default_cert_file());
  candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  for (const auto& c : candidates) {
    auto text = readWholeFile(c);
    if (!text) continue;
    int count = 0;
    std::string pem = certificatesOf(*text, &count);
    if (count > 0) return pem;
  }
  return {};
}

std::string certificatesOf(const std::string& text, int* count) {
  *count = 0;
  // The input BIO reads the caller's text in place, without a copy, so `text` has to stay
  // unchanged until the loop is done.
  crypto::OpensslPtr<BIO, BIO_free> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  crypto::OpensslPtr<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return {};
  while (true) {
    // Blocks of other kinds, such as a private key, are skipped by the reader, so they never reach
    // the output. A null result means the end of the text or a certificate that does not decode;
    // either one ends the loop, and certificates after a broken one are not picked up.
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (PEM_write_bio_X509(out.get(), cert) == 1) ++*count;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text shows up as a "no start line" error
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The memory still belongs to `out`, so the bytes are copied into the string before that BIO is
  // freed.
  return std::string(data, static_cast<size_t>(n));
}

// Leaves a usable pair untouched and returns false. A missing certificate and an unusable pair
// both go on to the same creation steps; a key without its certificate is therefore replaced too.
std::expected<bool, std::string> ensureAgentCertificate(const OutboundSettings& s, Logger& logger) {
  logger.debug("Initializing SSL client");
  logger.debug("initRestClient - checking whether there is a certificate file 'pelorin.pem'");
  const fs::path certPath = agentCertificatePath(s.installDir);
  const fs::path keyPath = agentKeyPath(s.installDir);
  std::error_code ec;
  if (fs::exists(certPath, ec)) {
    logger.debug(
        "initRestClient - A certificate file 'pelorin.pem' was found. We are all set if the "
        "private matching key 'pelorin.key' is found as well.");
    auto unusable = unusableCertificate(certPath, keyPath);
    if (!unusable) return false;
    // A start after a failed one (full disk, a kill while writing) must not leave the HTTPS
    // server without a certificate for good: make a new pair. The webserver has to be given the
    // new certificate (migrate), which the line says.
    logger.error(
        "initRestClient - the certificate 'pelorin.pem' or its key 'pelorin.key' cannot be used "
        "({}): creating a new self-signed certificate and key; send it to the webserver again",
        *unusable);
  } else {
    logger.debug(
        "initRestClient - no certificate file 'pelorin.pem' found: creating a self-signed one "
        "with its matching private key.");
  }
  logger.debug("initRestClient - certificate's SAN IPAddresse: {}", s.localIP);
  std::string dns = s.subject.dnsName;
  // A configured dnsName is used as it stands. Otherwise host "db1" with the default domain gives
  // "db1.kelvoran.local", and an unknown host name gives "discovery.kelvoran.local".
  if (dns.empty()) {
    dns = (s.localHostname.empty() ? std::string("discovery") : s.localHostname) + "." +
          s.subject.organizationDomain;
  }
  auto files = makeSelfSignedCertificate(s.subject, dns, s.localIP, s.keyBits);
  if (!files) return std::unexpected(files.error());
  // Folders of keys are private to the agent.
  for (const fs::path& dir : {certPath.parent_path(), keyPath.parent_path()}) {
    // Only a folder created here gets its modes set; an existing one keeps what it has. Errors in
    // `ec` are not examined, since a folder that cannot be used makes the write below fail with
    // its own text.
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      fs::permissions(dir, fs::perms::owner_all, ec);
    }
  }
  // When an unusable pair is being replaced, a stop between the two writes can leave the new key
  // beside the old certificate. unusableCertificate reports that as a mismatch at the next start,
  // and a new pair is made.
  if (auto w = writePrivateFile(keyPath, files->keyPem); !w)
    return std::unexpected("failed to open pelorin.key for writing:" + w.error());
  if (auto w = writePrivateFile(certPath, files->certificatePem); !w)
    return std::unexpected("Failed to open pelorin.pem (pem encoding) for writing:" + w.error());
  return true;
}

std::expected<std::shared_ptr<const Client>, std::string> initRestClient(const OutboundSettings& s,
                                                                         Logger& logger) {
  ClientOptions opts = sharedOptions();
  if (s.https) {
    auto made = ensureAgentCertificate(s, logger);
    if (!made) return std::unexpected(made.error());
    // The agent's certificate has to be settled before this point, because an error there ends the
    // start, while a missing or partly bad folder is only logged and a client is still built.
    const fs::path folder = certificatesFolder(s.installDir);
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      logger.error(
          "initRestClient - The certificates folder {} is missing. It should exist and contain at "
          "least the discovery certificate file pelorin.pem",
          folder.string());
    } else {
      auto roots =
          collectRoots(folder, RootsLog{&logger, "initRestClient - ", Level::Debug}, false);
      if (roots) opts.caBundle = std::move(*roots);
    }
  }
  return std::make_shared<const Client>(std::move(opts));
}

// Differs from the shared client in its explicit limits. Two retries mean up to three attempts
// with two waits of one second. It never creates a certificate, and a missing folder simply leaves
// caBundle at its default.
std::shared_ptr<const Client> initRestClientBrowser(const OutboundSettings& s) {
  ClientOptions opts;
  opts.connectTimeout = std::chrono::seconds(5);
  opts.keepAlive = std::chrono::seconds(5);
  opts.maxIdleConnections = 100;
  opts.idleConnectionTime = std::chrono::seconds(60);
  opts.tlsHandshakeTimeout = std::chrono::seconds(5);
  opts.expectContinueTimeout = std::chrono::seconds(1);
  opts.requestTimeout = std::chrono::seconds(120);
  opts.retries = 2;
  opts.retryWait = std::chrono::seconds(1);
  if (s.https) {
    const fs::path folder = certificatesFolder(s.installDir);
    std::error_code ec;
    if (fs::exists(folder, ec)) {
      auto roots = collectRoots(folder, RootsLog{}, false);
      if (roots) opts.caBundle = std::move(*roots);
    }
  }
  return std::make_shared<const Client>(std::move(opts));
}

bool reloadCertificates(ClientHolder& holder, const OutboundSettings& s, Logger& logger,
                        ReloadCaller caller) {
  ClientOptions opts = sharedOptions();
  const fs::path folder = certificatesFolder(s.installDir);
  std::error_code ec;
  // Unlike the two init functions, neither reload looks at s.https: the folder is read in both
  // modes.
  bool present = fs::exists(folder, ec);
  if (!present) {
    const char* which = caller == ReloadCaller::reloadCertificates ? "pelorin" : "discovery";
    logger.error(
        "reloadCertificates - The certificates folder {} is missing. It should exist and contain "
        "at least the {} certificate file pelorin.pem",
        folder.string(), which);
  } else {
    auto roots =
        collectRoots(folder, RootsLog{&logger, "reloadCertificates - ", Level::Info}, false);
    if (roots) opts.caBundle = std::move(*roots);
  }
  // The new client is complete before it is published, and requests that hold a snapshot of the
  // old one finish on it.
  holder.set(std::make_shared<const Client>(std::move(opts)));
  return present;
}

std::expected<void, std::string> apiReloadCertificatesFolder(ClientHolder& holder,
                                                             const OutboundSettings& s,
                                                             Logger& logger) {
  ClientOptions opts = sharedOptions();
  // localIP may be the text "localhost" when no address qualified. That cannot serve as a source
  // address, so the field is then left empty.
  opts.sourceAddress = IsValidIP(s.localIP) ? s.localIP : std::string();
  opts.noProxy = true;
  const fs::path folder = certificatesFolder(s.installDir);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    logger.error(
        "apiReloadCertificatesFolder - The certificates folder {} is missing. It should exist and "
        "contain at least the integrator certificate file integrator.pem",
        folder.string());
    return std::unexpected("Issue reading certificates folder");
  }
  auto roots =
      collectRoots(folder, RootsLog{&logger, "apiReloadCertificatesFolder - ", Level::Info}, true);
  if (!roots) {
    // A file that cannot be read and a file without a certificate are both answered as a reading
    // issue; the exact cause is in the log only.
    return std::unexpected(roots.error() == RootsFailure::opening
                               ? "Issue opening certificates folder"
                               : "Issue reading certificates folder");
  }
  opts.caBundle = std::move(*roots);
  // Reached only when every entry was accepted, so all earlier returns leave the published client
  // in place.
  holder.set(std::make_shared<const Client>(std::move(opts)));
  return {};
}

// The checks run in order and the first match gives the reason. ".." is refused anywhere in the
// name, so "a..b.pem" is turned down as well as "..".
std::optional<std::string> checkCertFileName(std::string_view name) {
  if (name.empty()) return "file name is empty";
  if (name.find('/') != std::string_view::npos) return "file name must not contain '/'";
  if (name.find('\0') != std::string_view::npos) return "file name must not contain a NUL byte";
  if (name.find("..") != std::string_view::npos) return "file name must not contain '..'";
  return std::nullopt;
}

std::expected<void, std::string> writeCertFile(const OutboundSettings& s, std::string_view name,
                                               std::string_view body) {
  // The name is checked before anything touches the disk, so a refused name does not even create
  // the folder.
  if (auto bad = checkCertFileName(name)) return std::unexpected(*bad);
  const fs::path folder = certificatesFolder(s.installDir);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  const fs::path path = folder / std::string(name);
  // Replaced whole, never through a link planted in the folder: a torn certificate would make
  // the next reload of the folder fail.
  return common::writeFileAtomic(path.string(), body, 0600);
}

}  // namespace ardentis::registration
