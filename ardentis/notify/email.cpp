// E-mail alerts over SMTP, sent by the delivery engine: implicit TLS on port 465, STARTTLS
// otherwise (required when smtpTLS is "true", used when offered), the server certificate checked
// against the host name, login, a 10-second connection limit and one retry.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "ardentis/agent.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/registration.h"
#include "ardentis/settings/settings.h"
#include "common/text.h"

namespace ardentis::notify {

namespace {

// Limits establishing the connection alone; sendAlertEmail hands it over as connectTimeout, beside
// the limit on the whole delivery.
constexpr long kConnectTimeoutSeconds = 10;
// A whole delivery (connection, TLS, login, transfer) never takes longer than this.
constexpr long kTotalTimeoutSeconds = 120;
// Counts the first try too, while a job counts the tries after it: job.retries is set to kAttempts
// - 1, so 2 here means one retry.
constexpr int kAttempts = 2;  // the retry on failure

// Finds bytes below 0x20 and DEL. Bytes from 0x80 up pass, so UTF-8 text is not refused. The cast
// to unsigned char matters: with a signed char those bytes would be negative and count as below
// 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Quoted-printable (RFC 2045) with CRLF soft breaks, lines of at most 76 characters.
std::string quotedPrintable(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t lineLen = 0;
  // Adds a piece without splitting it, breaking the line first when it would not fit. The limit is
  // 75 because the soft break puts one more character, the "=", on the line: 75 + 1 = 76. An
  // encoded byte arrives as one piece of three characters, so a break cannot fall inside "=C3".
  auto emit = [&](std::string_view piece) {
    if (lineLen + piece.size() > 75) {
      out += "=\r\n";
      lineLen = 0;
    }
    out += piece;
    lineLen += piece.size();
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const bool last = i + 1 == in.size();
    // A blank stays literal except as the last byte of the input, where it becomes "=20", since
    // trailing blanks on a line may be lost in transport. A blank before a soft break is still
    // followed by "=". CR and LF are not literal either: they become "=0D" and "=0A".
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    if (literal) {
      const char ch = static_cast<char>(c);
      emit(std::string_view(&ch, 1));
    } else {
      const char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(enc, 3));
    }
  }
  return out;
}

// Turns every 3 bytes into 4 characters of 6 bits each and pads the rest: "Man" gives "TWFu", "Ma"
// gives "TWE=", "M" gives "TQ==". Empty input gives an empty text.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A header value: control characters (a line break could start a new header) become blanks;
// text that is not plain ASCII, or too long for one line, is carried as RFC 2047 encoded words.
std::string headerText(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  bool ascii = true;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Each control byte is replaced by one blank, so CR LF becomes two blanks and the length stays
    // the same. This comes before the choice of encoding, so both forms are built from the cleaned
    // text.
    if (u < 0x20 || u == 0x7f) {
      clean.push_back(' ');
    } else {
      if (u >= 0x80) ascii = false;
      clean.push_back(c);
    }
  }
  if (ascii && clean.size() <= 900) return clean;
  // Encoded words of at most 45 bytes each, cut at character boundaries, folded onto lines.
  std::string out;
  size_t i = 0;
  while (i < clean.size()) {
    // 45 bytes become 60 base64 characters; with the 12 characters around them a word has 72,
    // below the 75 that RFC 2047 allows. If a two-byte character sits at bytes 44 and 45, end
    // moves back from 45 to 44 and the character opens the next word. The test end > i + 1 keeps
    // at least one byte per word, so the loop ends even on a run of continuation bytes.
    size_t end = std::min(clean.size(), i + 45);
    while (end < clean.size() && end > i + 1 &&
           (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80)
      --end;
    // Readers drop the white space between neighbouring encoded words, so the fold adds no blank
    // to the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string_view(clean).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// The host is pasted into a URL, so characters with a meaning there, such as "/", "@", "?" and
// brackets, are refused. The colon is let through for IPv6 addresses, which sendAlertEmail then
// puts in brackets. Nothing is looked up here.
bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Formats in UTC, hence the fixed +0000, and with its own English names, so the locale has no
// influence. Milliseconds are cut off: 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
std::string dateHeader(int64_t millis) {
  const std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

}  // namespace

// Splits at commas, trims blanks and tabs and checks the shape of each address. One bad address
// refuses the whole list, so no alert goes out to only part of it.
std::expected<std::vector<std::string>, std::string> parseRecipients(std::string_view emailR) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= emailR.size()) {
    size_t end = emailR.find(',', start);
    if (end == std::string_view::npos) end = emailR.size();
    std::string_view a = emailR.substr(start, end - start);
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
    while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.remove_suffix(1);
    const size_t at = a.find('@');
    const bool ok = !a.empty() && at != std::string_view::npos && at > 0 && at + 1 < a.size() &&
                    !hasControl(a) && a.find_first_of(" \t<>()[]\\,;:\"") == std::string_view::npos;
    if (!ok) return std::unexpected("invalid recipient address \"" + std::string(a) + "\"");
    out.emplace_back(a);
    start = end + 1;
  }
  return out;
}

// Puts the headers, an empty line and the encoded HTML body together. Sender, recipients and
// subject pass through headerText; date and messageId are inserted as they are, so the caller must
// supply texts that are fit for a header.
std::string buildAlertEmail(std::string_view from, const std::vector<std::string>& to,
                            std::string_view title, std::string_view status,
                            std::string_view message, std::string_view date,
                            std::string_view messageId) {
  std::string toHeader;
  for (const auto& a : to) {
    if (!toHeader.empty()) toHeader += ", ";
    toHeader += a;
  }
  const std::string subject =
      "Kelvoran - " + std::string(title) + " status is " + std::string(status);
  // The message is the one outside text in the HTML, and it is escaped before the quoted-printable
  // step, so markup in it shows up as text.
  const std::string html = "<html><body><p>Hello!</p><p>Message: " +
                           common::htmlEscape(message, common::HtmlQuotes::doubleOnly) +
                           "</p><hr><p><i>Sent by Kelvoran</i></p></body></html>";
  std::string m;
  m += "From: " + headerText(from) + "\r\n";
  m += "To: " + headerText(toHeader) + "\r\n";
  m += "Subject: " + headerText(subject) + "\r\n";
  m += "Date: " + std::string(date) + "\r\n";
  m += "Message-ID: <" + std::string(messageId) + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "\r\n";
  m += quotedPrintable(html);
  m += "\r\n";
  return m;
}

// Checks the recipients and settings, builds the mail and hands it to the delivery engine. Nothing
// is returned to the caller: both a refusal here and the outcome of the delivery end up in the
// log.
void Notifier::sendAlertEmail(const settings::Settings& s, const std::string& title,
                              const std::string& recipients, const std::string& status,
                              const std::string& message) {
  Logger& log = agent_.logger;
  // Shared with the job's callback, so the timing line is written when the last holder lets go:
  // after the delivery for a submitted mail, on return for one that is refused.
  auto tt = std::make_shared<TimeTrack>(
      log, fmt::format("==> sendAlertEmail - [{}] {}", title, recipients));
  auto fail = [&](std::string_view cause) {
    log.error("sendAlertEmail - [{}] [{}] Failed: alert not sent with err {}", title, recipients,
              cause);
  };
  auto to = parseRecipients(recipients);
  if (!to) return fail(to.error());
  if (!validHostName(s.smtpServerName)) return fail("invalid SMTP server name");
  if (s.smtpPort <= 0 || s.smtpPort > 65535) return fail("invalid SMTP port");
  if (hasControl(s.smtpUsername)) return fail("invalid SMTP user name");
  delivery::Engine& e = agent_.delivery;

  delivery::SmtpMail mail;
  const bool implicit = s.smtpPort == 465;
  const std::string host = s.smtpServerName.find(':') != std::string::npos
                               ? "[" + s.smtpServerName + "]"
                               : s.smtpServerName;
  mail.url = (implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(s.smtpPort);
  using Tls = delivery::SmtpMail::Tls;
  mail.tls = implicit ? Tls::implicit : (s.smtpTLS == "true" ? Tls::required : Tls::ifOffered);
  // Without TLS a login would cross the network in clear text: only a server on this host may
  // receive one that way.
  mail.clearTextAllowed = s.smtpUsername.empty() || isLoopbackHost(s.smtpServerName);
  mail.username = s.smtpUsername;
  mail.password = s.smtpPwd;
  mail.from = s.smtpUsername;
  mail.to = *to;
  mail.connectTimeout = std::chrono::seconds(kConnectTimeoutSeconds);
  mail.timeout = std::chrono::seconds(kTotalTimeoutSeconds);
  const int64_t now = agent_.clock.nowMillis();
  auto rnd = crypto::randomBytes(16);
  // 16 random bytes give 32 hex digits; if none can be had, the current time in milliseconds
  // stands in, so the mail still goes out.
  const std::string messageId = (rnd ? crypto::toHex(*rnd) : std::to_string(now)) + "@" +
                                registration::localHostnameOf(agent_.outbound);
  // Has to come before mail is moved into the job, because it reads mail.to.
  mail.message =
      buildAlertEmail(s.smtpUsername, mail.to, title, status, message, dateHeader(now), messageId);

  delivery::Job job;
  job.kind = delivery::Kind::email;
  job.destination = "smtp " + host + ":" + std::to_string(s.smtpPort);
  job.client = channels_;
  job.transfer = std::move(mail);
  job.retries = kAttempts - 1;
  // Runs when the delivery has ended, so title and recipients are copied. The logger is held by
  // reference and must still exist then.
  job.done = [&log, title, recipients, tt](delivery::Outcome o) {
    if (o.status == delivery::Status::answered) {
      log.debug("sendAlertEmail - [{}] [{}] Success: alert sent", title, recipients);
    } else {
      log.error("sendAlertEmail - [{}] [{}] Failed: alert not sent with err {}", title, recipients,
                o.error.text);
    }
  };
  e.submit(std::move(job));
}

}  // namespace ardentis::notify
