/*
 * Decodes submitted web forms into a list of name and value pairs. readForm picks the decoder from
 * the content type, adds the body's fields and then those of the query string, and lookups return
 * the first match, so a body field wins over a query field of the same name. Each decoder either
 * returns a complete list or an error text; a partly read form isn't handed out.
 */
#include "ardentis/settings/form.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/text.h"

namespace ardentis::settings {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Strips spaces and tabs only, not line breaks. The result is a view into the caller's text and
// lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts both letter cases; -1 marks any other character, which unescape relies on to detect a
// bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes URL encoding: "a%2Fb+c" becomes "a/b c". The result is raw bytes, with no check of their
// character encoding.
std::expected<std::string, std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text, so "%41" passes while "%4" is refused. The error
      // quotes at most three characters from the percent sign on.
      const bool complete = i + 2 < s.size();
      const int hi = complete ? hexValue(s[i + 1]) : -1;
      const int lo = complete ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return std::unexpected("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A header parameter value: a token or a quoted string with backslash escapes.
std::optional<std::string> headerParam(std::string_view header, std::string_view name) {
  // Whatever precedes the first semicolon, such as form-data, is the header's main value and is
  // skipped.
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = trim(header.substr(pos + 1));
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Parameter names are lowered before the comparison, so `name` must be passed in lower case.
    // The value keeps its case, which matters for a multipart boundary.
    std::string key = common::toLower(trim(rest.substr(0, eq)));
    std::string_view v = rest.substr(eq + 1);
    std::string value;
    size_t consumed = 0;
    // Quoted values are walked character by character, so a semicolon inside the quotes belongs to
    // the value: name="a;b" gives a;b. A backslash is dropped and the character after it is taken
    // literally.
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      if (i >= v.size()) return std::nullopt;  // unterminated quote
      consumed = i + 1;
    } else {
      // With no further semicolon find returns npos, the largest size_t, and min turns it into the
      // length of the rest.
      consumed = std::min(v.find(';'), v.size());
      value = std::string(trim(v.substr(0, consumed)));
    }
    if (key == name) return value;
    std::string_view after = v.substr(consumed);
    size_t next = after.find(';');
    if (next == std::string_view::npos) return std::nullopt;
    // The search restarts from the semicolon after the value just read, so separators inside
    // quotes are never mistaken for the next parameter.
    header = after.substr(next);
    pos = 0;
  }
  return std::nullopt;
}

}  // namespace

// Returns the first field of that name. An absent field and an empty one both give "", so use
// has() where the difference matters.
std::string FormFields::value(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return v;
  return "";
}

bool FormFields::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return f.first == name; });
}

// Splits on the raw separators first and unescapes each side afterwards, so an encoded %26 or %3D
// stays part of the text. For "a=1&&b=x=y&c" the result is a with "1", b with "x=y" and c with an
// empty value. Order and duplicates are kept.
std::expected<Fields, std::string> decodeUrlEncoded(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Only a literal semicolon is refused; one written as %3B gets through and is decoded.
    if (pair.find(';') != std::string_view::npos) {
      return std::unexpected(std::string("invalid semicolon separator in query"));
    }
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = unescape(pair.substr(eq + 1));
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

// Walks the body from delimiter to delimiter and keeps the parts that have a name and are not
// files. Contents are copied byte for byte, without unescaping. A body that stops before its
// closing delimiter is an error, even if earlier parts were complete.
std::expected<Fields, std::string> decodeMultipart(std::string_view body,
                                                   std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70) {
    return std::unexpected(std::string("multipart: invalid boundary"));
  }
  const std::string dash = "--" + std::string(boundary);
  // The line break before a boundary belongs to the delimiter, so it isn't counted as part of the
  // preceding content.
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter starts the body or follows a preamble line.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) {
      return std::unexpected(std::string("multipart: no boundary found in the body"));
    }
    pos += delimiter.size();
  }
  Fields out;
  for (;;) {
    // After a delimiter: "--" ends the body, otherwise the line ends and a part follows.
    if (body.substr(pos, 2) == "--") return out;
    // Only spaces and tabs may follow the boundary on its line. Other text there, as when a longer
    // boundary merely starts with this one, makes the body malformed.
    size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos || trim(body.substr(pos, lineEnd - pos)).size() != 0) {
      return std::unexpected(std::string("multipart: malformed boundary line"));
    }
    size_t headersStart = lineEnd + 2;
    size_t headersEnd = body.find("\r\n\r\n", headersStart);
    size_t contentStart;
    std::string_view headers;
    // Tested before headersEnd is used, because with no headers the blank line found by that
    // search could belong to a later part.
    if (body.substr(headersStart, 2) == "\r\n") {  // a part without headers
      contentStart = headersStart + 2;
    } else {
      if (headersEnd == std::string_view::npos) {
        return std::unexpected(std::string("multipart: part headers are not terminated"));
      }
      headers = body.substr(headersStart, headersEnd - headersStart);
      contentStart = headersEnd + 4;
    }
    size_t next = body.find(delimiter, contentStart);
    if (next == std::string_view::npos) {
      return std::unexpected(std::string("multipart: the closing boundary is missing"));
    }
    std::string_view content = body.substr(contentStart, next - contentStart);
    pos = next + delimiter.size();

    std::optional<std::string> name;
    bool isFile = false;
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return std::unexpected(std::string("multipart: malformed part header"));
      }
      if (common::toLower(trim(line.substr(0, colon))) != "content-disposition") continue;
      std::string_view disposition = trim(line.substr(colon + 1));
      name = headerParam(disposition, "name");
      // The presence of a filename parameter, even an empty one, marks the part as a file, and it
      // is then left out of the result.
      isFile = headerParam(disposition, "filename").has_value();
    }
    if (name && !isFile) out.emplace_back(std::move(*name), std::string(content));
  }
}

// Reads body and query into one form and fails if either can't be decoded. With an empty body the
// content type isn't examined, so a request with only a query string is accepted whatever type it
// states.
std::expected<FormFields, std::string> readForm(std::string_view contentType, std::string_view body,
                                                std::string_view rawQuery) {
  FormFields form;
  std::string type = common::toLower(trim(contentType.substr(0, contentType.find(';'))));
  if (!body.empty()) {
    std::expected<Fields, std::string> fields;
    if (type == "application/x-www-form-urlencoded") {
      fields = decodeUrlEncoded(body);
    } else if (type == "multipart/form-data") {
      // The boundary is taken from the original header and not from the lowered `type`, since it
      // has to match the body exactly.
      auto boundary = headerParam(contentType, "boundary");
      if (!boundary) return std::unexpected(std::string("multipart: the boundary is missing"));
      fields = decodeMultipart(body, *boundary);
    } else {
      return std::unexpected("unsupported content type \"" + std::string(contentType) + "\"");
    }
    if (!fields) return std::unexpected(fields.error());
    for (auto& [k, v] : *fields) form.add(std::move(k), std::move(v));
  }
  auto query = decodeUrlEncoded(rawQuery);
  if (!query) return std::unexpected(query.error());
  for (auto& [k, v] : *query) form.add(std::move(k), std::move(v));
  return form;
}

}  // namespace ardentis::settings
