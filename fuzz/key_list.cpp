// The key lists of the store administration routes (GET and DELETE ".../some"): a JSON array of
// texts in the body gives the keys, anything else leaves them to the "keys" query value, split at
// every comma.
//
// The first byte picks the body. The rest is read with fuzz::Pieces: a byte seeding the choices
// of escapes and spacing, a byte for the form of the query, the "keys" value as a piece, then
//   0  the texts of a JSON array we write: the keys are exactly those texts
//   1  the same array made into something else (a non-text element, cut short, trailing bytes,
//      another JSON value): the keys come from the query
//   2  (and 3) the remaining bytes as the body: the keys come from the body only when it is a
//      JSON array of texts, and never when it holds no "[" at all
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "ardentis/api/admin.h"
#include "fuzz_support.h"

using namespace ardentis::api;

namespace {

using Keys = std::vector<std::string>;

// The request the router hands over: the body, and the raw query it split from the target.
Keys keysOf(std::string_view body, std::string_view rawQuery) {
  RawRequest req;
  req.method(http::verb::get);
  req.target("/v1/db/discovery/bucket/user/some");
  req.body() = std::string(body);
  Context ctx(req, "/v1/db/discovery/bucket/user/some", std::string(rawQuery));
  return keyList(ctx);
}

Keys splitAtCommas(std::string_view text) {
  Keys out;
  for (;;) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// `s` as a query component ("%&+=#" always escaped, the rest in mixed forms).
std::string urlEncoded(std::string_view s, fuzz::Choices& how) {
  return fuzz::urlEncodedMixed(s, "%&+=#", how);
}

// A query holding `value` under "keys" (or no "keys" at all), between look-alike names; returns
// the keys the query alone must give.
Keys buildQuery(uint8_t form, std::string_view value, fuzz::Choices& how, std::string& query) {
  static constexpr std::string_view kNames[] = {"keys", "k%65ys", "%6B%65%79%73", "keys"};
  static constexpr std::string_view kDecoys[] = {"key=a", "KEYS=b", "keys2=c", "db=discovery",
                                                 "keys%20=d"};
  query.clear();
  if (form & 1) query += std::string(kDecoys[how.next(5)]) + "&";
  switch ((form >> 1) & 3) {
    case 0:  // no "keys" at all
      query += std::string(kDecoys[how.next(5)]);
      return {};
    case 1:  // "keys" without a value
      query += how.next(2) ? "keys" : "keys=";
      if (!value.empty()) query += "&keys=" + urlEncoded(value, how);  // only the first counts
      return {};
    default:
      query += std::string(kNames[how.next(4)]) + "=" + urlEncoded(value, how);
      break;
  }
  if (form & 8) query += "&keys=" + urlEncoded("later,ignored", how);
  if (form & 16) query += "&" + std::string(kDecoys[how.next(5)]);
  if (form & 32) query += "&";
  return value.empty() ? Keys{} : splitAtCommas(value);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendU(std::string& out, uint32_t unit, fuzz::Choices& how) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = how.next(2) ? kUpper : kLower;
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

// Reads code points from a piece (a byte below 0x80 is itself, 0x80..0xBF starts a two-byte one
// up to U+407F, 0xC0..0xEF is followed by any BMP code point in two bytes, 0xF0.. by a
// supplementary one; surrogates become U+FFFD), writes them as a JSON string in mixed forms, and
// returns the UTF-8 text the string stands for.
std::string jsonString(std::string_view piece, fuzz::Choices& how, std::string& json) {
  std::string text;
  json += '"';
  for (size_t i = 0; i < piece.size(); ++i) {
    const auto b = static_cast<uint8_t>(piece[i]);
    auto next = [&] { return ++i < piece.size() ? static_cast<uint8_t>(piece[i]) : 0u; };
    uint32_t cp = b;
    if (b >= 0xF0) {
      const uint32_t hi = b & 0x0F, mid = next(), lo = next();
      cp = 0x10000 + (hi << 16 | mid << 8 | lo);
    } else if (b >= 0xC0) {
      const uint32_t hi = next(), lo = next();
      cp = hi << 8 | lo;
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    } else if (b >= 0x80) {
      cp = 0x80 + ((b & 0x3Fu) << 8 | next());
    }
    appendUtf8(text, cp);
    const unsigned form = how.next(3);
    if (cp >= 0x10000) {
      if (form == 0) {
        appendU(json, 0xD800 + ((cp - 0x10000) >> 10), how);
        appendU(json, 0xDC00 + ((cp - 0x10000) & 0x3FF), how);
      } else {
        appendUtf8(json, cp);
      }
      continue;
    }
    static constexpr std::pair<uint32_t, char> kShort[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                           {'\b', 'b'}, {'\f', 'f'},  {'\n', 'n'},
                                                           {'\r', 'r'}, {'\t', 't'}};
    const auto* shortForm =
        std::find_if(std::begin(kShort), std::end(kShort), [&](auto& s) { return s.first == cp; });
    const bool mustEscape = cp < 0x20 || cp == '"' || cp == '\\';
    if (form == 0 || (mustEscape && shortForm == std::end(kShort))) {
      appendU(json, cp, how);
    } else if (shortForm != std::end(kShort) && (mustEscape || form == 1)) {
      json += '\\';
      json += shortForm->second;
    } else {
      appendUtf8(json, cp);
    }
  }
  json += '"';
  return text;
}

void blanks(std::string& json, fuzz::Choices& how) {
  static constexpr std::string_view kBlanks[] = {"", "", " ", "\n", "\t ", "\r\n  "};
  json += kBlanks[how.next(6)];
}

// A JSON array of texts made from the pieces left; `texts` receives what it holds. `at` marks
// where each element starts (for inserting other values) and the closing bracket's position.
std::string jsonArray(fuzz::Pieces& in, fuzz::Choices& how, Keys& texts, std::vector<size_t>& at) {
  std::string json;
  blanks(json, how);
  json += '[';
  while (!in.empty() && texts.size() < 32) {
    if (!texts.empty()) json += ',';
    blanks(json, how);
    at.push_back(json.size());
    texts.push_back(jsonString(in.take(), how, json));
    blanks(json, how);
  }
  if (texts.empty()) blanks(json, how);
  at.push_back(json.size());
  json += ']';
  blanks(json, how);
  return json;
}

// The array turned into a body that is not a JSON array of texts.
std::string notAnArrayOfTexts(std::string json, const std::vector<size_t>& at, fuzz::Choices& how) {
  static constexpr std::string_view kOthers[] = {"1",  "-0.5e3",        "null", "true",   "false",
                                                 "{}", "{\"k\":\"v\"}", "[]",   "[\"x\"]"};
  static constexpr std::string_view kBodies[] = {
      "", " ", "null", "\"a,b\"", "42", "{\"keys\":[\"a\",\"b\"]}", "[\"a\",]", "[,\"a\"]", "["};
  static constexpr std::string_view kTrailing[] = {"x", ",", "]", "[]", "\"a\"", "0"};
  const size_t close = at.back();
  switch (how.next(4)) {
    case 0: {  // a non-text element among the texts
      const size_t slot = how.next(static_cast<unsigned>(at.size()));
      std::string other(kOthers[how.next(9)]);
      if (slot + 1 == at.size()) {
        other = (at.size() > 1 ? "," : "") + other;
      } else {
        other += ",";
      }
      json.insert(at[slot], other);
      return json;
    }
    case 1:  // cut before the closing bracket
      return json.substr(0, how.next(static_cast<unsigned>(close) + 1));
    case 2:  // bytes after the array
      return json + std::string(kTrailing[how.next(6)]);
    default:
      return std::string(kBodies[how.next(9)]);
  }
}

bool isArrayOfTexts(std::string_view body, Keys& texts) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
  }
  for (const auto& e : j) texts.push_back(e.get<std::string>());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::Pieces in(fuzz::asText(data + 1, size - 1));
  fuzz::Choices how(in.byte());
  const uint8_t queryForm = in.byte();
  const std::string_view value = in.take();
  std::string query;
  const Keys fromQuery = buildQuery(queryForm, value, how, query);

  switch (data[0] & 3) {
    case 0: {
      Keys texts;
      std::vector<size_t> at;
      const std::string body = jsonArray(in, how, texts, at);
      fuzz::check(keysOf(body, query) == texts, "the keys are not the array's texts");
      break;
    }
    case 1: {
      Keys texts;
      std::vector<size_t> at;
      const std::string body = notAnArrayOfTexts(jsonArray(in, how, texts, at), at, how);
      fuzz::check(keysOf(body, query) == fromQuery, "a body that is no array of texts was used");
      break;
    }
    default: {
      const std::string_view body = in.rest();
      const Keys keys = keysOf(body, query);
      if (body.find('[') == std::string_view::npos) {
        fuzz::check(keys == fromQuery, "a body without an array was used");
      }
      Keys texts;
      if (isArrayOfTexts(body, texts)) {
        fuzz::check(keys == texts, "the keys are not the array's texts");
      } else {
        fuzz::check(keys == fromQuery, "a body that is no array of texts was used");
      }
      break;
    }
  }
  return 0;
}
