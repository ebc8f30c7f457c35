#pragma once
// One outbound transfer as libcurl runs it: the connection settings shared by all requests of a
// client (time limits, trusted roots, source address), one HTTP request, and how both become the
// options of an easy handle. Used by the blocking client of the registration verbs and by the
// asynchronous delivery engine, so both speak to peers exactly alike.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis::delivery {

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
  /// Further attempts after a transport failure, and the wait before each; a delivery's or a
  /// request's own values win.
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
  /// Only ever set by code that builds a client for a test; nothing outside the program sets it.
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

/// At most this much of an answer body is read; the transfer ends there and the answer counts
/// with what was read (peers answer with a word or a small document, never more).
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

/// Everything an easy handle points into while one attempt runs: error text, header lists, the
/// answer. Lives exactly as long as the attempt; move-free so the pointers stay valid.
class Attempt {
 public:
  Attempt();
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  /// Appends to a list; false when out of memory.
  bool append(curl_slist*& list, const std::string& line);
  /// libcurl's text for a failed attempt.
  std::string errorText(int code) const;

  char errbuf[CURL_ERROR_SIZE];
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  curl_slist* recipients = nullptr;
  std::string iface;
  std::string mailFrom;
  std::string answer;
  bool answerCut = false;   // the answer reached kMaxAnswerBytes and was not read further
  std::string_view upload;  // SMTP message being sent
  size_t uploadPos = 0;
  // The trusted roots (kept here: libcurl reads them when the handshake starts).
  curl_blob blob{};
};

/// Sets every option of `easy` for one attempt of `req` with `options` (the handle is reset first,
/// so a reused handle carries nothing over but its connection cache). Error when a list cannot be
/// built.
std::expected<void, TransportError> configureHttp(CURL* easy, const ClientOptions& options,
                                                  const Request& req, Attempt& attempt);

/// Only the connection settings of `options` (roots, source address, connect-to, proxy), for
/// transfers of other protocols (SMTP) that share them.
std::expected<void, TransportError> configureConnection(CURL* easy, const ClientOptions& options,
                                                        Attempt& attempt);

/// Whether an attempt that failed with `code` in fact had its answer, cut at kMaxAnswerBytes.
bool answeredCut(int code, const Attempt& attempt);

/// Makes sure libcurl's global state is initialised (once per process).
void globalInit();

}  // namespace ardentis::delivery
