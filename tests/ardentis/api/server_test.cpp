// The HTTP server and router on a real socket: routes, redirects, limits, time limits, recovery,
// worker pool and TLS settings.
#include "ardentis/api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ARDENTIS_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ARDENTIS_SANITIZED_HEAP 1
#endif
#endif
#ifdef ARDENTIS_SANITIZED_HEAP
// The sanitizers' allocator interface (GCC ships the function without its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "api_fixture.h"
#include "ardentis/api/router.h"
#include "socket_fixture.h"

namespace ardentis::api {
namespace {

using namespace testing;
using http::verb;

// `n` bytes of a pattern that shows a byte lost, doubled or out of place.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 251 % 26);
  return out;
}

Router testRouter() {
  Router r;
  r.add(
      verb::get, "/ping", [](Context& c) { c.json(200, R"({"message":"pong"})"); }, {},
      Exec::Inline);
  r.add(verb::get, "/v1/db/:dbname/stats",
        [](Context& c) { c.text(200, "stats:" + std::string(c.param("dbname"))); });
  r.add(verb::get, "/v1/db/:dbname/bucket/:bucket/key/:key", [](Context& c) {
    c.text(200, std::string(c.param("dbname")) + "|" + std::string(c.param("bucket")) + "|" +
                    std::string(c.param("key")));
  });
  r.add(verb::get, "/docs/*any",
        [](Context& c) { c.text(200, "any:" + std::string(c.param("any"))); });
  r.add(verb::get, "/api/metrics", [](Context& c) { c.text(200, "static"); });
  r.add(verb::get, "/big/:mib",
        [](Context& c) { c.text(200, pattern(std::stoul(std::string(c.param("mib"))) << 20)); });
  r.add(verb::get, "/:type/reportGraph/:key", [](Context& c) {
    c.text(200, "graph:" + std::string(c.param("type")) + ":" + std::string(c.param("key")));
  });
  r.add(verb::get, "/api/reportGraph/:key", [](Context& c) { c.text(200, "static-first"); });
  r.add(verb::post, "/login", [](Context& c) { c.text(200, "login:" + c.body()); });
  r.add(verb::get, "/boom", [](Context& c) {
    c.text(200, "partial");
    throw std::runtime_error("handler failure");
  });
  r.add(
      verb::get, "/guarded", [](Context& c) { c.text(200, "inside"); },
      [](Context& c) {
        if (c.header("X-Pass") != "yes") {
          c.text(401, "no");
          c.abort();
        }
      });
  r.add(verb::get, "/query", [](Context& c) { c.text(200, c.query("a").value_or("none")); });
  r.add(verb::get, "/header", [](Context& c) {
    c.text(200, "big:" + std::to_string(c.header("X-Big").size()) +
                    " jwt:" + c.cookie("jwt").value_or("none"));
  });
  r.add(
      verb::post, "/guarded", [](Context& c) { c.text(200, "inside:" + c.body()); },
      [](Context& c) {
        if (c.header("X-Pass") != "yes") {
          c.text(401, "no");
          c.abort();
        }
      });
  r.add(
      verb::post, "/small", [](Context& c) { c.text(200, "small:" + c.body()); }, {}, Exec::Worker,
      kSmallBody);
  r.setNotFound({}, [](Context& c) { c.text(404, "nf:" + std::string(c.method())); });
  return r;
}

TEST(Server, RoutesParametersAndPrecedence) {
  Router router = testRouter();
  RunningServer s(router);
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/ping", 200, R"({"message":"pong"})"},
      {"/v1/db/discovery/stats", 200, "stats:discovery"},
      {"/v1/db/a%20b/stats", 200, "stats:a b"},
      {"/v1/db/d/bucket/b/key/k1", 200, "d|b|k1"},
      {"/v1/db//stats", 404, "nf:GET"},
      {"/v1/db/a%2Fb/stats", 404, "nf:GET"},  // an encoded slash is a slash
      {"/docs/index.html", 200, "any:/index.html"},
      {"/docs/a/b.js", 200, "any:/a/b.js"},
      {"/api/metrics", 200, "static"},
      {"/host/reportGraph/k", 200, "graph:host:k"},
      {"/api/reportGraph/k", 200, "static-first"},
      {"/query?a=x%26y&b=2", 200, "x&y"},
      {"/nothing", 404, "nf:GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(s.port, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Server, OtherMethodGoesToNotFoundChain) {
  Router router = testRouter();
  RunningServer s(router);
  auto r = send(s.port, {"PUT", "/ping", "", {}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "nf:PUT");
  r = send(s.port, {"HEAD", "/ping", "", {}});
  EXPECT_EQ(r.status, 404u);
}

TEST(Server, TrailingSlashRedirects) {
  Router router = testRouter();
  RunningServer s(router);
  auto r = get(s.port, "/ping/?x=1");
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(r.header("Location"), "/ping?x=1");
  r = send(s.port, {"POST", "/login/", "x", {}});
  EXPECT_EQ(r.status, 307u);
  EXPECT_EQ(r.header("Location"), "/login");
  r = get(s.port, "/docs");
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(r.header("Location"), "/docs/");
}

TEST(Server, GuardStopsTheChain) {
  Router router = testRouter();
  RunningServer s(router);
  EXPECT_EQ(get(s.port, "/guarded").body, "no");
  EXPECT_EQ(get(s.port, "/guarded", {{"X-Pass", "yes"}}).body, "inside");
}

TEST(Server, RecoveryAnswers500AndKeepsServing) {
  Router router = testRouter();
  RunningServer s(router);
  auto r = get(s.port, "/boom");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(get(s.port, "/ping").status, 200u);
}

// Sends raw bytes, then reads until the server closes; returns everything read.
std::string rawExchange(uint16_t port, const std::string& data, bool shutdownWrite = true) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  net::write(sock, net::buffer(data), ec);
  if (shutdownWrite) sock.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  while (true) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST(Server, HeaderLimitAnswers431) {
  Router router = testRouter();
  RunningServer s(router);
  // Beast keeps one header line below 64 KiB, so the headers are spread over many lines.
  auto headers = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
      out += "X-H" + std::to_string(i) + ": " + std::string(50000, 'b') + "\r\n";
    return out;
  };
  // Just under 1 MiB of headers is served.
  std::string reply = rawExchange(
      s.port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers(20) + "\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  // Above 1 MiB is refused.
  reply = rawExchange(s.port, "GET /ping HTTP/1.1\r\nHost: x\r\n" + headers(22) + "\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << reply.substr(0, 200);
  // One header line above 64 KiB: only the total limit applies.
  reply = rawExchange(s.port, "GET /header HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
                                  std::string(100 * 1024, 'c') + "\r\nCookie: pad=" +
                                  std::string(70 * 1024, 'p') + "; jwt=abc\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("big:102400 jwt:abc"), std::string::npos) << reply.substr(0, 300);
  // One line above the total limit: 431.
  reply = rawExchange(s.port, "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                  std::string(1100 * 1024, 'c') + "\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << reply.substr(0, 200);
  EXPECT_EQ(get(s.port, "/ping").status, 200u);
}

// Reads from a socket until the text holds `until` or the peer closes.
std::string readUntil(tcp::socket& sock, std::string_view until) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  while (out.find(until) == std::string::npos) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

tcp::socket connectTo(net::io_context& ioc, uint16_t port) {
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return sock;
}

TEST(Server, ExpectContinueGetsAnInterimReply) {
  Router router = testRouter();
  ServerOptions opts;
  opts.readTimeout = std::chrono::seconds(3);  // a server that never says 100 ends the test
  RunningServer s(router, opts);
  net::io_context ioc;
  auto sock = connectTo(ioc, s.port);
  net::write(sock,
             net::buffer(std::string("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                     "Expect: 100-continue\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(readUntil(sock, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  net::write(sock, net::buffer(std::string("hello")));
  std::string reply = readUntil(sock, "login:hello");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("login:hello"), std::string::npos) << reply;

  // A request the guard refuses gets its final answer instead, and no go-ahead.
  auto refused = connectTo(ioc, s.port);
  net::write(refused,
             net::buffer(std::string("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                     "Expect: 100-continue\r\n\r\n")));
  reply = readUntil(refused, "no");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
}

// The guard and the route's body limit are checked on the header: a refused request never has
// its body read.
TEST(Server, GuardAndBodyLimitComeBeforeTheBody) {
  Router router = testRouter();
  ServerOptions opts;
  opts.readTimeout = std::chrono::seconds(5);
  RunningServer s(router, opts);
  struct Case {
    std::string name;
    std::string request;
    std::string start;
  } cases[] = {
      {"no token, large body announced",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n", "HTTP/1.1 401 "},
      {"no token, chunked",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401 "},
      {"above the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSmallBody + 1) +
           "\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = rawExchange(s.port, c.request, false);
    EXPECT_TRUE(reply.starts_with(c.start)) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply.substr(0, 200);
  }
  // Chunks past the route's limit are refused as they come.
  std::string chunk(40000, 'z');
  std::string chunked = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) chunked += "9c40\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_TRUE(rawExchange(s.port, chunked).starts_with("HTTP/1.1 413 "));
  // Within the limits the body is read and the handler runs.
  auto ok = send(s.port, {"POST", "/guarded", "abc", {{"X-Pass", "yes"}}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "inside:abc");
  ok = send(s.port, {"POST", "/small", std::string(kSmallBody, 's'), {}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body.size(), 6 + kSmallBody);
}

// Bytes held by unfinished requests have one budget for all connections: the request that would
// go past it is refused, the others carry on.
TEST(Server, PendingBytesBudget) {
  Router router = testRouter();
  ServerOptions opts;
  opts.pendingBudget = 1 << 20;
  RunningServer s(router, opts);
  net::io_context ioc;
  auto a = connectTo(ioc, s.port);
  const size_t aSize = 400 << 10;
  net::write(
      a, net::buffer("POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(aSize) + "\r\n\r\n" + std::string(300 << 10, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto b = connectTo(ioc, s.port);
  std::string bHead =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
  boost::system::error_code ec;
  net::write(b, net::buffer(bHead + std::string(1 << 20, 'b')), ec);
  EXPECT_TRUE(readUntil(b, "\r\n").starts_with("HTTP/1.1 503 "));
  // The first upload completes.
  net::write(a, net::buffer(std::string(aSize - (300 << 10), 'a')));
  std::string reply = readUntil(a, "never");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("login:aaaa"), std::string::npos);
}

TEST(Server, ConnectionCapClosesTheOldestIdleConnection) {
  Router router = testRouter();
  ServerOptions opts;
  opts.maxConnections = 3;
  RunningServer s(router, opts);
  EXPECT_EQ(s.server->connectionCap(), 3u);
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connectTo(ioc, s.port));
    net::write(idle.back(), net::buffer(std::string("GET /ping HTTP/1.1\r\n")));  // half a request
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A fourth client is served: at the cap the oldest idle connections are closed, so that a slot
  // is ready for whoever comes next; the newest stays.
  EXPECT_EQ(get(s.port, "/ping").status, 200u);
  EXPECT_EQ(readUntil(idle[0], "never"), "");
  idle.back().non_blocking(true);
  char c;
  boost::system::error_code ec;
  idle.back().read_some(net::buffer(&c, 1), ec);
  EXPECT_EQ(ec, net::error::would_block);
}

TEST(Server, ConnectionCapWaitsWhenNoConnectionIsIdle) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  Router router = testRouter();
  router.add(verb::get, "/slow", [&](Context& c) {
    entered = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    c.text(200, "slow done");
  });
  ServerOptions opts;
  opts.maxConnections = 1;
  RunningServer s(router, opts);
  auto slow = std::async(std::launch::async, [&] { return get(s.port, "/slow"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> pinged{false};
  auto ping = std::async(std::launch::async, [&] {
    auto r = get(s.port, "/ping");
    pinged = true;
    return r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(pinged);  // queued: the only connection is busy
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().body, "slow done");
  EXPECT_EQ(ping.get().status, 200u);
}

TEST(Server, DefaultConnectionCapKeepsDescriptorsInReserve) {
  Router router = testRouter();
  RunningServer s(router);
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const size_t files = rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : rl.rlim_cur;
  const size_t cap = std::min<size_t>(1024, files - std::min<size_t>(128, files / 2));
  EXPECT_EQ(s.server->connectionCap(), cap);
  EXPECT_EQ(s.server->addressCap(), std::max(cap / 4, std::min<size_t>(cap, 16)));
}

TEST(Server, BodyLimitAnswers413) {
  Router router = testRouter();
  ServerOptions opts;
  opts.bodyLimit = 1024;
  RunningServer s(router, opts);
  auto ok = send(s.port, {"POST", "/login", std::string(1024, 'x'), {}});
  EXPECT_EQ(ok.status, 200u);
  std::string req =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'y');
  std::string reply = rawExchange(s.port, req);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200);
}

TEST(Server, MalformedRequestAnswers400) {
  Router router = testRouter();
  RunningServer s(router);
  std::string reply = rawExchange(s.port, "GET /ping HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
}

TEST(Server, SlowClientIsDisconnected) {
  Router router = testRouter();
  ServerOptions opts;
  opts.readTimeout = std::chrono::milliseconds(300);
  RunningServer s(router, opts);
  // Half a request and then silence: the server drops the connection (read returns EOF).
  auto start = std::chrono::steady_clock::now();
  std::string reply = rawExchange(s.port, "GET /ping HTTP/1.1\r\nHost: x\r\n", false);
  EXPECT_EQ(reply, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // An idle kept-alive connection is closed the same way after its reply.
  reply = rawExchange(s.port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", false);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
}

TEST(Server, KeepAliveServesSeveralRequests) {
  Router router = testRouter();
  RunningServer s(router);
  std::string reply =
      rawExchange(s.port,
                  "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/db/x/stats HTTP/1.1\r\nHost: x\r\n"
                  "Connection: close\r\n\r\n");
  EXPECT_NE(reply.find("pong"), std::string::npos);
  EXPECT_NE(reply.find("stats:x"), std::string::npos);
}

TEST(Server, BlockingHandlerDoesNotStallIoThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  Router router = testRouter();
  router.add(verb::get, "/slow", [&](Context& c) {
    entered = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    c.text(200, "slow done");
  });
  ServerOptions opts;
  opts.ioThreads = 1;
  RunningServer s(router, opts);
  auto slow = std::async(std::launch::async, [&] { return get(s.port, "/slow"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The single I/O thread is free while /slow blocks on a worker.
  EXPECT_EQ(get(s.port, "/ping").status, 200u);
  EXPECT_EQ(get(s.port, "/v1/db/a/stats").body, "stats:a");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().body, "slow done");
}

// A reply held back on purpose (a throttled login) waits on a timer of its connection: the only
// worker is free for other requests meanwhile, and the reply comes no earlier than asked.
TEST(Server, DelayedReplyHoldsNoWorker) {
  Router router = testRouter();
  router.add(
      verb::post, "/held",
      [](Context& c) {
        c.text(401, "held");
        c.reply().delay = std::chrono::seconds(2);
      },
      Router::Guard{}, Exec::Worker, 1024);
  router.add(
      verb::post, "/work", [](Context& c) { c.text(200, "done"); }, Router::Guard{}, Exec::Worker,
      1024);
  ServerOptions opts;
  opts.workerThreads = 1;
  RunningServer s(router, opts);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::future<std::pair<Response, Clock::time_point>>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::async(std::launch::async, [&] {
      auto r = send(s.port, {"POST", "/held", "", {}});
      return std::pair{r, Clock::now()};
    }));
  auto work = send(s.port, {"POST", "/work", "", {}});
  const auto workDone = Clock::now();
  EXPECT_EQ(work.body, "done");
  for (auto& f : held) {
    auto [r, at] = f.get();
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "held");
    EXPECT_GE(at - start, std::chrono::seconds(2));
    EXPECT_LT(workDone, at);  // the worker was not waiting for the held replies
  }
}

TEST(Server, PortInUseIsReported) {
  Router router = testRouter();
  RunningServer s(router);
  ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = s.port;
  HttpServer second(router, opts);
  auto st = second.start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("bind"), std::string::npos) << st.error();
}

// A client socket from a source address of the loopback network (127.0.0.2 is another client
// than 127.0.0.1), with a fixed receive buffer when one is given: a reader that small keeps the
// server's writes waiting on it.
tcp::socket connectFrom(net::io_context& ioc, uint16_t port, const std::string& source,
                        int receiveBuffer = 0) {
  tcp::socket sock(ioc);
  sock.open(tcp::v4());
  if (receiveBuffer > 0) sock.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
  sock.bind(tcp::endpoint(net::ip::make_address(source), 0));
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return sock;
}

// Still open: nothing to read yet, and no end.
bool isOpen(tcp::socket& sock) {
  sock.non_blocking(true);
  char c;
  boost::system::error_code ec;
  sock.read_some(net::buffer(&c, 1), ec);
  sock.non_blocking(false);
  return ec == net::error::would_block;
}

struct RawReply {
  std::string head;
  std::string body;
  bool complete = false;  // the whole body announced by Content-Length arrived
};

// Reads one reply `chunk` bytes at a time, resting `pause` after each read (a slow reader); stops
// early when the server closes. `data`: what was read of it already.
RawReply readReply(tcp::socket& sock, size_t chunk = 64 << 10, std::chrono::milliseconds pause = {},
                   std::string data = {}) {
  RawReply r;
  std::vector<char> buf(chunk);
  size_t want = std::string::npos;
  boost::system::error_code ec;
  for (;;) {
    if (want == std::string::npos) {
      if (size_t end = data.find("\r\n\r\n"); end != std::string::npos) {
        r.head = data.substr(0, end + 4);
        size_t at = r.head.find("Content-Length: ");
        if (at == std::string::npos) break;
        want = end + 4 + std::stoul(r.head.substr(at + 16));
      }
    }
    if (want != std::string::npos && data.size() >= want) break;
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    data.append(buf.data(), n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  if (!r.head.empty()) {
    r.body = data.substr(r.head.size());
    r.complete = want != std::string::npos && data.size() >= want;
  }
  return r;
}

const std::string kUnfinishedLogin =
    "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Content-Length: 100\r\n\r\n";

// A reply that takes the client far longer to read than the time allowed for a request arrives
// whole: only a stall of the reader ends it.
TEST(Server, SlowReaderGetsEveryByteOfALargeReply) {
  Router router = testRouter();
  ServerOptions opts;
  opts.readTimeout = std::chrono::milliseconds(500);
  opts.writeStallTimeout = std::chrono::seconds(10);
  RunningServer s(router, opts);
  net::io_context ioc;
  auto sock = connectFrom(ioc, s.port, "127.0.0.1", 64 << 10);
  net::write(sock, net::buffer(std::string("GET /big/12 HTTP/1.1\r\nHost: x\r\n\r\n")));
  // 64 KiB at a time with a rest after each: seconds for what the system cannot buffer.
  auto r = readReply(sock, 64 << 10, std::chrono::milliseconds(15));
  ASSERT_TRUE(r.complete) << r.body.size() << " bytes of " << (12 << 20);
  EXPECT_TRUE(r.body == pattern(12 << 20));
}

// A client that asks for a large reply and reads nothing is dropped after the stall limit; what
// the system had not yet taken of the reply is never sent.
TEST(Server, ReaderThatTakesNothingIsDroppedAfterTheStallLimit) {
  Router router = testRouter();
  ServerOptions opts;
  opts.writeStallTimeout = std::chrono::milliseconds(300);
  RunningServer s(router, opts);
  net::io_context ioc;
  auto sock = connectFrom(ioc, s.port, "127.0.0.1", 64 << 10);
  net::write(sock, net::buffer(std::string("GET /big/12 HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the client takes nothing meanwhile
  auto r = readReply(sock);
  EXPECT_FALSE(r.complete);
  EXPECT_LT(r.body.size(), size_t{12} << 20);
  EXPECT_EQ(get(s.port, "/ping").status, 200u);
}

// Bytes of replies not yet written count in the budget of unfinished requests.
TEST(Server, UnwrittenRepliesCountInTheBudget) {
  Router router = testRouter();
  ServerOptions opts;
  opts.pendingBudget = 4 << 20;
  RunningServer s(router, opts);
  net::io_context ioc;
  auto reader = connectFrom(ioc, s.port, "127.0.0.1", 64 << 10);
  net::write(reader, net::buffer(std::string("GET /big/12 HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string first = readUntil(reader, "\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 "));  // the reply is on its way
  const std::string upload =
      "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: 1048576\r\n\r\n" +
      std::string(1 << 20, 'u');
  // The 12 MiB the reader has not taken leave no room for a 1 MiB upload...
  EXPECT_TRUE(rawExchange(s.port, upload, false).starts_with("HTTP/1.1 503 "));
  // ...until it has taken them. The next reply on its connection comes only once the first is
  // written, and so released.
  EXPECT_TRUE(readReply(reader, 64 << 10, {}, first).complete);
  net::write(reader, net::buffer(std::string("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(readReply(reader).body, R"({"message":"pong"})");
  std::string reply = rawExchange(s.port, upload, false);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 100);
}

// Heap bytes in use by the process (the sanitizer's count in a sanitized build).
size_t heapInUse() {
#ifdef ARDENTIS_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Idle kept-alive connections hold nothing of the reply they were last given.
TEST(Server, KeptAliveConnectionsDoNotKeepTheirLastReply) {
  Router router = testRouter();
  RunningServer s(router);
  EXPECT_EQ(get(s.port, "/big/4").body.size(), size_t{4} << 20);
  const size_t before = heapInUse();
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(connectTo(ioc, s.port));
    net::write(idle.back(), net::buffer(std::string("GET /big/4 HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(readReply(idle.back()).complete);
  }
  // The last write completes a moment after the client has read its bytes.
  const size_t bound = before + (16u << 20);  // 24 kept replies would be 96 MiB
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (heapInUse() > bound && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(heapInUse(), bound) << "in use before: " << before;
  for (auto& sock : idle) EXPECT_TRUE(isOpen(sock));
}

// A body announced and not sent is given up within its pause limit, long before the request's
// own time is over; a body that keeps coming, however slowly, is read.
TEST(Server, StalledBodyIsDroppedWithinItsPauseLimit) {
  Router router = testRouter();
  ServerOptions opts;
  opts.readTimeout = std::chrono::seconds(120);
  opts.bodyStallTimeout = std::chrono::milliseconds(400);
  RunningServer s(router, opts);
  net::io_context ioc;
  auto trickle = connectTo(ioc, s.port);
  net::write(trickle, net::buffer(std::string("POST /login HTTP/1.1\r\nHost: x\r\n"
                                              "Connection: close\r\nContent-Length: 5\r\n\r\n")));
  for (char c : std::string("hello")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    net::write(trickle, net::buffer(&c, 1));
  }
  EXPECT_NE(readUntil(trickle, "login:hello").find("login:hello"), std::string::npos);

  auto stalled = connectTo(ioc, s.port);
  net::write(stalled, net::buffer(kUnfinishedLogin + "{\"user"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntil(stalled, "never"), "");  // closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// At the connection cap, requests whose body does not come are closed, the oldest first, to
// make room: they cannot keep a new client waiting.
TEST(Server, UnfinishedRequestsDoNotHoldEverySlot) {
  Router router = testRouter();
  ServerOptions opts;
  opts.maxConnections = 4;
  opts.bodyStallTimeout = std::chrono::seconds(120);  // only the cap is at work here
  RunningServer s(router, opts);
  net::io_context ioc;
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(connectTo(ioc, s.port));
    net::write(stalled.back(), net::buffer(kUnfinishedLogin));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the grace of the newest
  EXPECT_EQ(get(s.port, "/ping").status, 200u);
  // As for idle connections, a slot is then kept ready for the next client; the newest stays.
  EXPECT_EQ(readUntil(stalled[0], "never"), "");
  EXPECT_TRUE(isOpen(stalled[3]));
}

// One client address holds a quarter of the slots at most: its next connection makes room among
// its own connections, never among another address's, and when all of its own are busy in
// handlers it is turned away while other clients are served.
TEST(Server, OneAddressCannotTakeEverySlot) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  Router router = testRouter();
  router.add(verb::get, "/slow", [&](Context& c) {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    c.text(200, "slow done");
  });
  ServerOptions opts;
  opts.maxConnections = 16;
  opts.maxConnectionsPerAddress = 3;
  opts.bodyStallTimeout = std::chrono::seconds(120);
  RunningServer s(router, opts);
  EXPECT_EQ(s.server->addressCap(), 3u);
  net::io_context ioc;
  std::vector<tcp::socket> other, attacker;
  for (int i = 0; i < 3; ++i) {
    other.push_back(connectFrom(ioc, s.port, "127.0.0.2"));
    net::write(other.back(), net::buffer(kUnfinishedLogin));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    attacker.push_back(connectFrom(ioc, s.port, "127.0.0.1"));
    net::write(attacker.back(), net::buffer(kUnfinishedLogin));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(get(s.port, "/ping").status, 200u);  // from 127.0.0.1
  EXPECT_EQ(readUntil(attacker[0], "never"), "");
  for (auto& sock : other) EXPECT_TRUE(isOpen(sock));  // older, but of another address
  EXPECT_TRUE(isOpen(attacker[2]));

  // Every connection of 127.0.0.3 busy in a handler: its next one is closed unanswered.
  std::vector<tcp::socket> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(connectFrom(ioc, s.port, "127.0.0.3"));
    net::write(busy.back(), net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  while (entered < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto refused = connectFrom(ioc, s.port, "127.0.0.3");
  boost::system::error_code ec;
  net::write(refused, net::buffer(std::string("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
  EXPECT_EQ(readUntil(refused, "never"), "");
  EXPECT_EQ(get(s.port, "/ping").status, 200u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& sock : busy)
    EXPECT_NE(readUntil(sock, "slow done").find("slow done"), std::string::npos);
}

// The listening socket and the accepted ones are close-on-exec: a child process started by the
// agent inherits none of them.
TEST(Server, SocketsAreCloseOnExec) {
  Router router = testRouter();
  RunningServer s(router);
  net::io_context ioc;
  auto sock = connectTo(ioc, s.port);
  net::write(sock, net::buffer(std::string("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_NE(readUntil(sock, "pong").find("pong"), std::string::npos);  // accepted by now
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != s.port)
      continue;  // not a socket of the server
    ++found;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 2);  // the listener and the accepted connection
}

// --- TLS ---

struct TlsResult {
  bool handshakeOk = false;
  std::string cipher;
  std::string version;
  std::string alpn;
  std::string body;
};

TlsResult tlsGet(uint16_t port, int minVersion, int maxVersion, const char* ciphers,
                 bool offerH2 = false) {
  TlsResult out;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_security_level(c, 0);  // let the client offer old protocols and suites
  SSL_CTX_set_min_proto_version(c, minVersion);
  SSL_CTX_set_max_proto_version(c, maxVersion);
  if (ciphers) SSL_CTX_set_cipher_list(c, ciphers);
  if (offerH2) {
    static const unsigned char protos[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(c, protos, sizeof(protos) - 1);
  }
  ctx.set_verify_mode(ssl::verify_none);
  net::io_context ioc;
  beast::ssl_stream<tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return out;
  out.handshakeOk = true;
  out.cipher = SSL_get_cipher_name(stream.native_handle());
  out.version = SSL_get_version(stream.native_handle());
  const unsigned char* sel = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &sel, &len);
  out.alpn.assign(reinterpret_cast<const char*>(sel), len);
  beast::http::request<beast::http::string_body> req{beast::http::verb::get, "/ping", 11};
  req.set(beast::http::field::host, "localhost");
  beast::http::write(stream, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buf, res);
  out.body = res.body();
  return out;
}

TEST(ServerTls, SettingsAsConfigured) {
  TempDir dir;
  auto [cert, key] = makeTestCertificate(dir.path);
  Router router = testRouter();
  ServerOptions opts;
  opts.tls = true;
  opts.certFile = cert;
  opts.keyFile = key;
  RunningServer s(router, opts);

  // A TLS 1.2 client: the server's order wins over the client's.
  auto r = tlsGet(s.port, TLS1_2_VERSION, TLS1_2_VERSION, "AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384");
  ASSERT_TRUE(r.handshakeOk);
  EXPECT_EQ(r.version, "TLSv1.2");
  EXPECT_EQ(r.cipher, "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(r.body, R"({"message":"pong"})");

  // Each allowed suite alone works.
  for (const char* suite : {"ECDHE-RSA-AES256-SHA", "AES256-GCM-SHA384", "AES256-SHA"}) {
    SCOPED_TRACE(suite);
    auto one = tlsGet(s.port, TLS1_2_VERSION, TLS1_2_VERSION, suite);
    ASSERT_TRUE(one.handshakeOk);
    EXPECT_EQ(one.cipher, suite);
  }

  // TLS 1.2 with only TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 is refused.
  EXPECT_FALSE(
      tlsGet(s.port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256").handshakeOk);
  // TLS 1.1 is refused.
  EXPECT_FALSE(tlsGet(s.port, TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0").handshakeOk);
  // TLS 1.3 keeps its own suites.
  auto t13 = tlsGet(s.port, TLS1_3_VERSION, TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(t13.handshakeOk);
  EXPECT_EQ(t13.version, "TLSv1.3");
  // A client offering h2 gets no application protocol and speaks HTTP/1.1.
  auto h2 = tlsGet(s.port, TLS1_2_VERSION, TLS1_3_VERSION, nullptr, true);
  ASSERT_TRUE(h2.handshakeOk);
  EXPECT_EQ(h2.alpn, "");
  EXPECT_EQ(h2.body, R"({"message":"pong"})");
}

TEST(ServerTls, CurvePreferenceIsServerOrder) {
  TempDir dir;
  auto [cert, key] = makeTestCertificate(dir.path);
  Router router = testRouter();
  ServerOptions opts;
  opts.tls = true;
  opts.certFile = cert;
  opts.keyFile = key;
  RunningServer s(router, opts);
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(ctx.native_handle(), "P-256:P-521");
  net::io_context ioc;
  beast::ssl_stream<tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port));
  stream.handshake(ssl::stream_base::client);
  EVP_PKEY* tmp = nullptr;
  ASSERT_EQ(SSL_get_peer_tmp_key(stream.native_handle(), &tmp), 1);
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_group_name(tmp, group, sizeof group, &len);
  EVP_PKEY_free(tmp);
  EXPECT_STREQ(group, "secp521r1");
}

TEST(ServerTls, UnreadableCertificateFailsStart) {
  Router router = testRouter();
  ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = 0;
  opts.tls = true;
  opts.certFile = "/nonexistent/cert.pem";
  opts.keyFile = "/nonexistent/key.pem";
  HttpServer srv(router, opts);
  auto st = srv.start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("/nonexistent/cert.pem"), std::string::npos);
}

}  // namespace
}  // namespace ardentis::api
