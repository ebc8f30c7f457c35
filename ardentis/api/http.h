#pragma once
// What a route handler sees: the parsed request, its path parameters, the token claims the guard
// stored, and the reply it fills in.
#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis::api {

namespace http = boost::beast::http;
using RawRequest = http::request<http::string_body>;
/// Header lines kept beside the request: those too long for the message's own field table.
using FieldList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct Reply {
  unsigned status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
  /// How long the server holds the reply back before writing it (a throttled login): the wait
  /// is a timer on the connection, no worker is held.
  std::chrono::milliseconds delay{0};
};

class Context {
 public:
  Context(const RawRequest& req, std::string path, std::string query)
      : req_(req), path_(std::move(path)), query_(std::move(query)) {}

  const RawRequest& request() const { return req_; }
  std::string_view method() const { return req_.method_string(); }
  /// Decoded path, without the query.
  const std::string& path() const { return path_; }
  /// The request target as sent (path and query).
  std::string_view target() const { return req_.target(); }
  const std::string& rawQuery() const { return query_; }
  const std::string& body() const { return req_.body(); }

  /// Path parameter (":name" or "*name"); empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
  /// First value of a query parameter (decoded).
  std::optional<std::string> query(std::string_view name) const;
  /// Header value (case-blind name); empty when missing.
  std::string_view header(std::string_view name) const;
  /// Address of the peer ("" when not served over a socket).
  const std::string& remoteAddress() const { return remote_; }
  void setRemoteAddress(std::string address) { remote_ = std::move(address); }
  /// Header lines the server kept beside the request (over 64 KiB each).
  void setExtraFields(const FieldList* fields) { extra_ = fields; }
  /// Value of the first cookie of that name.
  std::optional<std::string> cookie(std::string_view name) const;

  /// Token claims stored by the guard (null when the route is open).
  const nlohmann::json& claims() const;
  const std::shared_ptr<const nlohmann::json>& claimsPtr() const { return claims_; }
  /// Identity built from the token's "id" claim by the guard.
  const std::string& userName() const { return userName_; }
  void setAuth(std::shared_ptr<const nlohmann::json> claims, std::string userName) {
    claims_ = std::move(claims);
    userName_ = std::move(userName);
  }

  void setParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }

  /// Address of the client as text ("127.0.0.1", "::1"; an IPv4 client of a dual-stack listener
  /// in its IPv4 form); empty when unknown.
  const std::string& peerAddress() const { return remote_; }

  Reply& reply() { return reply_; }
  /// Sets status, content type "application/json; charset=utf-8" and body.
  void json(unsigned status, std::string body);
  /// Sets status, content type "text/plain; charset=utf-8" and body.
  void text(unsigned status, std::string body);
  void setHeader(std::string name, std::string value) {
    reply_.headers.emplace_back(std::move(name), std::move(value));
  }
  /// Stops the chain after the current step (a guard that answered).
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

  /// Sends a reply that a handler completes later.
  using Completion = std::function<void(Reply)>;
  /// Makes the reply asynchronous, so a handler waiting on a peer holds no worker: the handler
  /// copies what it needs from the request, returns without answering, and calls the returned
  /// function once, from any thread, with the reply. Later calls are ignored.
  Completion deferReply();
  bool deferred() const { return deferred_; }
  /// Where a deferred reply goes; set by whoever runs the handler.
  void setReplySink(Completion sink) { sink_ = std::move(sink); }

 private:
  const RawRequest& req_;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string remote_;
  const FieldList* extra_ = nullptr;
  std::shared_ptr<const nlohmann::json> claims_;
  std::string userName_;
  Reply reply_;
  bool aborted_ = false;
  bool deferred_ = false;
  Completion sink_;
  std::shared_ptr<std::atomic<bool>> replied_;  // shared by every completion of a deferred reply
};

using Handler = std::function<void(Context&)>;

/// `{"code":<code>,"message":"<message>"}` as the handlers' text replies carry it.
std::string codeMessage(int code, std::string_view message);

/// A request target fit for a log line: the value of every query parameter whose name looks like
/// a secret (token, password, key, secret, jwt, auth...) replaced by "REDACTED".
std::string redactTarget(std::string_view target);

/// Decoded name/value pairs of an "application/x-www-form-urlencoded" text (also a query).
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text);

}  // namespace ardentis::api
