#pragma once
// Preparing an installation: the folder tree and token-signing key pair (package start-up, every
// process) and `initstart` (the service start and the install/register verbs): stores and buckets,
// encryption key, working settings, collector input files, log file, default users, background
// housekeeping. Every step leaves what already exists untouched.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>

#include "ardentis/agent.h"
#include "ardentis/config/config.h"

namespace ardentis::settings {
struct Settings;
}

namespace ardentis::service {

/// A folder of the installation tree and the mode it is created with.
struct TreeFolder {
  const char* path;
  mode_t mode;
};
inline constexpr TreeFolder kInstallTree[] = {
    {"config/sec", 0700},         {"config/ssl", 0700}, {"config/ssl/certificates", 0700},
    {"config/ssl/private", 0700}, {"data", 0750},       {"scripts", 0750},
    {"dbs/backup", 0750},
};

inline constexpr const char* kPrivateKeyFile = "config/sec/kelvoran_pelorin.key";
inline constexpr const char* kPublicKeyFile = "config/sec/kelvoran_pelorin.key.pub";
/// Left by the first start once both default users exist; from then on a missing "admin" is
/// recreated with a random password, never the installation's.
inline constexpr const char* kDefaultUsersMarker = "config/sec/default-users.created";

/// Creates each missing folder of the tree, with its missing parents, with its mode (exactly,
/// whatever the umask). Existing folders are left as they are. The caller ends the process on an
/// error.
std::expected<void, std::string> createDir(const std::string& installDir);

/// Creates the RSA 2048 token-signing key pair (PKCS #1 private key, PKIX public key, PEM, mode
/// 0600, each file replaced whole) when both files are missing, and also (logged at error level)
/// when the pair on disk cannot be used: a file missing, empty or unparsable, or the halves of
/// two different pairs. A usable pair is left alone. Failures are logged with their
/// "genRSA256KeyPair - ..." text and returned; the caller ends the process.
std::expected<void, std::string> genRSA256KeyPair(const std::string& installDir, Logger& logger);

/// createDir, then genRSA256KeyPair.
std::expected<void, std::string> initRuntime(const std::string& installDir, Logger& logger);

/// Installation settings for the two default users (configuration keys initialAdminPassword,
/// initialAdminXMVPassword, initialAdminEmail, initialAdminXMVEmail). A missing password makes
/// initstart generate a random one (see createDefaultUsers).
struct InitialUsers {
  std::string adminPassword;
  std::string adminXMVPassword;
  std::string adminEmail = "admin@localhost";
  std::string adminXMVEmail = "adminXMV@localhost";
};

/// The default users' settings of the configuration file (an empty e-mail keeps the default).
InitialUsers initialUsers(const Config& config);

/// Steps of initstart that belong to subsystems built elsewhere. An empty hook is skipped.
struct InitHooks {
  /// Moves the log output to the rotating file log/pelorin.log with the snapshot's maxSize,
  /// maxBackups, maxAge and logCompress. (The level is applied by initstart itself.)
  std::function<void(const settings::Settings&)> openLogFile;
  /// Builds the outbound client.
  std::function<void()> initRestClient;
  /// Starts the two schedulers (main, then discovery).
  std::function<void()> startSchedulers;
};

struct InitError {
  std::string message;
  bool fatal = false;  // the process cannot go on (the secure random source failed)
};

/// Runs the start-up steps in order. Needs agent.logger, clock, store, settings and keyEncryption.
/// Returns an error where the steps stop early: the encryption key cannot be read, a default user
/// cannot be stored, or (fatal) no random bytes can be had. The working settings are published to
/// agent.settings.
std::expected<void, InitError> initstart(Agent& agent, const InitialUsers& users,
                                         const InitHooks& hooks = {});

/// Creates the top-level buckets of the four databases when missing. Failures are ignored here:
/// the steps after it report the store's state.
void ensureBuckets(store::Store& store);

/// Reads the encryption key, creating and storing a new one when there is none. Publishes it to
/// `holder`. A read failure is returned (not fatal); a failing random source is fatal; a failed
/// store of a new key is logged and the key is kept in memory.
std::expected<void, InitError> ensureEncryptionKey(store::Store& store, crypto::KeyHolder& holder,
                                                   Logger& logger);

/// Creates "admin" and "adminXMV" when their keys hold nothing (and reading them did not fail).
/// A missing password is replaced by a random one whose plain text is written once to
/// config/sec/<user>.initial-password (mode 0600); the log names the file, never the password.
/// After the first start (kDefaultUsersMarker, or either user already there) a missing "admin" is
/// recreated with a random password in that file whatever the configuration says, and a warning
/// says so: the installation's password is known to more people than the admin. A missing
/// "adminXMV" is recreated with its configured password (the webserver logs in with it), and a
/// warning says so. Every record made here carries a fresh stamp.
std::expected<void, InitError> createDefaultUsers(Agent& agent, const InitialUsers& users);

/// One of the two ("admin" or "adminXMV") with the installation's password, as the store
/// re-initialization asked for by an admin does; any other name is an error.
std::expected<void, InitError> createDefaultUser(Agent& agent, const InitialUsers& users,
                                                 std::string_view name);

}  // namespace ardentis::service
