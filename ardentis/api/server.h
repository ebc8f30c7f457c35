#pragma once
// The HTTP/1.1 server (plain or TLS) in front of a Router: a few I/O threads, a strand per
// connection, a time limit on every request read and on every stalled reply, header and body
// limits on every parser, and a worker pool for the steps that may block. Its sockets are
// close-on-exec: no child process inherits them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ardentis/api/router.h"

namespace ardentis::api {

struct ServerOptions {
  std::string address = "::";  // all interfaces (dual stack where available)
  uint16_t port = 8070;        // 0 picks a free port
  bool tls = false;
  std::string certFile;  // PEM, TLS only
  std::string keyFile;   // PEM, TLS only
  /// Request line plus headers; above it the request is answered with 431.
  size_t headerLimit = 1 << 20;
  /// Request body, whatever the route; above it the request is answered with 413. Each route has
  /// its own, lower or equal, limit (Router::add).
  size_t bodyLimit = 16 << 20;
  /// Bytes held by requests still being read and by replies not yet written (all connections
  /// together). A request that would take more, once it holds more than a small share, is
  /// answered with 503.
  size_t pendingBudget = 64 << 20;
  /// Open connections at most. 0: derived from the descriptor limit, keeping
  /// `reservedDescriptors` free for the store, the log, child processes and outbound calls.
  /// Beyond it the oldest connection that no handler is working on (idle, or a request still
  /// being read) is closed; when there is none the next connection waits in the listen queue.
  size_t maxConnections = 0;
  size_t reservedDescriptors = 128;
  /// Open connections of one client address at most. 0: a quarter of the connection cap. Beyond
  /// it the oldest connection of that address that no handler is working on is closed; when
  /// there is none the new connection is.
  size_t maxConnectionsPerAddress = 0;
  /// Time a client has to deliver one whole request (and, on a kept-alive connection, to start
  /// the next one). A client that dawdles longer is disconnected.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(120)};
  /// Once a request's header is in, the longest wait for the next bytes of its body.
  std::chrono::milliseconds bodyStallTimeout{std::chrono::seconds(10)};
  /// The longest a reply may go without a byte of it being taken by the client. A slow reader
  /// gets every byte however long the whole transfer takes; one that reads nothing is dropped.
  std::chrono::milliseconds writeStallTimeout{std::chrono::seconds(60)};
  /// Time limit of a TLS handshake.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(30)};
  unsigned ioThreads = 2;
  unsigned workerThreads = 8;
};

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Loads the certificate (TLS), binds and listens, starts the threads. The error text is the
  /// reason (address in use, unreadable certificate...).
  std::expected<void, std::string> start();
  /// The bound port (after start).
  uint16_t port() const;
  /// The connection cap in force (after start).
  size_t connectionCap() const;
  /// The cap on the connections of one client address in force (after start).
  size_t addressCap() const;
  /// Blocks until stop() is called or serving fails; returns the failure text, if any.
  std::expected<void, std::string> wait();
  /// Stops accepting, closes connections, joins the threads. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// TLS settings of the server: TLS 1.2 minimum, curves P-521, P-384, P-256 in that order, the four
/// TLS 1.2 suites in server order, no ALPN (HTTP/1.1 only), no client certificate. Exposed for
/// tests.
std::expected<void, std::string> configureServerTls(void* sslCtx, const std::string& certFile,
                                                    const std::string& keyFile);

}  // namespace ardentis::api
