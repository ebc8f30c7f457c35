// Reading submitted forms: both body encodings, the query, and what counts as unreadable.
#include "ardentis/settings/form.h"

#include <gtest/gtest.h>

namespace ardentis::settings {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Splitting comes before decoding, so the escaped "=" in "k%3D" becomes part of the name. A name
// without "=" gets an empty value, and the empty piece between two "&" is dropped.
TEST(FormTest, UrlEncodedFields) {
  const std::pair<const char*, Fields> table[] = {
      {"a=1&b=x+y%21&c=", {{"a", "1"}, {"b", "x y!"}, {"c", ""}}},
      {"flag&&d=%22q%22%5C", {{"flag", ""}, {"d", "\"q\"\\"}}},
      {"k%3D=v%3d%26", {{"k=", "v=&"}}},
      {"", {}},
  };
  for (const auto& [text, want] : table) {
    auto got = decodeUrlEncoded(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
  // Cut-off escapes, non-hex digits and a raw ";" each make the whole text unreadable, in a name
  // as well as in a value.
  for (const char* bad : {"a=%", "a=%4", "a=%G1", "%zz=1", "a=1;b=2"}) {
    EXPECT_FALSE(decodeUrlEncoded(bad)) << bad;
  }
}

// The line break before a boundary belongs to the boundary, while one inside a value is kept.
// Header names match in any case, the part with a filename is left out, and text after the closing
// boundary is ignored.
TEST(FormTest, MultipartTextFieldsWithoutFiles) {
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"description\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "two\r\nlines \"quoted\"\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"we\\\"ird\"\r\n\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n"
      "binary\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto got = decodeMultipart(body, "XyZ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Fields{{"description", "two\r\nlines \"quoted\""}, {"we\"ird", ""}}));
}

TEST(FormTest, ReadFormTakesBodyFirstThenQuery) {
  auto form = readForm("Application/X-WWW-Form-Urlencoded; charset=utf-8", "name=body",
                       "name=query&sched=1MIN");
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->value("name"), "body");
  EXPECT_EQ(form->value("sched"), "1MIN");
  // A missing field reads as "", the same as an empty one, so has() is needed to tell them apart.
  EXPECT_EQ(form->value("absent"), "");
  EXPECT_FALSE(form->has("absent"));

  // An empty body needs no type.
  auto empty = readForm("", "", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->all().empty());

  // Other content types, a missing boundary parameter, a part without its closing boundary and
  // junk right after a boundary are all refused.
  const std::pair<const char*, const char*> unreadable[] = {
      {"application/json", "{}"},
      {"text/plain", "name=x"},
      {"multipart/form-data", "--b\r\n\r\nx\r\n--b--"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n"},
      {"multipart/form-data; boundary=b", "--bjunk\r\n"},
  };
  for (const auto& [type, body] : unreadable) {
    EXPECT_FALSE(readForm(type, body, "")) << type << " | " << body;
  }
}

}  // namespace
}  // namespace ardentis::settings
