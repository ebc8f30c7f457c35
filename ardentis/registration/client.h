#pragma once
// The agent's outbound HTTP client on libcurl: every request to the webserver and to the
// integrators goes through one immutable `Client`, published through `ClientHolder` so that a
// reload of the trusted certificates swaps it whole while requests already running keep theirs.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/published.h"

typedef void CURL;

namespace ardentis::registration {

/// Owns one libcurl easy handle. Move-only; the destructor cleans the handle up.
class EasyHandle {
 public:
  EasyHandle();
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  EasyHandle(EasyHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  EasyHandle& operator=(EasyHandle&& other) noexcept;
  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURL* h_;
};

/// Connection settings of a client. Defaults are those of the shared outbound client.
struct ClientOptions {
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::seconds keepAlive{30};
  int maxIdleConnections = 100;
  std::chrono::seconds idleConnectionTime{90};
  // libcurl counts the TLS handshake inside the connection set-up; the smaller of the two limits
  // applies to the whole set-up (see README).
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds expectContinueTimeout{1'000};
  std::chrono::milliseconds requestTimeout{5'000};
  int retries = 0;
  std::chrono::milliseconds retryWait{0};
  /// PEM certificates trusted for TLS peers. nullopt keeps the system's default verification.
  std::optional<std::string> caBundle;
  /// Local address every connection is bound to ("strict" client); empty: any.
  std::string sourceAddress;
  /// Ignore proxy settings from the environment.
  bool noProxy = false;
  /// libcurl "connect-to" entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"): the connection
  /// goes elsewhere while the URL, the Host header and the certificate check keep the named host.
  /// Used by tests to stand in for outside services; empty in the running agent.
  std::vector<std::string> connectTo;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  /// Sent as "Authorization: Bearer <token>"; never logged.
  std::string bearerToken;
  /// Per-request overrides of the client's limit and retries.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<int> retries;
  std::optional<std::chrono::milliseconds> retryWait;
};

struct Response {
  long status = 0;
  std::string body;
};

/// What went wrong on the way; `text` is libcurl's description (never holds the body or headers).
struct TransportError {
  int code = 0;  // CURLcode
  std::string text;
  bool timedOut() const;
};

/// An immutable client. `send` may be called from any number of threads at once: each request
/// takes an idle easy handle (keeping its open connections) or makes a new one, and gives it back
/// afterwards, keeping at most `maxIdleConnections` handles.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  /// Performs the request, retrying transport failures as configured. Any HTTP status is a
  /// Response; only a failure to get one is an error.
  std::expected<Response, TransportError> send(const Request& request) const;

 private:
  std::expected<Response, TransportError> attempt(const Request& request, EasyHandle& h) const;
  EasyHandle takeHandle() const;
  void giveBack(EasyHandle h) const;

  ClientOptions options_;
  mutable std::mutex mu_;
  mutable std::vector<EasyHandle> idle_;
};

/// Publishes the current client; readers take a snapshot for one operation.
class ClientHolder {
 public:
  ClientHolder() = default;
  explicit ClientHolder(std::shared_ptr<const Client> c) : client_(std::move(c)) {}
  std::shared_ptr<const Client> get() const { return client_.get(); }
  void set(std::shared_ptr<const Client> c) { client_.set(std::move(c)); }

 private:
  common::Published<const Client> client_;
};

/// Percent-encodes a text as one URL path segment (unreserved characters and ":@&=+$" kept).
std::string pathEscape(std::string_view segment);

/// Removes leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view text);

}  // namespace ardentis::registration
