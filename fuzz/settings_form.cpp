// Submitted settings forms: the Content-Type header, the body and the query of a form update,
// read by readForm (urlencoded or multipart/form-data body, then the query's fields).
//
// The first byte picks how the rest is used:
//   0  "<content type>\n<query>\n<body>"  any header, any texts
//   1  "<query>\n<body>"                  an urlencoded type: the form is the body's fields, then
//                                          the query's
//   2  "<boundary>\n<query>\n<body>"      a multipart type with that boundary: the form is the
//                                          body's text parts, then the query's fields
//   3  pieces (fuzz::Pieces)              name/value pairs written as an urlencoded body and
//                                          query and as a multipart body; both must read back
//                                          exactly the pairs
#include <algorithm>
#include <cctype>
#include <optional>

#include "ardentis/settings/form.h"
#include "fuzz_support.h"

using namespace ardentis::settings;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The text up to the next line feed (all of it when there is none); `rest` keeps what follows.
std::string_view line(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view head = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return head;
}

Fields joined(Fields head, const Fields& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// value() is the first value of a name (body before query), has() whether there is one, and a
// name that is not in the form reads as absent.
void checkLookups(const FormFields& form) {
  const Fields& all = form.all();
  std::string absent = "#";  // longer than any single name
  for (const auto& [name, value] : all) {
    absent += name;
    size_t first = 0;
    while (all[first].first != name) ++first;
    fuzz::check(form.has(name), "has() misses a field");
    fuzz::check(form.value(name) == all[first].second, "value() is not the first value");
  }
  fuzz::check(!form.has(absent) && form.value(absent).empty(), "a name that is not in the form");
}

// An urlencoded text that was accepted: no ';' separator and only complete percent escapes, and
// decoding only removes bytes (every pair takes at least one byte of text and a separator).
void checkAccepted(const Fields& fields, std::string_view text) {
  fuzz::check(text.find(';') == std::string_view::npos, "a ';' separator accepted");
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    fuzz::check(i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(text[i + 2])),
                "an incomplete percent escape accepted");
    i += 2;
  }
  size_t bytes = 0;
  for (const auto& [k, v] : fields) bytes += k.size() + v.size();
  fuzz::check(bytes <= text.size(), "decoded fields are longer than their text");
  fuzz::check(fields.size() <= (text.size() + 1) / 2, "more fields than the text can hold");
}

// A part's text is a slice of the body that never runs over the next delimiter.
void checkParts(const Fields& fields, std::string_view body, std::string_view boundary) {
  fuzz::check(!boundary.empty() && boundary.size() <= 70, "a boundary outside 1..70 accepted");
  const std::string delimiter = "\r\n--" + std::string(boundary);
  for (const auto& [name, value] : fields) {
    fuzz::check(name.size() <= body.size(), "a part name longer than the body");
    fuzz::check(body.find(value) != std::string_view::npos, "a part value not in the body");
    fuzz::check(value.find(delimiter) == std::string::npos, "a part value spans a delimiter");
  }
}

// `s` as a quoted-string parameter value: backslash before '"', '\' and line feeds, so no
// "\r\n" can appear inside a header line.
std::string quotedParam(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '\n') out += '\\';
    out += c;
  }
  return out + '"';
}

// `s` as a form name or value ("%&+;#" always escaped, and "=" in a name; the rest in mixed
// forms).
std::string urlEncoded(std::string_view s, bool isName, fuzz::Choices& how) {
  return fuzz::urlEncodedMixed(s, isName ? "%&+;#=" : "%&+;#", how);
}

std::string urlEncoded(const Fields& fields, fuzz::Choices& how) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (how.next(4) == 0) out += '&';  // empty segments are skipped
    if (!out.empty()) out += '&';
    out += urlEncoded(k, true, how);
    // "name" alone is the name with an empty value; a pair without a name needs its "=".
    if (!v.empty() || k.empty() || how.next(2) == 0) out += '=' + urlEncoded(v, false, how);
  }
  return out;
}

void rawForm(std::string_view rest) {
  const std::string_view contentType = line(rest);
  const std::string_view query = line(rest);
  const std::string_view body = rest;
  auto form = readForm(contentType, body, query);
  auto fromQuery = decodeUrlEncoded(query);
  if (fromQuery) checkAccepted(*fromQuery, query);
  if (form) {
    fuzz::check(fromQuery.has_value(), "a form read with an unreadable query");
    const Fields& all = form->all();
    fuzz::check(all.size() >= fromQuery->size() &&
                    std::equal(fromQuery->begin(), fromQuery->end(), all.end() - fromQuery->size()),
                "the query's fields are not the end of the form");
    checkLookups(*form);
  }
  if (body.empty()) {
    // Without a body the type plays no part.
    fuzz::check(form.has_value() == fromQuery.has_value(), "an empty body decided the result");
    if (form) fuzz::check(form->all() == *fromQuery, "an empty body added fields");
  }
}

void urlEncodedForm(uint8_t style, std::string_view rest) {
  static constexpr std::string_view kTypes[] = {
      "application/x-www-form-urlencoded",
      "application/x-www-form-urlencoded; charset=UTF-8",
      "Application/X-WWW-Form-URLEncoded",
      " \tapplication/x-www-form-urlencoded ;charset=\"utf-8\"",
  };
  const std::string_view query = line(rest);
  const std::string_view body = rest;
  auto fromBody = decodeUrlEncoded(body);
  auto fromQuery = decodeUrlEncoded(query);
  auto form = readForm(kTypes[style & 3], body, query);
  fuzz::check(form.has_value() == (fromBody && fromQuery), "form and its parts disagree");
  if (fromBody) checkAccepted(*fromBody, body);
  if (fromQuery) checkAccepted(*fromQuery, query);
  if (form) {
    fuzz::check(form->all() == joined(*fromBody, *fromQuery), "form is not body then query");
    checkLookups(*form);
  }
}

// The boundary as a bare token where it is one, otherwise as a quoted string.
std::string multipartType(uint8_t style, std::string_view boundary) {
  const bool token = !boundary.empty() && boundary.front() != '"' &&
                     boundary.find_first_of(" \t;") == std::string_view::npos;
  std::string type = (style & 1) ? "Multipart/Form-Data" : "multipart/form-data";
  if (style & 2) type += "; charset=utf-8";
  type += (style & 4) ? ";boundary=" : "; boundary=";
  type += token && (style & 8) ? std::string(boundary) : quotedParam(boundary);
  return type;
}

void multipartForm(uint8_t style, std::string_view rest) {
  const std::string_view boundary = line(rest);
  const std::string_view query = line(rest);
  const std::string_view body = rest;
  auto parts = decodeMultipart(body, boundary);
  auto fromQuery = decodeUrlEncoded(query);
  auto form = readForm(multipartType(style, boundary), body, query);
  if (parts) checkParts(*parts, body, boundary);
  if (body.empty()) {
    fuzz::check(form.has_value() == fromQuery.has_value(), "an empty body decided the result");
    if (form) fuzz::check(form->all() == *fromQuery, "an empty body added fields");
    return;
  }
  fuzz::check(form.has_value() == (parts && fromQuery), "form and its parts disagree");
  if (form) {
    fuzz::check(form->all() == joined(*parts, *fromQuery), "form is not parts then query");
    checkLookups(*form);
  }
}

// A multipart body holding `fields` as text parts, mixed with parts that must be skipped (files,
// parts without a name, parts without headers); nullopt when a value contains the delimiter.
std::optional<std::string> multipartBody(const Fields& fields, const std::vector<uint8_t>& flags,
                                         const std::string& boundary, std::string_view preamble,
                                         std::string_view epilogue, fuzz::Choices& how) {
  const std::string dash = "--" + boundary;
  const std::string delimiter = "\r\n" + dash;
  for (const auto& [k, v] : fields) {
    if (v.find(delimiter) != std::string::npos) return std::nullopt;
  }
  std::string out;
  if (!preamble.empty() && !preamble.starts_with(dash) &&
      preamble.find(delimiter) == std::string_view::npos) {
    out = std::string(preamble) + delimiter;
  } else {
    out = how.next(2) ? dash : delimiter;
  }
  auto part = [&](const std::string& headers, std::string_view content) {
    if (how.next(4) == 0) out += " \t";  // blanks after a delimiter are allowed
    out += "\r\n" + headers + "\r\n" + std::string(content) + delimiter;
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    const uint8_t f = flags[i];
    const std::string disposition = (f & 1) ? "content-disposition: " : "Content-Disposition: ";
    if (f & 2)
      part(disposition + "form-data; name=" + quotedParam(name) +
               "; filename=" + quotedParam(value) + "\r\n",
           value);
    if (f & 4) part("Content-Type: text/plain\r\n", value);
    if (f & 8) part("", value);
    std::string headers = (f & 16) ? "Content-Type: text/plain; charset=utf-8\r\n" : "";
    headers += disposition + "form-data; ";
    // A parameter before the name whose quoted value may itself read like "name=...".
    if (f & 32) headers += "filler=" + quotedParam(value) + "; ";
    headers += "name=" + quotedParam(name) + "\r\n";
    if (f & 64) headers += "X-Extra: 1\r\n";
    part(headers, value);
  }
  return out + "--" + std::string(epilogue);
}

void roundTrip(std::string_view rest) {
  fuzz::Pieces in(rest);
  fuzz::Choices how(in.byte());
  const uint8_t split = in.byte();
  std::string boundary(in.take());
  const std::string_view preamble = in.take();
  const std::string_view epilogue = in.take();
  Fields fields;
  std::vector<uint8_t> flags;
  while (!in.empty() && fields.size() < 16) {
    const uint8_t f = in.byte();
    std::string name(in.take());
    // Repeated names: value() must give the first.
    if ((f & 128) && !fields.empty()) name = fields[in.byte() % fields.size()].first;
    fields.emplace_back(std::move(name), std::string(in.take()));
    flags.push_back(f);
  }
  const size_t inBody = split % (fields.size() + 1);
  const Fields head(fields.begin(), fields.begin() + inBody);
  const Fields tail(fields.begin() + inBody, fields.end());
  const std::string query = urlEncoded(tail, how);

  auto firstValues = [&](const FormFields& form) {
    for (size_t i = 0; i < fields.size(); ++i) {
      size_t first = 0;
      while (fields[first].first != fields[i].first) ++first;
      fuzz::check(form.value(fields[i].first) == fields[first].second,
                  "value() is not the first value sent");
    }
    checkLookups(form);
  };

  const std::string body = urlEncoded(head, how);
  auto decoded = decodeUrlEncoded(body);
  fuzz::check(decoded.has_value(), "an urlencoded text we wrote is refused");
  fuzz::check(*decoded == head, "urlencoded fields changed on a round trip");
  auto form = readForm("application/x-www-form-urlencoded", body, query);
  fuzz::check(form.has_value(), "an urlencoded form we wrote is refused");
  fuzz::check(form->all() == fields, "urlencoded form changed on a round trip");
  firstValues(*form);

  // The delimiter "\r\n--<boundary>" must not overlap itself: no carriage return in the boundary.
  std::erase(boundary, '\r');
  if (boundary.size() > 70) boundary.resize(70);
  if (boundary.empty()) boundary = "b";
  auto multipart = multipartBody(head, flags, boundary, preamble, epilogue, how);
  if (!multipart) return;
  auto parts = decodeMultipart(*multipart, boundary);
  fuzz::check(parts.has_value(), "a multipart body we wrote is refused");
  fuzz::check(*parts == head, "multipart fields changed on a round trip");
  form = readForm(multipartType(split, boundary), *multipart, query);
  fuzz::check(form.has_value(), "a multipart form we wrote is refused");
  fuzz::check(form->all() == fields, "multipart form changed on a round trip");
  firstValues(*form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest = fuzz::asText(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      rawForm(rest);
      break;
    case 1:
      urlEncodedForm(data[0] >> 2, rest);
      break;
    case 2:
      multipartForm(data[0] >> 2, rest);
      break;
    default:
      roundTrip(rest);
      break;
  }
  return 0;
}
