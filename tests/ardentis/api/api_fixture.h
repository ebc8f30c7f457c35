#pragma once
// Shared pieces of the API tests: a real server on 127.0.0.1 (port 0), a small blocking client
// (support/http_client.h; socket_fixture.h for tests that speak to the server through Asio
// themselves), a fresh RSA key pair, a fake clock and a log sink the tests can read.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ardentis/api/auth.h"
#include "ardentis/api/jwt.h"
#include "ardentis/api/server.h"
#include "ardentis/log/logger.h"
#include "support/http_client.h"

namespace ardentis::api::testing {

/// Collects every log line.
class MemorySink : public LogSink {
 public:
  explicit MemorySink(std::shared_ptr<std::vector<std::string>> lines,
                      std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  void write(std::string_view line) override {
    std::lock_guard lock(*mu_);
    lines_->emplace_back(line);
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

struct CapturedLog {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  void attach(Logger& logger) {
    logger.setSink(std::make_unique<MemorySink>(lines, mu));
    logger.setLevel(Level::Trace);
  }
  std::string all() const {
    std::lock_guard lock(*mu);
    std::string out;
    for (auto& l : *lines) out += l;
    return out;
  }
  bool contains(std::string_view text) const { return all().find(text) != std::string::npos; }
};

/// PEM private and public key of a fresh RSA key.
inline std::pair<std::string, std::string> makeRsaPem(int bits = 2048) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  auto toString = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  EVP_PKEY_free(key);
  return {toString(priv), toString(pub)};
}

/// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/ardentis-api-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

/// A real server on 127.0.0.1 around a router.
struct RunningServer {
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
  RunningServer(const Router& router, ServerOptions opts = {}) {
    opts.address = "127.0.0.1";
    opts.port = 0;
    server = std::make_unique<HttpServer>(router, opts);
    auto st = server->start();
    if (!st) throw std::runtime_error(st.error());
    port = server->port();
  }
  ~RunningServer() { server->stop(); }
};

/// Self-signed test certificate and key made with the openssl tool.
inline std::pair<std::string, std::string> makeTestCertificate(const std::filesystem::path& dir) {
  std::string cert = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 1 -subj /CN=localhost "
      "-keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return {cert, key};
}

}  // namespace ardentis::api::testing
