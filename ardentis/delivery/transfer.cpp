/*
 * Turns client options and a request into the settings of one libcurl easy handle, and interprets
 * the result once the transfer is over. HTTP set-up resets the handle, applies the shared
 * connection settings and then adds what the request needs. The attempt owns the lists, buffers
 * and answer the handle points to, while the body and the root certificates stay in the caller's
 * request and options. All of these must therefore outlive the transfer.
 */
#include "ardentis/delivery/transfer.h"

#include <algorithm>
#include <mutex>

namespace ardentis::delivery {

namespace {

size_t keepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = size * count;
  // The inner min keeps the unsigned subtraction from wrapping. With 1,048,000 bytes stored, room
  // is 576, so a chunk of 1,000 keeps 576 and ends the transfer; a chunk of exactly 576 fits and
  // is not marked as cut.
  const size_t room = kMaxAnswerBytes - std::min(kMaxAnswerBytes, a->answer.size());
  const size_t keep = std::min(room, n);
  a->answer.append(data, keep);
  // At the limit the transfer ends (a short count is a write error to libcurl): a peer streaming
  // a huge body is not read on for the rest of the time limit.
  if (keep < n) a->answerCut = true;
  return keep;
}

long toLong(std::chrono::milliseconds ms) { return static_cast<long>(ms.count()); }

TransportError outOfMemory() { return TransportError{CURLE_OUT_OF_MEMORY, "out of memory"}; }

}  // namespace

void globalInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until the initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool TransportError::timedOut() const { return code == CURLE_OPERATION_TIMEDOUT; }

// The code alone does not tell why writing stopped; the flag ties it to the size limit.
bool answeredCut(int code, const Attempt& a) { return code == CURLE_WRITE_ERROR && a.answerCut; }

// An empty string marks that libcurl wrote no message, which errorText() relies on.
Attempt::Attempt() { errbuf[0] = '\0'; }

Attempt::~Attempt() {
  // Lists never built are null, which curl_slist_free_all accepts.
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_slist_free_all(recipients);
}

bool Attempt::append(curl_slist*& list, const std::string& line) {
  // On failure libcurl returns null and leaves the old list intact, so the result is checked
  // before it replaces the head; otherwise the list would leak.
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

std::string Attempt::errorText(int code) const {
  return errbuf[0] != '\0' ? std::string(errbuf)
                           : std::string(curl_easy_strerror(static_cast<CURLcode>(code)));
}

// After an error the handle is only partly configured and must not be run.
std::expected<void, TransportError> configureConnection(CURL* c, const ClientOptions& options,
                                                        Attempt& a) {
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, a.errbuf);
  // Keeps libcurl from using signals for timeouts, which are process-wide and unsuited to a
  // program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idleConnectionTime.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caBundle) {
    // The blob is not copied, so options.caBundle must stay unchanged while the handle may use it.
    // The cast only satisfies the non-const field type.
    a.blob.data = const_cast<char*>(options.caBundle->data());
    a.blob.len = options.caBundle->size();
    a.blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &a.blob);
  }
  if (!options.sourceAddress.empty()) {
    // The "host!" prefix makes libcurl read the value as a host name or address, never as an
    // interface name.
    a.iface = "host!" + options.sourceAddress;
    curl_easy_setopt(c, CURLOPT_INTERFACE, a.iface.c_str());
  }
  if (options.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  for (const auto& entry : options.connectTo) {
    if (!a.append(a.connectTo, entry)) return std::unexpected(outOfMemory());
  }
  if (a.connectTo != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, a.connectTo);
  return {};
}

std::expected<void, TransportError> configureHttp(CURL* c, const ClientOptions& options,
                                                  const Request& req, Attempt& a) {
  // A reused handle keeps its connection cache across the reset; every option is set again.
  curl_easy_reset(c);
  if (auto r = configureConnection(c, options, a); !r) return r;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only web protocols: a URL built from outside input must not reach file:// or others.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // With the defaults, https gets min(30,000, 10,000) = 10,000 ms to connect and plain http the
  // full 30,000 ms.
  auto connect = std::min(options.connectTimeout, options.tlsHandshakeTimeout);
  if (!req.url.starts_with("https://")) connect = options.connectTimeout;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, toLong(connect));
  // This limit covers the whole transfer, connecting included, so the default 5,000 ms runs out
  // before either connect limit. Zero means no limit to libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, toLong(req.timeout.value_or(options.requestTimeout)));
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, toLong(options.expectContinueTimeout));

  // libcurl would add "Expect: 100-continue" to larger bodies on its own; peers only see it when a
  // caller asks for it (the wait limit above then applies).
  if (!a.append(a.headers, "Expect:")) return std::unexpected(outOfMemory());
  for (const auto& hd : req.headers) {
    if (!a.append(a.headers, hd.name + ": " + hd.value)) return std::unexpected(outOfMemory());
  }
  if (!req.bearerToken.empty() && !a.append(a.headers, "Authorization: Bearer " + req.bearerToken))
    return std::unexpected(outOfMemory());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, a.headers);

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      // Replaces only the method word; the POSTFIELDS below still make libcurl send the body as it
      // does for a POST.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    // The explicit size lets a body contain NUL bytes; libcurl would otherwise measure it as a C
    // string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  return {};
}

}  // namespace ardentis::delivery
