#include "ardentis/registration/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <thread>

namespace ardentis::registration {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a header list for the duration of one attempt.
struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(data, size * count);
  return size * count;
}

long toLong(std::chrono::milliseconds ms) { return static_cast<long>(ms.count()); }

}  // namespace

EasyHandle::EasyHandle() {
  globalInit();
  h_ = curl_easy_init();
}

EasyHandle::~EasyHandle() {
  if (h_ != nullptr) curl_easy_cleanup(h_);
}

EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept {
  if (this != &other) {
    if (h_ != nullptr) curl_easy_cleanup(h_);
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

bool TransportError::timedOut() const { return code == CURLE_OPERATION_TIMEDOUT; }

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() = default;

EasyHandle Client::takeHandle() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      EasyHandle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return EasyHandle();
}

void Client::giveBack(EasyHandle h) const {
  std::lock_guard lock(mu_);
  if (static_cast<int>(idle_.size()) < options_.maxIdleConnections) idle_.push_back(std::move(h));
}

std::expected<Response, TransportError> Client::attempt(const Request& req, EasyHandle& h) const {
  CURL* c = h.get();
  // A reused handle keeps its connection cache across the reset; every option is set again.
  curl_easy_reset(c);
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only web protocols: a URL built from outside input must not reach file:// or others.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  auto connect = std::min(options_.connectTimeout, options_.tlsHandshakeTimeout);
  if (!req.url.starts_with("https://")) connect = options_.connectTimeout;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, toLong(connect));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, toLong(req.timeout.value_or(options_.requestTimeout)));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleConnectionTime.count()));
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, toLong(options_.expectContinueTimeout));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob blob{};
  if (options_.caBundle) {
    blob.data = const_cast<char*>(options_.caBundle->data());
    blob.len = options_.caBundle->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  std::string iface;
  if (!options_.sourceAddress.empty()) {
    iface = "host!" + options_.sourceAddress;
    curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
  }
  if (options_.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  SList connectTo;
  for (const auto& entry : options_.connectTo) {
    if (!connectTo.append(entry))
      return std::unexpected(TransportError{CURLE_OUT_OF_MEMORY, "out of memory"});
  }
  if (connectTo.list != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.list);

  SList headers;
  // libcurl would add "Expect: 100-continue" to larger bodies on its own; peers only see it when a
  // caller asks for it (the wait limit above then applies).
  if (!headers.append("Expect:"))
    return std::unexpected(TransportError{CURLE_OUT_OF_MEMORY, "out of memory"});
  for (const auto& hd : req.headers) {
    if (!headers.append(hd.name + ": " + hd.value))
      return std::unexpected(TransportError{CURLE_OUT_OF_MEMORY, "out of memory"});
  }
  if (!req.bearerToken.empty() && !headers.append("Authorization: Bearer " + req.bearerToken))
    return std::unexpected(TransportError{CURLE_OUT_OF_MEMORY, "out of memory"});
  if (headers.list != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);

  CURLcode rc = curl_easy_perform(c);
  // The error buffer and the blob point into this frame: forget them before returning.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return std::unexpected(TransportError{static_cast<int>(rc), std::move(text)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::expected<Response, TransportError> Client::send(const Request& req) const {
  int retries = std::max(0, req.retries.value_or(options_.retries));
  auto wait = req.retryWait.value_or(options_.retryWait);
  EasyHandle h = takeHandle();
  if (!h) return std::unexpected(TransportError{CURLE_FAILED_INIT, "cannot create a curl handle"});
  std::expected<Response, TransportError> result;
  for (int i = 0;; ++i) {
    result = attempt(req, h);
    if (result || i >= retries) break;
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
  giveBack(std::move(h));
  return result;
}

std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '$' || ch == '&' ||
                ch == '+' || ch == ':' || ch == '=' || ch == '@';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view t) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = t.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = t.find_last_not_of(kSpace);
  return t.substr(b, e - b + 1);
}

}  // namespace ardentis::registration
