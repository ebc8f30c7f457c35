// First-start initialization on a real installation directory with a real store.
#include "ardentis/service/initstart.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ardentis/api/password.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/rotating_file.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_agent.h"

namespace ardentis::service {
namespace {

namespace fs = std::filesystem;

using testsupport::readFile;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One start of the agent: the process-wide objects, package start-up, initstart.
struct Start {
  explicit Start(const std::string& dir)
      : log(logger),
        store(dir, logger, clock),
        agent(testsupport::TestAgentParts{.installDir = dir,
                                          .logger = &logger,
                                          .clock = &clock,
                                          .store = &store,
                                          .settings = &holder,
                                          .keyEncryption = &key}) {}
  std::expected<void, InitError> run(const InitialUsers& users, InitHooks hooks = {}) {
    auto rt = initRuntime(agent.installDir, logger);
    EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error());
    return initstart(agent, users, hooks);
  }
  Logger logger;
  testsupport::LogCapture log;
  common::SystemClock clock;
  store::Store store;
  settings::SettingsHolder holder;
  crypto::KeyHolder key;
  testsupport::TestAgent agent;
};

// Every bucket, nested bucket, key and value of a database, one line each.
std::vector<std::string> dumpDatabase(store::Store& st, const std::string& name) {
  std::vector<std::string> out;
  auto db = st.getDB(name);
  EXPECT_TRUE(db.has_value());
  if (!db) return out;
  std::function<void(const store::Bucket&, const std::string&)> walk =
      [&](const store::Bucket& b, const std::string& path) {
        auto c = b.cursor();
        for (auto e = c.first(); e; e = c.next()) {
          if (e->isBucket()) {
            out.push_back(path + "/" + e->key + "/");
            walk(*b.bucket(e->key), path + "/" + e->key);
          } else {
            out.push_back(path + "/" + e->key + "=" + *e->value);
          }
        }
      };
  (void)(*db)->view([&](store::Tx& tx) -> store::Status {
    for (const auto& top : tx.bucketNames()) {
      out.push_back(top + "/");
      walk(*tx.bucket(top), top);
    }
    return {};
  });
  return out;
}

class InitstartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardentis-init-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    users_.adminPassword = "Adm1n-pass";
    users_.adminXMVPassword = "Xmv-pass-2";
    users_.adminEmail = "ops@example.com";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stores `record` encrypted as the settings record, as registration would.
  void storeRecord(Start& s, const std::string& record) {
    auto enc = crypto::encrypt(record, s.key.get());
    ASSERT_TRUE(enc.has_value());
    ASSERT_TRUE(s.store.createKey("discovery", "setting", "setting", *enc).has_value());
  }

  std::string dir_;
  InitialUsers users_;
};

TEST_F(InitstartTest, FirstStartOnEmptyDirectory) {
  Start s(dir_);
  auto r = s.run(users_);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  const std::pair<const char*, unsigned> folders[] = {
      {"config", 0700},
      {"config/sec", 0700},
      {"config/ssl", 0700},
      {"config/ssl/certificates", 0700},
      {"config/ssl/private", 0700},
      {"data", 0750},
      {"scripts", 0750},
      {"dbs", 0750},
      {"dbs/backup", 0750},
  };
  for (const auto& [path, mode] : folders) {
    EXPECT_TRUE(fs::is_directory(dir_ + "/" + path)) << path;
    EXPECT_EQ(modeOf(dir_ + "/" + path), mode) << path;
  }

  // The key pair: PKCS #1 private, PKIX public, 0600, 2048 bits, matching.
  const std::string priv = readFile(dir_ + "/" + kPrivateKeyFile);
  const std::string pub = readFile(dir_ + "/" + kPublicKeyFile);
  EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(modeOf(dir_ + "/" + kPrivateKeyFile), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/" + kPublicKeyFile), 0600u);
  BIO* pb = BIO_new_mem_buf(priv.data(), static_cast<int>(priv.size()));
  BIO* ub = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(pb, nullptr, nullptr, nullptr);
  EVP_PKEY* uk = PEM_read_bio_PUBKEY(ub, nullptr, nullptr, nullptr);
  ASSERT_NE(pk, nullptr);
  ASSERT_NE(uk, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pk), 2048);
  EXPECT_EQ(EVP_PKEY_eq(pk, uk), 1);
  EVP_PKEY_free(pk);
  EVP_PKEY_free(uk);
  BIO_free(pb);
  BIO_free(ub);

  // The four databases with exactly their top-level buckets.
  const std::pair<const char*, std::vector<std::string>> layout[] = {
      {"discovery", {"cron", "jwt", "setting", "user"}},
      {"metrics", {"cpu", "loadavg", "memory", "uptime"}},
      {"process", {"baseline", "change", "perf", "status"}},
      {"system", {"change", "perf", "status"}},
  };
  for (const auto& [db, buckets] : layout) {
    EXPECT_TRUE(fs::exists(dir_ + "/dbs/" + db + ".db")) << db;
    auto names = s.store.getBucketNames(db);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, buckets) << db;
  }

  // The encryption key, in the store and in memory.
  std::string key = s.store.getKey("discovery", "setting", "key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.key.get(), key);
  EXPECT_EQ(s.store.getKey("discovery", "setting", "setting"), "");

  // The default users, in their six-field form.
  struct Expected {
    std::string name, group, email, fullName, password;
  };
  const Expected users[] = {
      {"admin", "admin", "ops@example.com", "Kelvoran admin user", "Adm1n-pass"},
      {"adminXMV", "viewer", "adminXMV@localhost", "Kelvoran token admin", "Xmv-pass-2"},
  };
  for (const auto& u : users) {
    std::string rec = s.store.getKey("discovery", "user", u.name);
    auto doc = nlohmann::json::parse(rec);
    std::string hash = doc.value("password", "");
    // The first start's records carry no stamp: tokens issued for them outlive a
    // re-initialization, which makes the same records again.
    EXPECT_FALSE(doc.contains("stamp")) << u.name;
    EXPECT_EQ(rec, R"({"name":")" + u.name + R"(","group":")" + u.group + R"(","password":")" +
                       hash + R"(","enabled":"true","email":")" + u.email + R"(","fullName":")" +
                       u.fullName + R"("})");
    EXPECT_TRUE(api::comparePasswords(hash, u.password, s.logger)) << u.name;
    EXPECT_FALSE(s.log.contains(u.password)) << "a password reached the log";
  }

  // No record yet: defaults, and no collector input file.
  EXPECT_TRUE(fs::is_empty(dir_ + "/data"));
  auto snap = s.holder.get();
  EXPECT_FALSE(snap->hasRecord);
  EXPECT_EQ(snap->nbDaysBackup, 168);
  EXPECT_EQ(snap->thisNotifyStatus, "major");
  EXPECT_TRUE(s.log.contains("initstart - OS linux"));
}

TEST_F(InitstartTest, SecondStartChangesNothing) {
  std::vector<std::vector<std::string>> before;
  const char* dbs[] = {"discovery", "metrics", "process", "system"};
  std::string priv, pub;
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(users_).has_value());
    for (const char* db : dbs) before.push_back(dumpDatabase(s.store, db));
    priv = readFile(dir_ + "/" + kPrivateKeyFile);
    pub = readFile(dir_ + "/" + kPublicKeyFile);
  }
  {
    InitialUsers other;
    other.adminPassword = "different";
    other.adminXMVPassword = "different-too";
    Start s(dir_);
    ASSERT_TRUE(s.run(other).has_value());
    for (size_t i = 0; i < std::size(dbs); ++i) {
      EXPECT_EQ(dumpDatabase(s.store, dbs[i]), before[i]) << dbs[i];
    }
    EXPECT_EQ(readFile(dir_ + "/" + kPrivateKeyFile), priv);
    EXPECT_EQ(readFile(dir_ + "/" + kPublicKeyFile), pub);
    EXPECT_EQ(s.key.get(), s.store.getKey("discovery", "setting", "key"));
  }
}

// A start after a failed one must always work: a pair that cannot sign and verify is made anew.
TEST_F(InitstartTest, UnusableKeyPairIsMadeAnew) {
  Logger logger;
  testsupport::LogCapture log(logger);
  ASSERT_TRUE(initRuntime(dir_, logger).has_value());
  const std::string privPath = dir_ + "/" + kPrivateKeyFile;
  const std::string pubPath = dir_ + "/" + kPublicKeyFile;
  const std::string priv = readFile(privPath), pub = readFile(pubPath);
  // A sound pair is left as it is, without a word.
  ASSERT_TRUE(initRuntime(dir_, logger).has_value());
  EXPECT_EQ(readFile(privPath), priv);
  EXPECT_FALSE(log.contains("genRSA256KeyPair"));

  // The public half of another pair.
  std::string otherPub;
  {
    std::string tmpl = (fs::temp_directory_path() / "ardentis-other-XXXXXX").string();
    std::string other = ::mkdtemp(tmpl.data());
    ASSERT_TRUE(initRuntime(other, logger).has_value());
    otherPub = readFile(other + "/" + kPublicKeyFile);
    fs::remove_all(other);
  }
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string reason;
  } cases[] = {
      {"empty private key (first start on a full disk)",
       [&] { std::ofstream(privPath, std::ios::trunc); },
       privPath + ": no private key in the file"},
      {"public key missing", [&] { fs::remove(pubPath); },
       "open " + pubPath + ": no such file or directory"},
      {"private key cut in the middle",
       [&] { std::ofstream(privPath, std::ios::trunc) << priv.substr(0, priv.size() / 2); },
       privPath + ": no private key in the file"},
      {"halves of two pairs", [&] { std::ofstream(pubPath, std::ios::trunc) << otherPub; },
       "the public key does not belong to the private key"},
  };
  for (const auto& c : cases) {
    std::ofstream(privPath, std::ios::trunc) << priv;
    std::ofstream(pubPath, std::ios::trunc) << pub;
    c.damage();
    log.clear();
    ASSERT_TRUE(initRuntime(dir_, logger).has_value()) << c.name;
    EXPECT_TRUE(
        log.contains("level=error msg=\"genRSA256KeyPair - the token-signing key pair "
                     "cannot be used (" +
                     c.reason + "): generating a new one\""))
        << c.name << "\n"
        << log.joined();
    const std::string newPriv = readFile(privPath), newPub = readFile(pubPath);
    EXPECT_NE(newPriv, priv) << c.name;
    EXPECT_EQ(modeOf(privPath), 0600u);
    EXPECT_EQ(modeOf(pubPath), 0600u);
    // The new halves belong together: the next start keeps them.
    log.clear();
    ASSERT_TRUE(initRuntime(dir_, logger).has_value());
    EXPECT_EQ(readFile(privPath), newPriv) << c.name;
    EXPECT_EQ(readFile(pubPath), newPub) << c.name;
    EXPECT_FALSE(log.contains("genRSA256KeyPair")) << c.name;
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_ + "/config/sec"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(InitstartTest, ExistingTreeKeepsItsModes) {
  fs::create_directories(dir_ + "/data");
  ::chmod((dir_ + "/data").c_str(), 0755);
  ASSERT_TRUE(createDir(dir_).has_value());
  EXPECT_EQ(modeOf(dir_ + "/data"), 0755u);
  EXPECT_EQ(modeOf(dir_ + "/scripts"), 0750u);
  // A file where a folder belongs is an error.
  fs::remove_all(dir_ + "/scripts");
  std::ofstream(dir_ + "/scripts") << "x";
  EXPECT_FALSE(createDir(dir_).has_value());
}

TEST_F(InitstartTest, StoredRecordIsLoadedAndWritesTheCollectorFiles) {
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(users_).has_value());
    settings::Configuration c;
    c.name = "web-01";
    c.state = "true";
    c.sched = "5MIN";
    c.processes = "nginx,,mysqld";
    c.ports = "80,443";
    c.logLevel = "DEBUG";
    c.maxSize = "7";
    c.emailR = "undefined";
    c.discoCPUGFixedThreshCri = "98";
    c.discoCPUGFixedThreshMaj = "96";
    c.discoCPUGFixedThreshMin = "90";
    c.discoFSGMonitored = "/^$";
    c.discoMEMPAutoThreshold = "false";
    c.discoMEMPFixedThreshCri = "512";
    storeRecord(s, R"({"os":"linux",)" + c.toJson().substr(1));
    // A baseline for nginx's cpu; the cpu switch is on (empty), so it wins over the fixed values.
    auto db = s.store.getDB("process");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        (*db)
            ->update([](store::Tx& tx) -> store::Status {
              auto b = tx.createBucketIfMissing(std::vector<std::string>{"baseline", "nginx"});
              if (!b) return std::unexpected(b.error());
              return b->put("cpu", R"({"critical":50.00,"major":40.00,"minor":30.00})");
            })
            .has_value());
  }
  Start s(dir_);
  const std::string recordBefore = s.store.getKey("discovery", "setting", "setting");
  int64_t logFileMaxSize = -1;
  InitHooks hooks;
  hooks.openLogFile = [&](const settings::Settings& snap) { logFileMaxSize = snap.maxSize; };
  ASSERT_TRUE(s.run(users_, hooks).has_value());
  EXPECT_EQ(s.store.getKey("discovery", "setting", "setting"), recordBefore);

  auto snap = s.holder.get();
  EXPECT_TRUE(snap->hasRecord);
  EXPECT_EQ(snap->thisName, "web-01");
  EXPECT_EQ(snap->thisState, "true");
  EXPECT_EQ(snap->thisDiscoCapInterval, 10);
  EXPECT_EQ(snap->thisEmailR, "");
  EXPECT_EQ(snap->logLevel, "debug");
  EXPECT_EQ(s.logger.level(), Level::Debug);
  EXPECT_EQ(logFileMaxSize, 7);
  ASSERT_FALSE(snap->entries.empty());
  EXPECT_EQ(snap->entries.front().key, "os");

  EXPECT_EQ(readFile(dir_ + "/data/process_list.txt"), "nginx\n\nmysqld\n");
  EXPECT_EQ(readFile(dir_ + "/data/port_list.txt"), "80\n443\n");
  const std::string system = readFile(dir_ + "/data/system_thresholds.json");
  EXPECT_EQ(system.rfind("{\n    \"cpu_thresholds\": {\n        \"minor\": 90,", 0), 0u) << system;
  EXPECT_NE(system.find("\"fs_monitored\": \"/^$\"\n}"), std::string::npos) << system;
  EXPECT_EQ(system.find("swap"), std::string::npos);

  auto proc = nlohmann::ordered_json::parse(readFile(dir_ + "/data/process_thresholds.json"));
  auto& list = proc.at("procThresholds");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].begin().key(), "nginx");
  EXPECT_EQ(list[1].begin().key(), "");
  EXPECT_EQ(list[2].begin().key(), "mysqld");
  EXPECT_EQ(list[0]["nginx"]["cpu_thresholds"]["critical"], 50);
  EXPECT_EQ(list[0]["nginx"]["mem_thresholds"]["critical"], 512);  // switch off: fixed
  EXPECT_EQ(list[2]["mysqld"]["cpu_thresholds"]["critical"], 0);   // no baseline: fixed
  EXPECT_EQ(list[2]["mysqld"].size(), 5u);
  EXPECT_EQ(modeOf(dir_ + "/data/process_thresholds.json") & 0600u, 0600u);
}

TEST_F(InitstartTest, UnreadableRecordIsReportedAndLoadingGoesOn) {
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(users_).has_value());
    auto foreign = crypto::encrypt(R"({"name":"x"})", std::string(64, 'a'));
    ASSERT_TRUE(foreign.has_value());
    ASSERT_TRUE(s.store.createKey("discovery", "setting", "setting", *foreign).has_value());
  }
  Start s(dir_);
  ASSERT_TRUE(s.run(users_).has_value());
  EXPECT_TRUE(s.log.contains("decrypt - Decrypt the data with error"));
  EXPECT_TRUE(s.log.contains("Failure to read the settings: unexpected end of JSON input"));
  auto snap = s.holder.get();
  EXPECT_TRUE(snap->hasRecord);
  EXPECT_EQ(snap->thisName, "");
  EXPECT_EQ(snap->thisDiscoCapInterval, 10);
  EXPECT_EQ(readFile(dir_ + "/data/process_list.txt"), "\n");
}

TEST_F(InitstartTest, RecordThatIsNoObjectIsSetAsideAndTheAgentStartsWithDefaults) {
  struct Case {
    std::string record;
    std::string reason;
  } cases[] = {
      // What an older agent stored before decoding a push nested 100000 levels deep.
      {R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON nested deeper than 64 levels"},
      {"[1,2]", "cannot unmarshal array"},
      {R"({"name":"x",)", "parse error"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string stored;
    {
      Start s(dir_);
      ASSERT_TRUE(s.run(users_).has_value());
      auto enc = crypto::encrypt(c.record, s.key.get());
      ASSERT_TRUE(enc.has_value());
      stored = *enc;
      ASSERT_TRUE(s.store.createKey("discovery", "setting", "setting", stored).has_value());
    }
    for (int start = 0; start < 2; ++start) {
      Start s(dir_);
      ASSERT_TRUE(s.run(users_).has_value()) << c.reason;
      auto snap = s.holder.get();
      EXPECT_FALSE(snap->hasRecord) << c.reason;
      EXPECT_EQ(snap->maxSize, 10) << c.reason;
      EXPECT_EQ(snap->thisNotifyStatus, "major") << c.reason;
      EXPECT_EQ(s.store.getKey("discovery", "setting", "setting"), "") << c.reason;
      // The record is kept, still encrypted, under a key of its own.
      std::vector<std::string> aside;
      for (const auto& line : dumpDatabase(s.store, "discovery")) {
        if (line.starts_with("setting/setting.unreadable.")) aside.push_back(line);
      }
      ASSERT_EQ(aside.size(), 1u) << c.reason;
      EXPECT_TRUE(aside[0].ends_with("=" + stored)) << c.reason;
      if (start == 0) {
        EXPECT_TRUE(s.log.contains("Failure to read the settings: ")) << c.reason;
        EXPECT_TRUE(s.log.contains(c.reason)) << s.log.joined();
        EXPECT_TRUE(
            s.log.contains("initstart - The stored settings record cannot be read: moved "
                           "to key setting.unreadable."))
            << c.reason;
      } else {
        // The next start finds no record and says nothing about it.
        EXPECT_FALSE(s.log.contains("Failure to read the settings")) << c.reason;
      }
    }
  }
}

// The stores open before the log file: what they say about a damaged file reaches the console
// first and is said again in the log file once it is open, where the operator looks.
TEST_F(InitstartTest, DamagedStoreLinesAreRepeatedInTheLogFile) {
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(users_).has_value());
  }
  const std::string path = dir_ + "/dbs/process.db";
  fs::resize_file(path, 100);
  const std::string logFile = dir_ + "/log/pelorin.log";
  Start s(dir_);
  InitHooks hooks;
  hooks.openLogFile = [&](const settings::Settings&) {
    s.logger.setSink(std::make_unique<RotatingFileSink>(RotatingFileOptions{.filename = logFile}));
  };
  ASSERT_TRUE(s.run(users_, hooks).has_value());
  s.logger.off();  // the file is complete
  const std::string damaged = "getDB - the store file " + path +
                              " is damaged (too short for its meta pages): moved aside to " + path +
                              ".damaged-";
  const std::string renewed = "getDB - " + path + " starts as a new empty database";
  EXPECT_TRUE(s.log.contains(damaged)) << s.log.joined();
  const std::string text = readFile(logFile);
  EXPECT_NE(text.find(damaged), std::string::npos) << text;
  EXPECT_NE(text.find(renewed), std::string::npos) << text;
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  // Said once in the file: a later start with a sound store repeats nothing.
  EXPECT_EQ(text.find(damaged), text.rfind(damaged));
  Start again(dir_);
  InitHooks quiet;
  quiet.openLogFile = [&](const settings::Settings&) {
    again.logger.setSink(std::make_unique<RotatingFileSink>(
        RotatingFileOptions{.filename = dir_ + "/log/second.log"}));
  };
  ASSERT_TRUE(again.run(users_, quiet).has_value());
  again.logger.off();
  EXPECT_EQ(readFile(dir_ + "/log/second.log").find("damaged"), std::string::npos);
}

TEST_F(InitstartTest, MissingPasswordsAreGeneratedAndWrittenOnce) {
  InitialUsers noPasswords;
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(noPasswords).has_value());
    for (const std::string name : {"admin", "adminXMV"}) {
      const std::string file = dir_ + "/config/sec/" + name + ".initial-password";
      std::string content = readFile(file);
      ASSERT_EQ(content.size(), 25u) << name;
      ASSERT_EQ(content.back(), '\n');
      std::string password = content.substr(0, 24);
      EXPECT_EQ(modeOf(file), 0600u);
      auto rec = nlohmann::json::parse(s.store.getKey("discovery", "user", name));
      EXPECT_TRUE(api::comparePasswords(rec.value("password", ""), password, s.logger));
      EXPECT_FALSE(api::comparePasswords(rec.value("password", ""), "", s.logger));
      EXPECT_TRUE(s.log.contains(file)) << s.log.joined();
      EXPECT_FALSE(s.log.contains(password));
    }
    EXPECT_NE(readFile(dir_ + "/config/sec/admin.initial-password"),
              readFile(dir_ + "/config/sec/adminXMV.initial-password"));
    fs::remove(dir_ + "/config/sec/admin.initial-password");
  }
  Start s(dir_);
  ASSERT_TRUE(s.run(noPasswords).has_value());
  // The user exists: no new password, no new file.
  EXPECT_FALSE(fs::exists(dir_ + "/config/sec/admin.initial-password"));
}

TEST_F(InitstartTest, DefaultUsersOnlyWhenMissing) {
  const std::string custom =
      R"({"user":"admin","updaterGroup":"admin","lastUpdate":"2024-05-01 10:15","name":"admin",)"
      R"("group":"admin","password":"$2b$04$abcdefghijklmnopqrstuu5xDeJUYhTfM7QDqY4ZYqP0n1c2Jm3G",)"
      R"("email":"boss@example.com","fullName":"Boss","enabled":"true"})";
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(users_).has_value());
    ASSERT_TRUE(s.store.createKey("discovery", "user", "admin", custom).has_value());
    ASSERT_TRUE(s.store.deleteKey("discovery", "user", "adminXMV").has_value());
  }
  Start s(dir_);
  ASSERT_TRUE(s.run(users_).has_value());
  EXPECT_EQ(s.store.getKey("discovery", "user", "admin"), custom);
  // Recreated after the first start: the webserver's technical account with its configured
  // password, since the webserver logs in with it; no password file.
  auto xmv = nlohmann::json::parse(s.store.getKey("discovery", "user", "adminXMV"));
  EXPECT_EQ(xmv.value("group", ""), "viewer");
  EXPECT_TRUE(api::comparePasswords(xmv.value("password", ""), "Xmv-pass-2", s.logger));
  EXPECT_FALSE(fs::exists(dir_ + "/config/sec/adminXMV.initial-password"));
  EXPECT_TRUE(
      s.log.contains("level=warning msg=\"initstart - Default user adminXMV was missing "
                     "and has been recreated with its configured password\""))
      << s.log.joined();
  EXPECT_FALSE(s.log.contains("Xmv-pass-2"));
}

// A deleted "admin" comes back with a random password in the password file, never the
// installation's, which the people who installed the agent know.
TEST_F(InitstartTest, DeletedAdminComesBackWithARandomPassword) {
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(users_).has_value());
    ASSERT_TRUE(s.store.deleteKey("discovery", "user", "admin").has_value());
  }
  Start s(dir_);
  ASSERT_TRUE(s.run(users_).has_value());
  auto admin = nlohmann::json::parse(s.store.getKey("discovery", "user", "admin"));
  EXPECT_EQ(admin.value("group", ""), "admin");
  EXPECT_FALSE(api::comparePasswords(admin.value("password", ""), "Adm1n-pass", s.logger));
  const std::string file = dir_ + "/config/sec/admin.initial-password";
  const std::string content = readFile(file);
  ASSERT_EQ(content.size(), 25u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_TRUE(api::comparePasswords(admin.value("password", ""), content.substr(0, 24), s.logger));
  EXPECT_TRUE(
      s.log.contains("level=warning msg=\"initstart - Default user admin was missing "
                     "and has been recreated with a new random password written to " +
                     file + "\""))
      << s.log.joined();
  EXPECT_FALSE(s.log.contains(content.substr(0, 24)));
}

// The whole discovery store gone (deleted through the store administration, say): the first start
// left its mark outside the store, so "admin" comes back with a random password and "adminXMV"
// with its configured one.
TEST_F(InitstartTest, DefaultUsersOfALostStoreComeBack) {
  {
    Start s(dir_);
    ASSERT_TRUE(s.run(users_).has_value());
    EXPECT_TRUE(fs::exists(dir_ + "/" + kDefaultUsersMarker));
    EXPECT_FALSE(fs::exists(dir_ + "/config/sec/admin.initial-password"));
  }
  fs::remove(dir_ + "/dbs/discovery.db");
  Start s(dir_);
  ASSERT_TRUE(s.run(users_).has_value());
  auto admin = nlohmann::json::parse(s.store.getKey("discovery", "user", "admin"));
  const std::string pw = readFile(dir_ + "/config/sec/admin.initial-password");
  ASSERT_EQ(pw.size(), 25u);
  EXPECT_TRUE(api::comparePasswords(admin.value("password", ""), pw.substr(0, 24), s.logger));
  EXPECT_FALSE(api::comparePasswords(admin.value("password", ""), "Adm1n-pass", s.logger));
  auto xmv = nlohmann::json::parse(s.store.getKey("discovery", "user", "adminXMV"));
  EXPECT_TRUE(api::comparePasswords(xmv.value("password", ""), "Xmv-pass-2", s.logger));
  EXPECT_FALSE(fs::exists(dir_ + "/config/sec/adminXMV.initial-password"));
  // The re-initialization an admin asks for keeps the installation's passwords.
  ASSERT_TRUE(s.store.deleteKey("discovery", "user", "admin").has_value());
  ASSERT_TRUE(createDefaultUser(s.agent, users_, "admin").has_value());
  auto rec = nlohmann::json::parse(s.store.getKey("discovery", "user", "admin"));
  EXPECT_TRUE(api::comparePasswords(rec.value("password", ""), "Adm1n-pass", s.logger));
}

TEST_F(InitstartTest, UnreadableStoreStopsBeforeSettingsAndUsers) {
  ASSERT_TRUE(createDir(dir_).has_value());
  // A folder where the database file belongs: the store cannot open "discovery".
  fs::create_directories(dir_ + "/dbs/discovery.db");
  Start s(dir_);
  bool logHook = false;
  InitHooks hooks;
  hooks.openLogFile = [&](const settings::Settings&) { logHook = true; };
  auto r = s.run(users_, hooks);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().fatal);
  EXPECT_TRUE(s.log.contains("initstart - Failed: could not get encryption key with err:"));
  EXPECT_FALSE(logHook);
  EXPECT_FALSE(s.holder.get()->hasRecord);
  EXPECT_EQ(s.holder.get()->logLevel, "");  // no defaults applied either
}

TEST_F(InitstartTest, ProcThresholdsFailuresLeaveTheFileAlone) {
  Start s(dir_);
  ASSERT_TRUE(s.run(users_).has_value());
  const std::string file = dir_ + "/data/process_thresholds.json";
  std::ofstream(file) << "previous";
  evaluation::EvaluationSettings p;
  p.processes = "nginx";
  p.procAuto[0] = true;
  evaluation::Context ctx{s.store, s.logger, s.clock};

  auto db = s.store.getDB("process");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(
      (*db)
          ->update([](store::Tx& tx) -> store::Status {
            auto b = tx.createBucketIfMissing(std::vector<std::string>{"baseline", "nginx"});
            if (!b) return std::unexpected(b.error());
            return b->put("cpu", "not json");
          })
          .has_value());
  auto bad = evaluation::buildProcAutoThreshold(ctx, p, dir_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().message.rfind("error processing CPU thresholds for nginx: error unmarshalling "
                                "cpu data: ",
                                0),
      0u)
      << bad.error().message;
  EXPECT_TRUE(s.log.contains("buildProcAutoThreshold - Error reading from database:"));
  EXPECT_EQ(readFile(file), "previous");

  ASSERT_TRUE(s.store.deleteBucket("process", "baseline").has_value());
  auto missing = evaluation::buildProcAutoThreshold(ctx, p, dir_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "baseline bucket does not exist");
  EXPECT_EQ(readFile(file), "previous");
}

}  // namespace
}  // namespace ardentis::service
