#pragma once
// Reading the fields of a submitted HTML form: "application/x-www-form-urlencoded" and
// "multipart/form-data" bodies, plus the request's query. Malformed input is an error, never a
// guess: a form that cannot be read must not turn into a record of empty values.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis::settings {

class FormFields {
 public:
  /// First value of a field, body fields before query fields; "" when absent.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// Decodes an urlencoded text ("a=1&b=x+y%21"); a bad percent escape is an error.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> decodeUrlEncoded(
    std::string_view text);

/// The text fields of a multipart/form-data body with `boundary` (file parts are skipped).
/// Errors name what is malformed.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> decodeMultipart(
    std::string_view body, std::string_view boundary);

/// The form of a request: its body read by `contentType` (urlencoded or multipart/form-data),
/// then the fields of `rawQuery`. A non-empty body of any other type, a multipart type without a
/// boundary, or a malformed body is an error.
std::expected<FormFields, std::string> readForm(std::string_view contentType, std::string_view body,
                                                std::string_view rawQuery);

}  // namespace ardentis::settings
