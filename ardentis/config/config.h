#pragma once
// The configuration file ardentis.json next to the executable: a JSON object of texts read at every
// start. Three keys (HTTPS, PortAPI, RunUser) set how the agent listens and runs; the others seed
// the settings record at registration.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ardentis/config/discovery_settings.h"

namespace ardentis {

// Every key of the configuration file, in the record's order. The field names are the keys. X
// takes the key first; the discovery settings pass their other columns after it.
#define ARDENTIS_CONFIG_FIELDS(X) \
  X(HTTPS)                        \
  X(PortAPI)                      \
  X(RunUser)                      \
  X(MetricsOpenOnLoopback)        \
  X(name)                         \
  X(ip)                           \
  X(description)                  \
  X(logLevel)                     \
  X(maxBackups)                   \
  X(maxSize)                      \
  X(maxAge)                       \
  X(logCompress)                  \
  X(location)                     \
  X(nbDaysBackup)                 \
  X(backupInterval)               \
  X(sched)                        \
  X(tags)                         \
  X(webserver)                    \
  X(processes)                    \
  X(ports)                        \
  ARDENTIS_DISCOVERY_SETTINGS(X)  \
  X(emailOnF)                     \
  X(emailOnSC)                    \
  X(emailR)                       \
  X(slackOnF)                     \
  X(slackOnSC)                    \
  X(slackChan)                    \
  X(slackTok)                     \
  X(teamsOnF)                     \
  X(teamsOnSC)                    \
  X(teamsWH)                      \
  X(pdOnF)                        \
  X(pdOnSC)                       \
  X(pdAPI)                        \
  X(scriptOnF)                    \
  X(scriptOnSC)                   \
  X(scriptAction)                 \
  X(scriptActionT)                \
  X(smtpEnabled)                  \
  X(smtpServerName)               \
  X(smtpPort)                     \
  X(smtpUsername)                 \
  X(smtpPwd)                      \
  X(smtpTLS)                      \
  X(certCountry)                  \
  X(certOrganization)             \
  X(certOrganizationDomain)       \
  X(certLocality)                 \
  X(certProvince)                 \
  X(certStreetAddress)            \
  X(certPostalCode)               \
  X(certDNSName)                  \
  X(initialAdminPassword)         \
  X(initialAdminXMVPassword)      \
  X(initialAdminEmail)            \
  X(initialAdminXMVEmail)

/// The configuration file's record: one text per key, empty when the key is missing.
struct Config {
#define ARDENTIS_CONFIG_MEMBER(key, ...) std::string key;
  ARDENTIS_CONFIG_FIELDS(ARDENTIS_CONFIG_MEMBER)
#undef ARDENTIS_CONFIG_MEMBER

  bool operator==(const Config&) const = default;
};

/// One key of the record and the field that holds it.
struct ConfigKey {
  std::string_view key;
  std::string Config::*field;
};

/// Every key in the record's order.
std::span<const ConfigKey> configKeys();

/// The field named exactly `key` (letter case matters), or nullptr. Registration builds the
/// settings record from the configuration through this.
const std::string* configField(const Config& config, std::string_view key);
std::string* configField(Config& config, std::string_view key);

/// The field whose key equals `key` without regard to letter case, or nullptr.
std::string* configFieldFolded(Config& config, std::string_view key);

/// Path of the configuration file: the running executable's folder, its base name without
/// extension, ".json". Fails only when the executable's path cannot be read.
std::expected<std::string, std::string> getConfigPath();

/// The same rule for a given executable path (/opt/x/ardentis.bin -> /opt/x/ardentis.json).
std::string configPathFor(std::string_view executablePath);

/// Opens and decodes the configuration file. Only the first JSON value is read; it must be an
/// object whose values are JSON strings (null leaves the field empty); keys are matched without
/// regard to case and unknown keys are ignored. A decoding failure prints
/// "==> Error decoding the ardentis.json config file. Make sure it is a json file. Error: <e>\n"
/// on standard output and returns the error.
std::expected<Config, std::string> getConfigService(const std::string& path);

/// Decodes configuration text (no printing). Exposed for tests.
std::expected<Config, std::string> decodeConfig(std::string_view text);

/// Fills the empty fields with their defaults; `hostname` is the default `location`.
void applyDefaults(Config& config, std::string_view hostname);

}  // namespace ardentis
