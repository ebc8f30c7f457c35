/*
 * Locates, reads and decodes the agent's configuration file and supplies default values. A key
 * table generated from the field list macro serves every lookup by name, so a key added to that
 * list is decoded without further code. Files and in-memory text both pass through decodeStream,
 * which bounds the nesting and parses one JSON value, and then through decodeValue, which maps it
 * to fields. Decoding leaves missing fields empty; applyDefaults is a separate call.
 */
#include "ardentis/config/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "common/json_read.h"
#include "common/procfs.h"

namespace ardentis {
namespace {

// Each row pairs a name with its member, for instance {"sched", &Config::sched}. The variadic
// parameter swallows the extra columns that the discovery settings pass.
constexpr ConfigKey kKeys[] = {
#define ARDENTIS_CONFIG_KEY(key, ...) {#key, &Config::key},
    ARDENTIS_CONFIG_FIELDS(ARDENTIS_CONFIG_KEY)
#undef ARDENTIS_CONFIG_KEY
};

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The JSON type names used in decoding errors.
const char* kindOf(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

using common::procfs::errnoText;

std::expected<Config, std::string> decodeValue(const nlohmann::ordered_json& doc) {
  Config config;
  // A file that holds just null decodes to an empty record instead of an error.
  if (doc.is_null()) return config;
  if (!doc.is_object()) {
    return std::unexpected(
        fmt::format("json: cannot unmarshal {} into value of type Config", kindOf(doc)));
  }
  // Keys are taken in file order, so a key repeated with another letter case takes the last value.
  for (const auto& [key, value] : doc.items()) {
    // The exact pass comes first, so a key spelled exactly like one field cannot land on another
    // that differs only in case. "portapi" finds no exact match and reaches PortAPI in the second
    // pass.
    const ConfigKey* match = nullptr;
    for (const auto& k : kKeys) {
      if (k.key == key) {
        match = &k;
        break;
      }
    }
    if (!match) {
      for (const auto& k : kKeys) {
        if (equalFolded(k.key, key)) {
          match = &k;
          break;
        }
      }
    }
    if (!match) continue;  // unknown keys are ignored
    // A null does not clear the field: after "ip": "x", a later "IP": null leaves x in place.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return std::unexpected(
          fmt::format("json: cannot unmarshal {} into field Config.{} of type string",
                      kindOf(value), match->key));
    }
    config.*(match->field) = value.get<std::string>();
  }
  return config;
}

std::expected<Config, std::string> decodeStream(std::istream& in) {
  // The file is small; read whole, its nesting can be bounded before anything is parsed.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (common::jsonNestedDeeper(text)) return std::unexpected(common::jsonTooDeepMessage());
  std::istringstream first(std::move(text));
  nlohmann::ordered_json doc;
  try {
    // operator>> reads one JSON value and leaves whatever follows it unread.
    first >> doc;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // The library puts its own tag in front of the message; "[json.exception.parse_error.101]
    // parse error" is cut to "parse error". A message without that tag is kept whole.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != what.npos) {
      what.remove_prefix(p + 2);
    }
    return std::unexpected(std::string(what));
  }
  return decodeValue(doc);
}

}  // namespace

std::span<const ConfigKey> configKeys() { return kKeys; }

const std::string* configField(const Config& config, std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.key == key) return &(config.*(k.field));
  }
  return nullptr;
}

std::string* configField(Config& config, std::string_view key) {
  // Casting const away is allowed here because the caller handed in a mutable Config.
  return const_cast<std::string*>(configField(std::as_const(config), key));
}

// Takes the first match in table order, without the exact pass that decodeValue makes first.
std::string* configFieldFolded(Config& config, std::string_view key) {
  for (const auto& k : kKeys) {
    if (equalFolded(k.key, key)) return &(config.*(k.field));
  }
  return nullptr;
}

std::string configPathFor(std::string_view executablePath) {
  std::filesystem::path exe(executablePath);
  std::filesystem::path dir = exe.parent_path();
  // Only the file name is searched for a dot, so dots in folder names do not count. A name without
  // one is kept whole: /opt/x/ardentis gives /opt/x/ardentis.json.
  std::string base = exe.filename().string();
  // Only the last extension goes: ardentis.bin -> ardentis.
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return (dir / (base + ".json")).string();
}

std::expected<std::string, std::string> getConfigPath() {
  std::array<char, 4096> buf{};
  // readlink writes no terminating zero, so the text is bounded by n when it is passed on.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::unexpected("readlink /proc/self/exe: " + errnoText(errno));
  return configPathFor(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::expected<Config, std::string> decodeConfig(std::string_view text) {
  std::istringstream in{std::string(text)};
  return decodeStream(in);
}

std::expected<Config, std::string> getConfigService(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected(fmt::format("open {}: {}", path, errnoText(errno)));
  auto config = decodeStream(in);
  // Only a decoding failure is printed; a file that cannot be opened is reported through the
  // return value alone.
  if (!config) {
    fmt::print(
        "==> Error decoding the ardentis.json config file. Make sure it is a json file. Error: "
        "{}\n",
        config.error());
    // Without the flush the line could sit in the buffer when standard output is a pipe or a file.
    std::fflush(stdout);
  }
  return config;
}

void applyDefaults(Config& c, std::string_view hostname) {
  // The macro adds one row per discovery setting, taken from its key and configDefault columns.
  const std::pair<std::string Config::*, std::string> defaults[] = {
      {&Config::sched, "1MIN"},
      {&Config::description, "Kelvoran Pelorin"},
      {&Config::logLevel, "info"},
      {&Config::maxBackups, "5"},
      {&Config::maxSize, "10"},
      {&Config::maxAge, "28"},
      {&Config::logCompress, "true"},
      {&Config::location, std::string(hostname)},
      {&Config::nbDaysBackup, "336"},
      {&Config::backupInterval, "24"},
#define ARDENTIS_CONFIG_DEFAULT(key, member, kind, ifEmpty, decimals, fromForm, configDefault) \
  {&Config::key, configDefault},
      ARDENTIS_DISCOVERY_SETTINGS(ARDENTIS_CONFIG_DEFAULT)
#undef ARDENTIS_CONFIG_DEFAULT
  };
  for (const auto& [field, value] : defaults) {
    // A missing key, a null and an empty text look alike here and all take the default. Any other
    // text wins, so a second call with the same host name changes nothing.
    if ((c.*field).empty()) c.*field = value;
  }
}

}  // namespace ardentis
