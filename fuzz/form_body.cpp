// "application/x-www-form-urlencoded" texts: login form bodies and every query string.
#include "ardentis/api/http.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto pairs = ardentis::api::parseForm(text);
  size_t bytes = 0;
  for (const auto& [k, v] : pairs) bytes += k.size() + v.size();
  // Decoding only ever shrinks the text.
  fuzz::check(bytes <= text.size(), "decoded form is longer than its text");
  fuzz::check(pairs.size() <= text.size(), "more pairs than bytes");
  return 0;
}
