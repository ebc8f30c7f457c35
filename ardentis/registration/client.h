#pragma once
// The agent's outbound HTTP client on libcurl: the connection settings of every request to the
// webserver and to the integrators live in one immutable `Client`, published through
// `ClientHolder` so that a reload of the trusted certificates swaps it whole while requests
// already running keep theirs. The running service sends through the delivery engine with these
// settings; `Client::send` performs a request on the caller's thread (the one-shot verbs).
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ardentis/delivery/transfer.h"
#include "common/published.h"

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

// The request types are the delivery engine's: the blocking client below and the engine speak
// to peers alike.
using ClientOptions = delivery::ClientOptions;
using Header = delivery::Header;
using Request = delivery::Request;
using Response = delivery::Response;
using TransportError = delivery::TransportError;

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
