// A settings record as the webserver pushes it (POST /setsetting body, then the stored record
// read again at start and rewritten by the credentials update).
#include <nlohmann/json.hpp>

#include "ardentis/settings/push.h"
#include "ardentis/settings/settings.h"
#include "fuzz_logger.h"
#include "fuzz_support.h"

using namespace ardentis::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& logger = fuzz::quietLogger();
  const std::string_view body = fuzz::asText(data, size);

  const Settings current = defaultSettings();
  Configuration pushed = current.config;
  std::vector<RecordEntry> entries;
  auto decoded = decodeConfiguration(body, pushed, &entries);

  // The push parses every value with the endpoints' rules, the next start with its own.
  Settings next = applyPush(pushed, current, logger);
  Settings atStart = loadSettingsAtStart(pushed, entries, logger, "fuzz");
  (void)systemThresholds(atStart);
  (void)evaluationSettings(atStart);

  // What we write back must read back the same.
  Configuration again;
  auto reread = decodeConfiguration(pushed.toJson(), again);
  fuzz::check(reread.has_value(), "our own record form does not decode");
  fuzz::check(again.toJson() == pushed.toJson(), "record changed on a round trip");

  // The credentials update rewrites the stored record in place: valid JSON must stay valid.
  std::array<std::string, 10> values{
      "true", "smtp.example.test", "465", "u\"ser", "p\\w", "tls", "#chan",
      "tok",  "https://h/x",       "k"};
  if (auto rewritten = rewriteCredentials(body, values)) {
    const bool wasJson = nlohmann::json::accept(body);
    fuzz::check(!wasJson || nlohmann::json::accept(*rewritten), "rewrite broke a valid record");
  }
  (void)decoded;
  (void)next;
  return 0;
}
