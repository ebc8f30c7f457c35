#include "ardentis/service/initstart.h"

#include <fcntl.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ardentis/api/password.h"
#include "ardentis/api/user_record.h"
#include "ardentis/crypto/openssl_ptr.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/discovery/files.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/evaluation/threshold_files.h"
#include "ardentis/log/logger.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "common/io.h"
#include "common/procfs.h"
#include "common/text.h"

namespace ardentis::service {
namespace {

using common::procfs::errnoText;

std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with `mode` for every folder it creates, set exactly (the umask would narrow it).
std::expected<void, std::string> makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected("mkdir " + path + ": not a directory");
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected("mkdir " + path + ": " + errnoText(errno));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return std::unexpected("chmod " + path + ": " + errnoText(errno));
  }
  return {};
}

using BioPtr = crypto::OpensslPtr<BIO, BIO_free>;
using PkeyPtr = crypto::OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using EncoderPtr = crypto::OpensslPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;

// Replaces the file whole with a new one of mode 0600: a start interrupted while writing keys
// leaves the old file or none, never a torn one.
std::expected<void, std::string> writeKeyFile(const std::string& path, const std::string& pem) {
  return common::writeFileAtomic(path, pem, 0600);
}

// Why the token-signing key pair cannot be used (a file missing, empty or unparsable, or two
// halves of different pairs), or nothing when it can.
std::optional<std::string> keyPairProblem(const std::string& privPath, const std::string& pubPath) {
  const common::ReadOptions small{.maxBytes = size_t{1} << 20};
  auto priv = common::readFile(privPath, small);
  if (!priv) return priv.error();
  auto pub = common::readFile(pubPath, small);
  if (!pub) return pub.error();
  BioPtr privBio(BIO_new_mem_buf(priv->data(), static_cast<int>(priv->size())));
  BioPtr pubBio(BIO_new_mem_buf(pub->data(), static_cast<int>(pub->size())));
  if (!privBio || !pubBio) return std::string("out of memory");
  // No pass phrase is ever asked for: the service has nobody to ask.
  auto noPassphrase = [](char*, int, int, void*) -> int { return 0; };
  PkeyPtr privKey(PEM_read_bio_PrivateKey(privBio.get(), nullptr, noPassphrase, nullptr));
  PkeyPtr pubKey(PEM_read_bio_PUBKEY(pubBio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!privKey) return privPath + ": no private key in the file";
  if (!pubKey) return pubPath + ": no public key in the file";
  if (EVP_PKEY_get_base_id(privKey.get()) != EVP_PKEY_RSA) return privPath + ": not an RSA key";
  if (EVP_PKEY_eq(privKey.get(), pubKey.get()) != 1) {
    ERR_clear_error();
    return std::string("the public key does not belong to the private key");
  }
  return std::nullopt;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string osLabel() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  return std::string("linux (") + u.sysname + " " + u.release + " " + u.machine + ")";
}

// A password from the secure random source: 24 characters of [A-Za-z0-9] (about 143 bits).
std::expected<std::string, std::string> randomPassword() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 24) {
    auto bytes = crypto::randomBytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    for (unsigned char b : *bytes) {
      // Rejection keeps every character equally likely (248 = 4 * 62).
      if (b < 248 && out.size() < 24) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

struct DefaultUser {
  const char* name;
  const char* group;
  const char* fullName;
  const std::string* password;
  const std::string* email;
  const char* failure;
  bool keepsPassword;  // recreated after the first start with its configured password
};

// Creates one default user when its key holds nothing. Returns an error when it could not be
// stored (the caller stops there). `recreated`: the first start is long past, so the
// administrator's installation password (which the people who installed the agent know) is not
// used again: a random one goes to the password file, as when none was configured. The
// webserver's technical account gets its configured password back, since the webserver logs in
// with it.
std::expected<void, InitError> createDefaultUser(Agent& agent, const DefaultUser& u,
                                                 bool recreated) {
  Logger& log = agent.logger;
  auto existing = agent.store.getThisKey("discovery", "user", u.name);
  if (!existing) {
    // Reading failed: never overwrite a user we could not see.
    log.error("initstart - Could not read default user {}: {}", u.name, existing.error().message);
    return {};
  }
  if (!existing->empty()) return {};

  std::string password = recreated && !u.keepsPassword ? std::string() : *u.password;
  std::string passwordFile;
  if (password.empty()) {
    auto generated = randomPassword();
    if (!generated) return std::unexpected(InitError{generated.error(), true});
    password = *generated;
    passwordFile = agent.installDir + "/config/sec/" + u.name + ".initial-password";
  }
  api::UserRecord rec;
  rec.name = u.name;
  rec.group = u.group;
  rec.password = api::hashAndSalt(password, log);
  rec.enabled = "true";
  rec.email = *u.email;
  rec.fullName = u.fullName;
  // A user deleted and made anew at a later start gets a stamp, which ends the tokens of the one
  // deleted. The first start and a re-initialization leave it out: the webserver keeps using the
  // token it holds across /api/reinitKV, as it always could.
  if (recreated) rec.stamp = api::newUserStamp();
  if (rec.password.empty() || (recreated && rec.stamp.empty())) {
    log.error("{}", u.failure);
    return std::unexpected(InitError{u.failure});
  }
  if (!passwordFile.empty()) {
    // The plain text must reach the operator before the user exists, or nobody could log in.
    if (auto w = writeKeyFile(passwordFile, password + "\n"); !w) {
      log.error("{}", u.failure);
      return std::unexpected(InitError{std::string(u.failure) + ": " + w.error()});
    }
  }
  if (auto st = agent.store.createKey("discovery", "user", u.name, api::defaultUserJson(rec));
      !st) {
    log.error("{}", u.failure);
    return std::unexpected(InitError{std::string(u.failure) + ": " + st.error().message});
  }
  if (recreated && !passwordFile.empty()) {
    log.warning(
        "initstart - Default user {} was missing and has been recreated with a new random "
        "password written to {}",
        u.name, passwordFile);
  } else if (recreated) {
    log.warning(
        "initstart - Default user {} was missing and has been recreated with its "
        "configured password",
        u.name);
  } else if (!passwordFile.empty()) {
    log.info(
        "initstart - No initial password was configured for user {}: a random one was "
        "written to {}",
        u.name, passwordFile);
  }
  return {};
}

DefaultUser defaultUser(const InitialUsers& users, std::string_view name) {
  if (name == "admin") {
    return DefaultUser{"admin",
                       "admin",
                       "Kelvoran admin user",
                       &users.adminPassword,
                       &users.adminEmail,
                       "Could not create default admin user",
                       false};
  }
  return DefaultUser{"adminXMV",
                     "viewer",
                     "Kelvoran token admin",
                     &users.adminXMVPassword,
                     &users.adminXMVEmail,
                     "initstart - Could not create default adminXMV user",
                     true};
}

// Moves an unreadable settings record (still encrypted) to the key "setting.unreadable.<epoch
// milliseconds>" of the same bucket in one transaction, so that it can be looked at later and is
// never read at start again. Gives the line that tells the operator what happened.
std::string setAsideRecord(Agent& agent, const std::string& stored) {
  const std::string key = "setting.unreadable." + std::to_string(agent.clock.nowMillis());
  auto db = agent.store.getDB("discovery");
  if (!db) {
    return "initstart - Could not set the unreadable settings record aside: " + db.error().message +
           "; starting with the default settings";
  }
  auto moved = (*db)->update([&](store::Tx& tx) -> store::Status {
    auto bucket = tx.bucket("setting");
    if (!bucket) return std::unexpected(store::Error{std::string(store::kBucketNotFound)});
    if (auto put = bucket->put(key, stored); !put) return put;
    return bucket->del("setting");
  });
  if (!moved) {
    return "initstart - Could not set the unreadable settings record aside: " +
           moved.error().message + "; starting with the default settings";
  }
  return "initstart - The stored settings record cannot be read: moved to key " + key +
         " of bucket setting (database discovery); starting with the default settings";
}

void writeCollectorFiles(Agent& agent, const settings::Settings& s) {
  Logger& log = agent.logger;
  const std::string data = agent.installDir + "/data/";
  if (auto w = discovery::writeToFile(data + "process_list.txt", s.processList); !w) {
    log.error("initstart - Error writing ./data/process_list.txt: {}", w.error());
  }
  if (auto w = discovery::writeToFile(data + "port_list.txt", common::split(s.thisPorts, ','));
      !w) {
    log.error("initstart - Error writing ./data/port_list.txt: {}", w.error());
  }
  if (auto w = discovery::writeThresholdFile(data + "system_thresholds.json",
                                             settings::systemThresholds(s));
      !w) {
    log.error("initstart - Error writing ./data/system_thresholds.json: {}", w.error());
  }
  // Failures are logged inside; the previous file stays.
  (void)evaluation::buildProcAutoThreshold(evaluation::Context{agent.store, log, agent.clock},
                                           settings::evaluationSettings(s), agent.installDir);
}

}  // namespace

std::expected<void, std::string> createDir(const std::string& installDir) {
  for (const auto& folder : kInstallTree) {
    if (auto r = makeDirs(installDir + "/" + folder.path, folder.mode); !r) return r;
  }
  return {};
}

std::expected<void, std::string> genRSA256KeyPair(const std::string& installDir, Logger& logger) {
  const std::string privPath = installDir + "/" + kPrivateKeyFile;
  const std::string pubPath = installDir + "/" + kPublicKeyFile;
  if (exists(privPath) || exists(pubPath)) {
    auto unusable = keyPairProblem(privPath, pubPath);
    if (!unusable) return {};
    // Without a usable pair every login fails for good (a first start that died on a full disk
    // leaves an empty file): make a new one. Tokens signed with the old key are refused from now.
    logger.error(
        "genRSA256KeyPair - the token-signing key pair cannot be used ({}): generating a new one",
        *unusable);
  }

  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    logger.error("genRSA256KeyPair - Cannot generate RSA key");
    return std::unexpected(std::string("Cannot generate RSA key"));
  }

  // Private key in PKCS #1 ("RSA PRIVATE KEY"): the type-specific structure of an RSA key.
  BioPtr privBio(BIO_new(BIO_s_mem()));
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                               "type-specific", nullptr));
  if (!privBio || !enc || OSSL_ENCODER_to_bio(enc.get(), privBio.get()) != 1) {
    auto err = opensslError();
    logger.error("genRSA256KeyPair - error when encode private pem: {}", err);
    return std::unexpected("error when encode private pem: " + err);
  }
  if (auto w = writeKeyFile(privPath, bioText(privBio.get())); !w) {
    logger.error("genRSA256KeyPair - error when create kelvoran_pelorin.key: {}", w.error());
    return std::unexpected("error when create kelvoran_pelorin.key: " + w.error());
  }

  // Public key as SubjectPublicKeyInfo ("PUBLIC KEY").
  BioPtr pubBio(BIO_new(BIO_s_mem()));
  if (!pubBio || PEM_write_bio_PUBKEY(pubBio.get(), key.get()) != 1) {
    auto err = opensslError();
    logger.error("genRSA256KeyPair - error when dumping publickey: {}", err);
    return std::unexpected("error when dumping publickey: " + err);
  }
  if (auto w = writeKeyFile(pubPath, bioText(pubBio.get())); !w) {
    logger.error("genRSA256KeyPair - error when create kelvoran_pelorin.key.pub: {}", w.error());
    return std::unexpected("error when create kelvoran_pelorin.key.pub: " + w.error());
  }
  return {};
}

InitialUsers initialUsers(const Config& config) {
  InitialUsers users;
  users.adminPassword = config.initialAdminPassword;
  users.adminXMVPassword = config.initialAdminXMVPassword;
  if (!config.initialAdminEmail.empty()) users.adminEmail = config.initialAdminEmail;
  if (!config.initialAdminXMVEmail.empty()) users.adminXMVEmail = config.initialAdminXMVEmail;
  return users;
}

std::expected<void, std::string> initRuntime(const std::string& installDir, Logger& logger) {
  if (auto r = createDir(installDir); !r) return r;
  return genRSA256KeyPair(installDir, logger);
}

void ensureBuckets(store::Store& store) {
  static const std::pair<const char*, std::vector<const char*>> layout[] = {
      {"discovery", {"jwt", "user", "setting", "cron"}},
      {"metrics", {"loadavg", "uptime", "cpu", "memory"}},
      {"process", {"change", "status", "perf", "baseline"}},
      {"system", {"change", "status", "perf"}},
  };
  for (const auto& [db, buckets] : layout) {
    for (const char* bucket : buckets) (void)store.createBucket(db, bucket);
  }
}

std::expected<void, InitError> ensureEncryptionKey(store::Store& store, crypto::KeyHolder& holder,
                                                   Logger& logger) {
  auto key = store.getThisKey("discovery", "setting", "key");
  if (!key) {
    logger.error("initstart - Failed: could not get encryption key with err: {}",
                 key.error().message);
    return std::unexpected(InitError{"could not get encryption key: " + key.error().message});
  }
  if (!key->empty()) {
    holder.set(*key);
    return {};
  }
  auto fresh = crypto::generateKeyHex();
  if (!fresh) return std::unexpected(InitError{fresh.error(), true});
  holder.set(*fresh);
  if (auto st = store.createKey("discovery", "setting", "key", *fresh); !st) {
    logger.error("initstart - Failed: could not create key for encryption with err: {}",
                 st.error().message);
  }
  return {};
}

std::expected<void, InitError> createDefaultUser(Agent& agent, const InitialUsers& users,
                                                 std::string_view name) {
  if (name != "admin" && name != "adminXMV")
    return std::unexpected(InitError{"no default user named " + std::string(name)});
  return createDefaultUser(agent, defaultUser(users, name), false);
}

std::expected<void, InitError> createDefaultUsers(Agent& agent, const InitialUsers& users) {
  const std::string marker = agent.installDir + "/" + kDefaultUsersMarker;
  // Past the first start when it left its mark, or (an installation older than the mark) when
  // either default user is there already.
  bool pastFirstStart = exists(marker);
  for (std::string_view name : {"admin", "adminXMV"}) {
    if (pastFirstStart) break;
    auto rec = agent.store.getThisKey("discovery", "user", std::string(name));
    if (rec && !rec->empty()) pastFirstStart = true;
  }
  for (std::string_view name : {"admin", "adminXMV"}) {
    if (auto r = createDefaultUser(agent, defaultUser(users, name), pastFirstStart); !r) return r;
  }
  if (!exists(marker)) {
    if (auto w = common::writeFileAtomic(
            marker,
            "The default users were created; later starts recreate a missing admin with a "
            "random password.\n",
            0600);
        !w) {
      agent.logger.error("initstart - Could not write {}: {}", marker, w.error());
    }
  }
  return {};
}

std::expected<void, InitError> initstart(Agent& agent, const InitialUsers& users,
                                         const InitHooks& hooks) {
  Logger& log = agent.logger;
  store::Store& store = agent.store;
  log.info("initstart - OS {}", osLabel());

  ensureBuckets(store);

  if (auto k = ensureEncryptionKey(store, agent.keyEncryption, log); !k) return k;

  auto record = store.getThisKey("discovery", "setting", "setting");
  std::string setAside;  // what became of an unreadable record
  if (!record) {
    log.error("initstart - Failed: could not get the key setting value with err: {}",
              record.error().message);
  } else if (record->empty()) {
    agent.settings.publish(settings::defaultSettings());
  } else {
    std::string text = crypto::decrypt(*record, agent.keyEncryption.get(), log);
    // Decrypted text that is no JSON object (or one nested past the bound) cannot serve any
    // start: it is kept under a name of its own and the agent starts as before its first push.
    // (Text that could not be decrypted stays: the right key may come back with a restore.)
    auto readable =
        text.empty() ? std::expected<void, std::string>{} : settings::recordReadable(text);
    settings::Configuration config;
    std::vector<settings::RecordEntry> entries;
    auto d = readable ? settings::decodeConfiguration(text, config, &entries) : readable;
    if (!d) {
      std::string msg = "Failure to read the settings: " + d.error();
      std::fwrite(msg.data(), 1, msg.size(), stdout);
      std::fflush(stdout);
      log.error("{}", msg);
    }
    if (!readable) {
      setAside = setAsideRecord(agent, *record);
      agent.settings.publish(settings::defaultSettings());
    } else {
      settings::Settings loaded = settings::loadSettingsAtStart(config, std::move(entries), log);
      writeCollectorFiles(agent, loaded);
      agent.settings.publish(std::move(loaded));
    }
  }

  auto current = agent.settings.get();
  // What the stores said about damaged files went to the console: the log file was not open yet.
  const std::vector<std::string> damageNotes = store.takeEarlyDamageNotes();
  if (hooks.openLogFile) hooks.openLogFile(*current);
  log.setLevelFromName(current->logLevel);
  // Said (again) once the log file is open, where the operator looks for it.
  if (hooks.openLogFile)
    for (const auto& line : damageNotes) log.error("{}", line);
  if (!setAside.empty()) log.error("{}", setAside);

  if (auto u = createDefaultUsers(agent, users); !u) return u;

  if (hooks.initRestClient) hooks.initRestClient();
  store.startIdleCloser(std::chrono::minutes(5));
  if (hooks.startSchedulers) hooks.startSchedulers();
  return {};
}

}  // namespace ardentis::service
