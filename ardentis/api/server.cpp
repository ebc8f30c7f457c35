#include "ardentis/api/server.h"

#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace ardentis::api {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

struct Shared {
  const Router& router;
  const ServerOptions& opts;
  net::thread_pool& workers;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(tcp::socket&& socket, const Shared& shared) requires(!kTls)
      : stream_(std::move(socket)), shared_(shared) {}
  Session(tcp::socket&& socket, ssl::context& ctx, const Shared& shared) requires(kTls)
      : stream_(std::move(socket), ctx), shared_(shared) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->start(); });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void start() {
    beast::error_code ec;
    auto remote = lowest().socket().remote_endpoint(ec);
    if (!ec) {
      auto address = remote.address();
      // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
      peer_ = address.to_string();
    }
    if constexpr (kTls) {
      lowest().expires_after(shared_.opts.handshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                // A refused handshake (old protocol, no shared suite) ends the
                                // connection; OpenSSL has already sent its alert.
                                if (ec) return self->closeNow();
                                self->doRead();
                              });
    } else {
      doRead();
    }
  }

  void doRead() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(shared_.opts.headerLimit));
    parser_->body_limit(shared_.opts.bodyLimit);
    lowest().expires_after(shared_.opts.readTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return doClose();
    if (ec == http::error::header_limit)
      return sendError(http::status::request_header_fields_too_large,
                       "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit)
      return sendError(http::status::payload_too_large, "413 Request Entity Too Large");
    if (ec == beast::error::timeout) return closeNow();  // slow or idle client
    if (ec && ec.category() == make_error_code(http::error::bad_target).category())
      return sendError(http::status::bad_request, "400 Bad Request");
    if (ec) return closeNow();  // connection reset and the like: nobody to answer

    lowest().expires_never();  // a handler may run for minutes
    req_ = parser_->release();
    prepared_ = shared_.router.prepare(req_, peer_);
    if (prepared_->exec() == Exec::Inline) return sendReply(prepared_->run());
    net::post(shared_.workers, [self = this->shared_from_this()] {
      Reply reply = self->prepared_->run();
      net::post(self->stream_.get_executor(),
                [self, reply = std::move(reply)]() mutable { self->sendReply(std::move(reply)); });
    });
  }

  void sendReply(Reply reply) {
    prepared_.reset();
    res_ = {};
    res_.version(req_.version());
    res_.result(reply.status);
    if (!reply.contentType.empty()) res_.set(http::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) res_.insert(name, value);
    res_.body() = std::move(reply.body);
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    lowest().expires_after(shared_.opts.readTimeout);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->closeNow();
                        if (self->res_.need_eof()) return self->doClose();
                        self->doRead();
                      });
  }

  // Answers a request the parser refused, then closes. The rest of what the client is still
  // sending is drained for a moment so that closing does not reset the connection before the
  // client has read the reply.
  void sendError(http::status status, std::string_view text) {
    res_ = {};
    res_.version(11);
    res_.result(status);
    res_.set(http::field::content_type, kTextType);
    res_.set(http::field::connection, "close");
    res_.body() = std::string(text);
    res_.prepare_payload();
    lowest().expires_after(shared_.opts.readTimeout);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->closeNow();
                        self->drainThenClose();
                      });
  }

  void drainThenClose() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(std::chrono::seconds(2));
    drain_.resize(16384);
    drainMore();
  }

  void drainMore() {
    lowest().async_read_some(net::buffer(drain_),
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->closeNow();
                               self->drainMore();
                             });
  }

  void doClose() {
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        // The peer may close without its close_notify ("stream truncated"): nothing to do.
        self->closeNow();
      });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      closeNow();
    }
  }

  void closeNow() {
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  Stream stream_;
  const Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  RawRequest req_;
  std::optional<Router::Prepared> prepared_;
  std::string peer_;
  http::response<http::string_body> res_;
  std::vector<char> drain_;
};

}  // namespace

std::expected<void, std::string> configureServerTls(void* sslCtx, const std::string& certFile,
                                                    const std::string& keyFile) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return std::unexpected("cannot set the minimum TLS version");
  if (SSL_CTX_set1_groups_list(ctx, "P-521:P-384:P-256") != 1)
    return std::unexpected("cannot set the elliptic curves");
  if (SSL_CTX_set_cipher_list(
          ctx, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA") !=
      1)
    return std::unexpected("cannot set the cipher suites");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return std::unexpected("tls: failed to load the certificate " + certFile);
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return std::unexpected("tls: failed to load the private key " + keyFile);
  if (SSL_CTX_check_private_key(ctx) != 1)
    return std::unexpected("tls: private key does not match public key");
  return {};
}

struct HttpServer::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r),
        opts(std::move(o)),
        workers(std::max(1u, opts.workerThreads)),
        shared{router, opts, workers},
        acceptor(net::make_strand(ioc)) {}

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        beast::error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        if (opts.tls)
          std::make_shared<Session<TlsStream>>(std::move(s), *sslCtx, shared)->run();
        else
          std::make_shared<Session<PlainStream>>(std::move(s), shared)->run();
      }
      // Failures of one accept (too many open files...) do not end serving.
      accept();
    });
  }

  const Router& router;
  ServerOptions opts;
  net::io_context ioc;
  net::thread_pool workers;
  Shared shared;
  std::optional<ssl::context> sslCtx;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool started = false;
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

std::expected<void, std::string> HttpServer::start() {
  Impl& s = *impl_;
  if (s.opts.tls) {
    s.sslCtx.emplace(ssl::context::tls_server);
    if (auto r = configureServerTls(s.sslCtx->native_handle(), s.opts.certFile, s.opts.keyFile); !r)
      return r;
  }
  beast::error_code ec;
  auto address = net::ip::make_address(s.opts.address, ec);
  if (ec) return std::unexpected("listen tcp " + s.opts.address + ": " + ec.message());
  tcp::endpoint ep(address, s.opts.port);
  s.acceptor.open(ep.protocol(), ec);
  if (ec && address.is_v6() && address.to_v6().is_unspecified()) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    ep = tcp::endpoint(tcp::v4(), s.opts.port);
    ec = {};
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return std::unexpected("listen tcp: " + ec.message());
  if (ep.address().is_v6()) s.acceptor.set_option(net::ip::v6_only(false), ec);
  s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec)
    return std::unexpected("listen tcp :" + std::to_string(s.opts.port) +
                           ": bind: " + ec.message());
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen tcp: " + ec.message());
  s.accept();
  unsigned n = std::max(1u, s.opts.ioThreads);
  for (unsigned i = 0; i < n; ++i)
    s.threads.emplace_back([&s] {
      // Beast's parser throws std::length_error for a single header line above 64 KiB. The
      // exception leaves run(); the connection it belonged to is dropped with its handler, and
      // this thread goes back to serving the others.
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http server: connection dropped: %s\n", e.what());
        }
      }
    });
  s.started = true;
  return {};
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::expected<void, std::string> HttpServer::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  return {};
}

void HttpServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.cv.notify_all();
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.workers.join();
}

}  // namespace ardentis::api
