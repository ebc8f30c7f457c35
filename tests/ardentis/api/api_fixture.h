#pragma once
// Shared pieces of the API tests: a real server on 127.0.0.1 (port 0), a small blocking client
// (plain or TLS), a fresh RSA key pair, a fake clock and a log sink the tests can read.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

// GCC 12 reports a false "maybe uninitialized" inside Beast's response parser when it is inlined
// into the test client at -O2; the warning is about library code, not ours (test code only).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ardentis/api/auth.h"
#include "ardentis/api/jwt.h"
#include "ardentis/api/server.h"
#include "ardentis/log/logger.h"

namespace ardentis::api::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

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

struct Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (beast::iequals(k, name)) return v;
    return {};
  }
};

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string source{};  // local address the client binds to (any 127.0.0.0/8 address); empty: any
};

/// One request on a new connection (plain HTTP).
inline Response send(uint16_t port, const RequestSpec& spec) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  if (!spec.source.empty()) {
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(net::ip::make_address(spec.source), 0));
  }
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Written by hand rather than through Beast's request type, whose fields refuse values over
  // 64 KiB: the server's own limits are what the tests are about.
  std::string head = spec.method + " " + spec.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& [k, v] : spec.headers) head += k + ": " + v + "\r\n";
  if (!spec.body.empty() || (spec.method != "GET" && spec.method != "HEAD"))
    head += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  head += "\r\n";
  net::write(sock, std::array<net::const_buffer, 2>{net::buffer(head), net::buffer(spec.body)});
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(64 << 20);
  beast::http::read(sock, buf, parser);
  Response r;
  auto& res = parser.get();
  r.status = res.result_int();
  for (auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  return r;
}

inline Response get(uint16_t port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return send(port, RequestSpec{"GET", target, "", std::move(headers)});
}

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
