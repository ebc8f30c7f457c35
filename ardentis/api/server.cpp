#include "ardentis/api/server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace ardentis::api {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kReadChunk = 16 << 10;
// A request holding no more than this is never refused for the shared budget: a few small
// requests always get through, whatever large ones are doing.
constexpr size_t kBudgetFloor = 80 << 10;
constexpr size_t kDefaultMaxConnections = 1024;
// Header lines are stored in the message's own field table up to this size (its sizes are 16
// bits); longer ones are kept beside it.
constexpr size_t kFieldTableMax = 65000;

// Request parser that keeps header lines of any length (only the total header limit applies),
// grows the body only as its bytes arrive (an announced length reserves nothing beyond a small
// body) and enforces the route's body limit.
class RequestParser : public http::basic_parser<true> {
 public:
  RawRequest msg;
  FieldList longFields;
  size_t bodyLimit = std::numeric_limits<size_t>::max();

 private:
  static std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code& ec) override {
    ec = {};
    msg.target(target);
    if (method != http::verb::unknown)
      msg.method(method);
    else
      msg.method_string(methodText);
    msg.version(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    if (name.size() > kFieldTableMax || value.size() > kFieldTableMax) {
      longFields.emplace_back(std::string(name), std::string(trim(value)));
      return;
    }
    msg.insert(f, name, value);
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    ec = {};
    if (length && *length > bodyLimit) {
      ec = http::error::body_limit;
      return;
    }
    if (length && *length <= kSmallBody) msg.body().reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (msg.body().size() + body.size() > bodyLimit) {
      ec = http::error::body_limit;
      return 0;
    }
    ec = {};
    msg.body().append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

// What the connection registry knows of a connection.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  /// Closes the connection if it is still evictable when its strand gets to it.
  virtual void evict() = 0;
  // Evictable: no handler is working for the connection (TLS handshake, waiting for a request,
  // reading its header or its body). Such a connection holds a slot and is owed nothing yet.
  std::atomic<bool> evictable{true};
  // When the connection began to wait for its current request.
  std::atomic<int64_t> waitingSince{0};
  std::string address;      // the client's, as text; set before the connection is registered
  bool registered = false;  // guarded by Connections::mu_, like the two below
  bool leaving = false;     // chosen for eviction
  std::list<std::weak_ptr<SessionBase>>::iterator pos;
};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The open connections, for the caps: at the cap of all connections or of one client address,
// the oldest evictable connection (of that address) that has waited for a moment is closed to
// make room; a connection gets that moment to send its request.
class Connections {
 public:
  static constexpr int64_t kMinIdleNanos = 500'000'000;
  size_t cap = kDefaultMaxConnections;
  size_t addressCap = kDefaultMaxConnections;

  /// Registers a new connection. At its address's cap the oldest evictable connection of that
  /// address is closed to make room; when there is none, false: the new connection must go.
  bool add(const std::shared_ptr<SessionBase>& s) {
    Seen seen;
    std::shared_ptr<SessionBase> victim;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = byAddress_.try_emplace(s->address);
      if (it->second.open - it->second.leaving >= addressCap) {
        victim = chooseLocked(&s->address, seen);
        if (!victim) {
          if (fresh) byAddress_.erase(it);
          return false;
        }
      }
      ++it->second.open;
      s->pos = list_.insert(list_.end(), s);
      s->registered = true;
    }
    if (victim) victim->evict();
    return true;
  }
  void remove(SessionBase* s) {
    std::lock_guard lock(mu_);
    if (!s->registered) return;
    auto it = byAddress_.find(s->address);
    --it->second.open;
    if (s->leaving) {
      --leaving_;
      --it->second.leaving;
    }
    if (it->second.open == 0) byAddress_.erase(it);
    list_.erase(s->pos);
  }
  /// A connection chosen for eviction that had become busy in the meantime: it counts again and
  /// can be chosen again later.
  void spare(SessionBase& s) {
    std::lock_guard lock(mu_);
    if (!s.leaving) return;
    s.leaving = false;
    --leaving_;
    --byAddress_[s.address].leaving;
  }
  /// Before each accept. True: there is room (the oldest evictable connection may have been
  /// closed to make it). False: the cap is reached and nothing has waited long enough; try again
  /// later.
  bool makeRoom() {
    Seen seen;
    std::shared_ptr<SessionBase> victim;
    {
      std::lock_guard lock(mu_);
      if (live() < cap) return true;
      victim = chooseLocked(nullptr, seen);
      if (!victim) return false;
    }
    victim->evict();
    return true;
  }
  /// Descriptors ran out: closes the oldest evictable connection, if there is one.
  void evictOldest() {
    Seen seen;
    std::shared_ptr<SessionBase> victim;
    {
      std::lock_guard lock(mu_);
      victim = chooseLocked(nullptr, seen);
    }
    if (victim) victim->evict();
  }

 private:
  struct PerAddress {
    size_t open = 0;
    size_t leaving = 0;
  };

  // The connections looked at, let go only after the lock: the last reference to one that is
  // ending may be among them, and its destructor takes the lock.
  using Seen = std::vector<std::shared_ptr<SessionBase>>;

  size_t live() const { return list_.size() - leaving_; }
  std::shared_ptr<SessionBase> chooseLocked(const std::string* address, Seen& seen) {
    std::shared_ptr<SessionBase> best;
    const int64_t newest = steadyNanos() - kMinIdleNanos;
    int64_t bestSince = std::numeric_limits<int64_t>::max();
    for (auto& w : list_) {
      auto sp = w.lock();
      if (!sp) continue;
      seen.push_back(sp);
      if (sp->leaving || !sp->evictable.load()) continue;
      if (address && sp->address != *address) continue;
      const int64_t since = sp->waitingSince.load();
      if (since <= newest && since < bestSince) {
        best = std::move(sp);
        bestSince = since;
      }
    }
    if (best) {
      best->leaving = true;
      ++leaving_;
      ++byAddress_[best->address].leaving;
    }
    return best;
  }

  std::mutex mu_;
  std::list<std::weak_ptr<SessionBase>> list_;
  std::unordered_map<std::string, PerAddress> byAddress_;
  size_t leaving_ = 0;
};

// Bytes held by requests still being read and by replies not yet written, all connections
// together, and what is needed to hand memory back after a burst.
struct Budget {
  std::atomic<size_t> held{0};
  std::atomic<size_t> receivedSinceTrim{0};
  std::atomic<int> inFlight{0};
  std::atomic<int64_t> lastTrim{0};
};

// Replies completed off the I/O threads (by a worker, or later by the delivery engine for a
// handler that deferred its reply) come back through here. The gate keeps each waiting session
// alive and, once the server stops, lets no late reply post to an io_context about to go away.
struct ReplyGate {
  std::mutex mu;
  bool open = true;
  std::unordered_map<const void*, std::shared_ptr<void>> waiting;
};

struct Shared {
  const Router& router;
  const ServerOptions& opts;
  net::thread_pool& workers;
  Connections& conns;
  Budget& budget;
  std::shared_ptr<ReplyGate> gate;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(tcp::socket&& socket, const Shared& shared) requires(!kTls)
      : stream_(std::move(socket)), shared_(shared), buffer_(bufferMax(shared.opts)) {
    init();
  }
  Session(tcp::socket&& socket, ssl::context& ctx, const Shared& shared) requires(kTls)
      : stream_(std::move(socket), ctx), shared_(shared), buffer_(bufferMax(shared.opts)) {
    init();
  }
  ~Session() override {
    setHeld(0);
    holdReply(0);
    finishRequest();
    shared_.conns.remove(this);
  }

  void run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->start(); });
  }

  void evict() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->evictable.load())
        self->closeNow();
      else
        self->shared_.conns.spare(*self);  // a handler took it up meanwhile: it stays
    });
  }

 private:
  static size_t bufferMax(const ServerOptions& o) { return o.headerLimit + kReadChunk; }

  void init() {
    beast::error_code ec;
    auto ep = lowest().socket().remote_endpoint(ec);
    if (!ec) {
      auto address = ep.address();
      // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
      this->address = address.to_string();
    }
    markIdle();
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void markIdle() {
    waitingSince = steadyNanos();
    evictable = true;
  }

  void start() {
    if constexpr (kTls) {
      lowest().expires_after(shared_.opts.handshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                // A refused handshake (old protocol, no shared suite) ends the
                                // connection; OpenSSL has already sent its alert.
                                if (ec) return self->closeNow();
                                self->beginRequest();
                              });
    } else {
      beginRequest();
    }
  }

  void beginRequest() {
    prepared_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(shared_.opts.headerLimit));
    parser_->body_limit(shared_.opts.bodyLimit);
    headerSeen_ = false;
    markIdle();
    requestDeadline_ = std::chrono::steady_clock::now() + shared_.opts.readTimeout;
    lowest().expires_at(requestDeadline_);
    parseBuffered();
  }

  // Feeds what is buffered to the parser; reads more when it needs more.
  void parseBuffered() {
    for (;;) {
      if (buffer_.size() == 0) return readMore();
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return readMore();
      if (ec) return onParseError(ec);
      if (parser_->is_header_done() && !headerSeen_) {
        headerSeen_ = true;
        return onHeader();
      }
      if (parser_->is_done()) return onComplete();
      if (used == 0) return readMore();
    }
  }

  void readMore() {
    accountHeld();
    if (held_ > kBudgetFloor && shared_.budget.held.load() > shared_.opts.pendingBudget)
      return sendError(http::status::service_unavailable, "503 Service Unavailable");
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      if (!parser_->is_header_done())
        return sendError(http::status::request_header_fields_too_large,
                         "431 Request Header Fields Too Large");
      return sendError(http::status::bad_request, "400 Bad Request");
    }
    // A body must keep coming: a client that announced one and stalls is dropped within
    // seconds rather than holding its slot until the whole request's time is up.
    if (headerSeen_)
      lowest().expires_at(std::min(
          requestDeadline_, std::chrono::steady_clock::now() + shared_.opts.bodyStallTimeout));
    auto space = buffer_.prepare(std::min(room, kReadChunk));
    stream_.async_read_some(space, [self = this->shared_from_this()](
                                       beast::error_code ec, size_t n) { self->onBytes(ec, n); });
  }

  void onBytes(beast::error_code ec, size_t n) {
    if (ec == beast::error::timeout) return closeNow();  // slow or idle client
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      if (!parser_->got_some()) return doClose();  // the client ended between requests
      return closeNow();                           // a request cut short: nobody to answer
    }
    if (ec) return closeNow();  // connection reset and the like
    buffer_.commit(n);
    shared_.budget.receivedSinceTrim += n;
    parseBuffered();
  }

  void onParseError(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return sendError(http::status::request_header_fields_too_large,
                       "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit)
      return sendError(http::status::payload_too_large, "413 Request Entity Too Large");
    return sendError(http::status::bad_request, "400 Bad Request");
  }

  // The header is in: find the route, check the announced body against the route's limit and
  // run the guard, all before a byte of the body is read.
  void onHeader() {
    evictable = false;
    RequestParser& p = *parser_;
    prepared_.emplace(shared_.router.prepare(p.msg));
    prepared_->setConnection(address, &p.longFields);
    p.bodyLimit = std::min(shared_.opts.bodyLimit, prepared_->bodyLimit());
    if (auto length = p.content_length(); length && *length > p.bodyLimit)
      return sendError(http::status::payload_too_large, "413 Request Entity Too Large");
    if (p.is_done()) return onComplete();
    if (!prepared_->hasGuard()) return beforeBody();
    if (prepared_->exec() == Exec::Inline) return afterGuard(prepared_->runGuard());
    net::post(shared_.workers, [self = this->shared_from_this()] {
      auto refused = self->prepared_->runGuard();
      net::post(self->stream_.get_executor(), [self, refused = std::move(refused)]() mutable {
        self->afterGuard(std::move(refused));
      });
    });
  }

  void afterGuard(std::optional<Reply> refused) {
    if (refused) return sendReply(std::move(*refused), true);
    beforeBody();
  }

  void beforeBody() {
    evictable = true;  // until its body is in, a request can be let go like an idle connection
    // A client that sent "Expect: 100-continue" waits for this go-ahead before its body.
    const auto& msg = parser_->msg;
    if (msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->closeNow();
                                self->parseBuffered();
                              });
    }
    parseBuffered();
  }

  void onComplete() {
    evictable = false;
    setHeld(0);  // the request is read; what it holds is its handler's now
    if (buffer_.capacity() > 4 * kReadChunk) buffer_.shrink_to_fit();
    lowest().expires_never();  // a handler may run for minutes
    inFlight_ = true;
    ++shared_.budget.inFlight;
    if (prepared_->exec() == Exec::Inline) return sendReply(prepared_->run());
    auto gate = shared_.gate;
    {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      gate->waiting.emplace(this, this->shared_from_this());
    }
    net::post(shared_.workers, [self = this->shared_from_this(), gate] {
      const void* key = self.get();
      self->prepared_->run([gate, key](Reply reply) {
        std::shared_ptr<void> held;  // released after the lock
        std::lock_guard lock(gate->mu);
        auto it = gate->waiting.find(key);
        if (!gate->open || it == gate->waiting.end()) return;
        held = std::move(it->second);
        gate->waiting.erase(it);
        auto s = std::static_pointer_cast<Session>(held);
        net::post(s->stream_.get_executor(),
                  [s, reply = std::move(reply)]() mutable { s->sendReply(std::move(reply)); });
      });
    });
  }

  // `bodyUnread`: the request was answered before its body was read (refused by the guard); the
  // connection cannot carry another request.
  void sendReply(Reply reply, bool bodyUnread = false) {
    if (reply.delay > std::chrono::milliseconds::zero()) {
      auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(),
                                                       std::exchange(reply.delay, {}));
      timer->async_wait([self = this->shared_from_this(), timer, bodyUnread,
                         reply = std::move(reply)](beast::error_code) mutable {
        self->sendReply(std::move(reply), bodyUnread);
      });
      return;
    }
    const auto& req = parser_->msg;
    res_.emplace();
    res_->version(req.version());
    res_->result(reply.status);
    if (!reply.contentType.empty()) res_->set(http::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) res_->insert(name, value);
    res_->body() = std::move(reply.body);
    res_->keep_alive(req.keep_alive() && !bodyUnread);
    res_->prepare_payload();
    drainAfterReply_ = bodyUnread;
    writeReply();
  }

  // Writes the reply a piece at a time. Each piece gets the stall limit: the connection is
  // dropped only when the client takes no byte for that long, never for the length of the whole
  // transfer. Until it is written, the reply counts in the shared budget.
  void writeReply() {
    holdReply(res_->body().size());
    serializer_.emplace(*res_);
    writeSome();
  }

  void writeSome() {
    lowest().expires_after(shared_.opts.writeStallTimeout);
    http::async_write_some(
        stream_, *serializer_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    if (!ec && !serializer_->is_done()) return writeSome();
    const bool needEof = res_->need_eof();
    // An idle kept-alive connection holds nothing of its last reply.
    serializer_.reset();
    res_.reset();
    holdReply(0);
    finishRequest();
    if (ec) return closeNow();
    if (drainAfterReply_) return drainThenClose();
    if (needEof) return doClose();
    beginRequest();
  }

  // The end of a request: when the server has gone quiet after taking in a lot, the memory the
  // requests used goes back to the system.
  void finishRequest() {
    if (!inFlight_) return;
    inFlight_ = false;
    Budget& b = shared_.budget;
    if (--b.inFlight != 0 || b.receivedSinceTrim.load() < (4u << 20)) return;
    const int64_t now = steadyNanos();
    int64_t last = b.lastTrim.load();
    if (now - last < 1'000'000'000 || !b.lastTrim.compare_exchange_strong(last, now)) return;
    b.receivedSinceTrim = 0;
    net::post(shared_.workers, [] { ::malloc_trim(0); });
  }

  void setHeld(size_t now) {
    if (now >= held_)
      shared_.budget.held += now - held_;
    else
      shared_.budget.held -= held_ - now;
    held_ = now;
  }
  void holdReply(size_t now) {
    if (now >= replyHeld_)
      shared_.budget.held += now - replyHeld_;
    else
      shared_.budget.held -= replyHeld_ - now;
    replyHeld_ = now;
  }
  void accountHeld() {
    setHeld(buffer_.capacity() + (parser_ ? parser_->msg.body().capacity() : 0));
  }

  // Answers a request the parser refused, then closes. The rest of what the client is still
  // sending is drained for a moment so that closing does not reset the connection before the
  // client has read the reply.
  void sendError(http::status status, std::string_view text) {
    evictable = false;
    setHeld(0);
    res_.emplace();
    res_->version(11);
    res_->result(status);
    res_->set(http::field::content_type, kTextType);
    res_->set(http::field::connection, "close");
    res_->body() = std::string(text);
    res_->prepare_payload();
    drainAfterReply_ = true;
    writeReply();
  }

  void drainThenClose() {
    beast::error_code ignored;
    buffer_.clear();
    buffer_.shrink_to_fit();
    prepared_.reset();
    parser_.reset();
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
  std::optional<RequestParser> parser_;
  bool headerSeen_ = false;
  bool inFlight_ = false;
  size_t held_ = 0;
  size_t replyHeld_ = 0;
  std::chrono::steady_clock::time_point requestDeadline_;
  std::optional<Router::Prepared> prepared_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;  // refers to res_
  bool drainAfterReply_ = false;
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
        shared{router, opts, workers, conns, budget, std::make_shared<ReplyGate>()},
        acceptor(net::make_strand(ioc)),
        retry(acceptor.get_executor()) {}

  // Runs on the acceptor's strand; one accept or one wait at a time. A connection is taken with
  // accept4 rather than the acceptor's own accept so that it is close-on-exec from its first
  // moment: a child process started meanwhile on another thread inherits nothing.
  void accept() {
    if (waiting || !acceptor.is_open()) return;
    if (!conns.makeRoom()) return retryAfter(std::chrono::milliseconds(250));
    waiting = true;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      waiting = false;
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return backOff(ec);
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        // Nothing to take after all (the client gave up first), or an interruption.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
          return accept();
        return backOff(beast::error_code(err, boost::system::system_category()));
      }
      retryDelay = std::chrono::milliseconds(0);
      tcp::socket s(net::make_strand(ioc));
      if (s.assign(protocol, fd, ec); ec) {
        ::close(fd);
        return accept();
      }
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      if (opts.tls)
        admit(std::make_shared<Session<TlsStream>>(std::move(s), *sslCtx, shared));
      else
        admit(std::make_shared<Session<PlainStream>>(std::move(s), shared));
      accept();
    });
  }

  // A connection beyond its address's cap, with nothing of that address to close in its place,
  // is closed at once (by the session's destructor).
  template <class S>
  void admit(std::shared_ptr<S> session) {
    if (conns.add(session)) session->run();
  }

  // The listening socket, close-on-exec from its creation.
  void openListener(const tcp& p, beast::error_code& ec) {
    const int fd = ::socket(p.family(), SOCK_STREAM | SOCK_CLOEXEC, p.protocol());
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
    if (acceptor.assign(p, fd, ec); ec) ::close(fd);
    protocol = p;
  }

  void retryAfter(std::chrono::milliseconds delay) {
    waiting = true;
    retry.expires_after(delay);
    retry.async_wait([this](beast::error_code e) {
      waiting = false;
      if (e) return;
      accept();
    });
  }

  // accept failed (out of descriptors, most often): close the oldest evictable connection and try
  // again after a growing pause rather than at once, which would spin on the same error.
  void backOff(beast::error_code ec) {
    conns.evictOldest();
    retryDelay = std::min<std::chrono::milliseconds>(
        std::chrono::seconds(1),
        std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10), retryDelay * 2));
    if (retryDelay == std::chrono::milliseconds(10))
      std::fprintf(stderr, "http server: accept failed: %s; retrying shortly\n",
                   ec.message().c_str());
    retryAfter(retryDelay);
  }

  size_t connectionCap() const {
    if (opts.maxConnections > 0) return opts.maxConnections;
    rlimit rl{};
    size_t files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      files = static_cast<size_t>(rl.rlim_cur);
    else if (rl.rlim_cur == RLIM_INFINITY)
      files = 1 << 20;
    const size_t reserve = std::min(opts.reservedDescriptors, files / 2);
    return std::max<size_t>(1, std::min(kDefaultMaxConnections, files - reserve));
  }

  // A quarter of the cap, so that one client address cannot take every slot; but at least 16
  // (or the whole cap when it is smaller).
  size_t addressCap(size_t cap) const {
    if (opts.maxConnectionsPerAddress > 0) return opts.maxConnectionsPerAddress;
    return std::max(cap / 4, std::min<size_t>(cap, 16));
  }

  const Router& router;
  ServerOptions opts;
  // Declared before the I/O context: connections still queued in it when it is destroyed reach
  // all three.
  Connections conns;
  Budget budget;
  net::thread_pool workers;
  net::io_context ioc;
  Shared shared;
  std::optional<ssl::context> sslCtx;
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();  // of the listening socket
  net::steady_timer retry;
  std::chrono::milliseconds retryDelay{0};
  bool waiting = false;  // an accept or a retry wait is pending (acceptor strand only)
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
  s.openListener(ep.protocol(), ec);
  if (ec && address.is_v6() && address.to_v6().is_unspecified()) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    ep = tcp::endpoint(tcp::v4(), s.opts.port);
    ec = {};
    s.openListener(ep.protocol(), ec);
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
  // accept4 is called when the listener is ready; on a spurious wake-up it must not block.
  s.acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected("listen tcp: " + ec.message());
  s.conns.cap = s.connectionCap();
  s.conns.addressCap = s.addressCap(s.conns.cap);
  net::post(s.acceptor.get_executor(), [&s] { s.accept(); });
  unsigned n = std::max(1u, s.opts.ioThreads);
  for (unsigned i = 0; i < n; ++i)
    s.threads.emplace_back([&s] {
      // An exception thrown by a connection's step (out of memory...) leaves run(); the
      // connection it belonged to is dropped with its handler, and this thread goes back to
      // serving the others.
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

size_t HttpServer::connectionCap() const { return impl_->conns.cap; }

size_t HttpServer::addressCap() const { return impl_->conns.addressCap; }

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
  // No reply completes after this; the sessions still waiting for one are let go below, while
  // their io_context still exists.
  std::unordered_map<const void*, std::shared_ptr<void>> waiting;
  {
    std::lock_guard lock(s.shared.gate->mu);
    s.shared.gate->open = false;
    waiting.swap(s.shared.gate->waiting);
  }
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
  });
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.workers.join();
  waiting.clear();
}

}  // namespace ardentis::api
