/*
 * Turns one file on disk into an attachment reply. sendAttachment opens the file, sets the
 * download headers, then checks the preconditions before it looks at any range, since a 304 or 412
 * makes the range irrelevant. parseRange turns the Range header into start and length pairs that
 * lie inside the file, and readAt appends those bytes to the reply body, which is held wholly in
 * memory. The outcome is the full file, a single range or a multipart body.
 */
#include "ardentis/api/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

#include "ardentis/crypto/secret.h"
#include "common/unique_fd.h"

namespace ardentis::api {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one comparison covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // '%' and '\'' are tokens too, but some clients decode them: they take the encoded form.
  return std::strchr("!#$&*+-.^_`|~", c) != nullptr && c != 0;
}

// RFC 5987 attr-char: what may stand unencoded in an ext-value.
bool isAttrChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's terminating NUL, so the check on c keeps a zero byte from
  // counting as allowed.
  return std::strchr("!#$&+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be decimal digits: empty text, a sign, trailing characters as in "12x" and
// values beyond 64 bits all give nullopt.
std::optional<uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads `length` bytes at `offset`; false when the file ended early or a read failed.
bool readAt(int fd, uint64_t offset, uint64_t length, std::string& out) {
  // Appends after what is already in out, which lets a multipart body grow part by part. On
  // failure out keeps its enlarged size, so the caller has to discard it.
  size_t base = out.size();
  out.resize(base + length);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pread(fd, out.data() + base + done, length - done, static_cast<off_t>(offset + done));
    // A signal can interrupt the read before any byte arrives; that is retried, while end of file
    // or another error gives up.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

enum class Cond { None, True, False };

// The file has no entity tag, so a list of tags matches only through "*".
Cond matchStar(std::string_view header) {
  header = trim(header);
  if (header.empty()) return Cond::None;
  return header == "*" ? Cond::True : Cond::False;
}

// The end position is inclusive: start 0, length 100, size 500 gives "bytes 0-99/500". The length
// must be at least 1, which parseRange ensures for each range it returns.
std::string contentRange(uint64_t start, uint64_t length, uint64_t size) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

// One byte outside the token set switches the whole name to the encoded form: "a b.txt" becomes
// filename*=UTF-8''a%20b.txt. An empty name takes that form too.
std::string contentDisposition(std::string_view name) {
  bool token = !name.empty();
  for (unsigned char c : name) token = token && isTokenChar(c);
  if (token) return "attachment; filename=" + std::string(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    if (isAttrChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string httpDate(std::time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::string s(trim(text));
  static constexpr std::array<const char*, 3> kForms = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), form, &tm);
    // A form counts only if it consumes the text to its end. The fields are then read as UTC,
    // whatever the local time zone.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// For size 1000, "bytes=0-99,-50" gives {0,100} and {950,50}. A syntax error rejects the whole
// header, whereas a range beyond the file is skipped and matters only if no other range remains.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = trim(part.substr(0, dash)), last = trim(part.substr(dash + 1));
      if (first.empty()) {
        // Suffix form "-N": the last N bytes.
        auto n = digits(last);
        if (!n) return std::nullopt;
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the file means all of it: "-500" on 200 bytes gives {0,200}.
          uint64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto start = digits(first);
        if (!start) return std::nullopt;
        if (*start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = digits(last);
          if (!end || *end < *start) return std::nullopt;
          // An end past the file is cut to the last byte: "150-999" on 200 bytes stops at 199,
          // length 50. Size is above zero here because start is below it.
          uint64_t stop = std::min(*end, size - 1);
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (ranges.empty() && noOverlap) return std::nullopt;
  return ranges;  // empty for "bytes=" with nothing in it: the whole file
}

void sendAttachment(Context& ctx, const std::string& path, std::string_view downloadName,
                    std::string_view notFoundText) {
  // The type, size and time come from the opened descriptor, so they describe the same file that
  // is read later, even if the path is replaced meanwhile.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return ctx.text(404, std::string(notFoundText));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::time_t modified = st.st_mtim.tv_sec;

  ctx.setHeader("Content-Description", "File Transfer");
  ctx.setHeader("Content-Transfer-Encoding", "binary");
  ctx.setHeader("Content-Disposition", contentDisposition(downloadName));
  ctx.setHeader("Last-Modified", httpDate(modified));
  ctx.setHeader("Accept-Ranges", "bytes");
  Reply& r = ctx.reply();
  const std::string kOctet = "application/octet-stream";

  // Drops the attachment headers set below, so the error text is not offered as a download; text()
  // also replaces any partly read body.
  auto readFailed = [&] {
    r.headers.clear();
    ctx.text(500, "Error reading file");
  };
  auto notModified = [&] {
    r.status = 304;
    r.contentType.clear();
    r.body.clear();
  };
  auto failed = [&] {
    r.status = 412;
    r.contentType = std::string(kTextType);
    r.body = "412 Precondition Failed";
  };
  // Preconditions, strongest first (RFC 9110 section 13.2.2).
  Cond ifMatch = matchStar(ctx.header("If-Match"));
  // A list of specific tags cannot match, so it ends in 412 here.
  if (ifMatch == Cond::False) return failed();
  // The date is consulted only when If-Match is absent; an unreadable date is ignored.
  if (ifMatch == Cond::None) {
    if (auto t = parseHttpDate(ctx.header("If-Unmodified-Since")); t && modified > *t)
      return failed();
  }
  Cond ifNoneMatch = matchStar(ctx.header("If-None-Match"));
  if (ifNoneMatch == Cond::True) return notModified();
  // A tag list that did not match also skips the date check, so the file is sent.
  if (ifNoneMatch == Cond::None) {
    if (auto t = parseHttpDate(ctx.header("If-Modified-Since")); t && modified <= *t)
      return notModified();
  }

  std::string_view rangeHeader = ctx.header("Range");
  if (!rangeHeader.empty()) {
    // A Range with If-Range applies only while the file is the one the client saw.
    std::string_view ifRange = trim(ctx.header("If-Range"));
    if (!ifRange.empty()) {
      auto t = parseHttpDate(ifRange);
      // The date must equal the file's time exactly. Anything else, an entity tag included, drops
      // the range and the full file goes out.
      if (!t || *t != modified) rangeHeader = {};
    }
  }
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    r.status = 416;
    r.contentType = std::string(kTextType);
    r.body = "invalid range: failed to overlap";
    ctx.setHeader("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  uint64_t total = 0;
  for (const auto& br : *ranges) total += br.length;
  // On 100 bytes, "0-79,40-99" adds up to 140, so the reply becomes a plain 200.
  if (total > size) ranges->clear();  // overlapping pieces: cheaper to send the whole file

  r.body.clear();
  if (ranges->empty()) {
    if (!readAt(fd.get(), 0, size, r.body)) return readFailed();
    r.status = 200;
    r.contentType = kOctet;
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    if (!readAt(fd.get(), br.start, br.length, r.body)) return readFailed();
    r.status = 206;
    r.contentType = kOctet;
    ctx.setHeader("Content-Range", contentRange(br.start, br.length, size));
    return;
  }
  // The boundary must not occur in the file's own bytes, which random data makes practically
  // certain without scanning them.
  auto random = crypto::randomBytes(15);
  if (!random) return readFailed();
  const std::string boundary = crypto::toHex(*random);
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& br = (*ranges)[i];
    // From the second part on, the leading line break ends the previous part's data. Each part
    // carries its own Content-Range, so the reply itself has none.
    r.body += (i == 0 ? "--" : "\r\n--") + boundary +
              "\r\nContent-Range: " + contentRange(br.start, br.length, size) +
              "\r\nContent-Type: " + kOctet + "\r\n\r\n";
    if (!readAt(fd.get(), br.start, br.length, r.body)) return readFailed();
  }
  r.body += "\r\n--" + boundary + "--\r\n";
  r.status = 206;
  r.contentType = "multipart/byteranges; boundary=" + boundary;
}

}  // namespace ardentis::api
