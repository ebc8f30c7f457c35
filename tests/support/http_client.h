#pragma once
// A small blocking HTTP/1.1 client for the tests: one request on a new connection to 127.0.0.1.
// Compiled once (http_client.cpp), so the test units that only talk to a server do not parse or
// instantiate Asio and Beast.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis::api::testing {

struct Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Value of the first header of that name (case-blind); empty when missing.
  std::string header(std::string_view name) const;
};

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string source{};  // local address the client binds to (any 127.0.0.0/8 address); empty: any
};

/// One request on a new connection (plain HTTP). Throws on a connection or parse failure.
Response send(uint16_t port, const RequestSpec& spec);

inline Response get(uint16_t port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return send(port, RequestSpec{"GET", target, "", std::move(headers)});
}

}  // namespace ardentis::api::testing
