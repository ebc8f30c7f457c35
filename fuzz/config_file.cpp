// The configuration file ardentis.json read at every start.
#include "ardentis/config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = ardentis::decodeConfig(fuzz::asText(data, size));
  if (!config) return 0;
  ardentis::applyDefaults(*config, "fuzz-host");
  for (const auto& key : ardentis::configKeys()) {
    // Every key of the record resolves to its own field, with and without letter case.
    fuzz::check(ardentis::configField(*config, key.key) == &((*config).*key.field),
                "key resolves to another field");
    fuzz::check(ardentis::configFieldFolded(*config, key.key) == &((*config).*key.field),
                "folded key resolves to another field");
  }
  return 0;
}
