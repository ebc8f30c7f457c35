/*
 * Runs blocking HTTP requests over a small pool of libcurl easy handles. A request takes a handle,
 * is tried until it gets an answer or runs out of retries, and puts the handle back so that its
 * open connections can serve a later request. The mutex guards the idle list alone and is not held
 * while a transfer runs. Two text helpers, for URL path segments and for white space, stand beside
 * it.
 */
#include "ardentis/registration/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <thread>

namespace ardentis::registration {

EasyHandle::EasyHandle() {
  delivery::globalInit();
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

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() = default;

EasyHandle Client::takeHandle() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last goes out first; once popped it belongs to this caller alone, so
      // the transfer needs no lock.
      EasyHandle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return EasyHandle();
}

void Client::giveBack(EasyHandle h) const {
  std::lock_guard lock(mu_);
  // At the limit the handle is not stored, and the parameter's destructor cleans it up.
  if (static_cast<int>(idle_.size()) < options_.maxIdleConnections) idle_.push_back(std::move(h));
}

std::expected<Response, TransportError> Client::attempt(const Request& req, EasyHandle& h) const {
  CURL* c = h.get();
  delivery::Attempt a;
  if (auto r = delivery::configureHttp(c, options_, req, a); !r) return std::unexpected(r.error());
  CURLcode rc = curl_easy_perform(c);
  // The error buffer and the lists live in this frame: forget them before returning.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
  if (rc != CURLE_OK && !delivery::answeredCut(static_cast<int>(rc), a))
    return std::unexpected(TransportError{static_cast<int>(rc), a.errorText(static_cast<int>(rc))});
  Response resp;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(a.answer);
  return resp;
}

std::expected<Response, TransportError> Client::send(const Request& req) const {
  int retries = std::max(0, req.retries.value_or(options_.retries));
  auto wait = req.retryWait.value_or(options_.retryWait);
  EasyHandle h = takeHandle();
  if (!h) return std::unexpected(TransportError{CURLE_FAILED_INIT, "cannot create a curl handle"});
  std::expected<Response, TransportError> result;
  // With retries = 2 the loop makes at most three attempts (i = 0, 1, 2) and waits only between
  // them. An HTTP status such as 500 is a result and ends the loop at once.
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
  // Unsigned bytes keep ch >> 4 within 0 to 15: "a b/ü" in UTF-8 becomes "a%20b%2F%C3%BC".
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
