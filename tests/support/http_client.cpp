#include "support/http_client.h"

// GCC 12 reports a false "maybe uninitialized" inside Beast's response parser when it is inlined
// here at -O1 and above; the warning is about library code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ardentis::api::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

Response send(uint16_t port, const RequestSpec& spec) {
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

}  // namespace ardentis::api::testing
