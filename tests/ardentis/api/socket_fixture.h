#pragma once
// Asio and Beast for the tests that speak to the server through their own sockets (raw bytes,
// half-sent requests, TLS handshakes); the others use the compiled client of api_fixture.h.

// GCC 12 reports a false "maybe uninitialized" inside Beast's response parser when it is inlined
// into test code at -O1 and above; the warning is about library code, not ours (test code only).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace ardentis::api::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

}  // namespace ardentis::api::testing
