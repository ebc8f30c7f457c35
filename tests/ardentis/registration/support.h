#pragma once
// Shared pieces of the registration tests: a temporary installation directory, a logger that
// keeps its lines, and a certificate for 127.0.0.1 made once per test program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ardentis/log/logger.h"
#include "ardentis/registration/certificate.h"

namespace testing_support {

// Loopback traffic must never go through a proxy configured in the environment: cleared before
// any test runs (a copy per including unit, so the clearing is never left out).
[[maybe_unused]] static const bool kNoProxy = [] {
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(v);
  return true;
}();

/// A port on 127.0.0.1 where nothing listens.
inline int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class CaptureSink : public ardentis::LogSink {
 public:
  explicit CaptureSink(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  void write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardentis-reg-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

/// A logger at trace level whose lines land in `lines`.
struct CapturedLogger {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  ardentis::Logger logger;
  CapturedLogger() {
    logger.setLevel(ardentis::Level::Trace);
    logger.setSink(std::make_unique<CaptureSink>(lines));
  }
  bool contains(std::string_view text) const {
    for (const auto& l : *lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

/// A server certificate for 127.0.0.1 (2048-bit key, made once).
inline const ardentis::registration::CertificateFiles& serverCertificate() {
  static ardentis::registration::CertificateFiles files = [] {
    auto f =
        ardentis::registration::makeSelfSignedCertificate({}, "webserver.test", "127.0.0.1", 2048);
    if (!f) throw std::runtime_error(f.error());
    return *f;
  }();
  return files;
}

/// Writes the server certificate and key into `dir`; returns their paths.
inline std::pair<std::string, std::string> writeServerCertificate(
    const std::filesystem::path& dir) {
  auto cert = dir / "server-cert.pem";
  auto key = dir / "server-key.pem";
  (void)ardentis::registration::writePrivateFile(cert, serverCertificate().certificatePem);
  (void)ardentis::registration::writePrivateFile(key, serverCertificate().keyPem);
  return {cert.string(), key.string()};
}

}  // namespace testing_support
