// Store administration and log routes on a real server and store: the replies the end-to-end
// suite cannot provoke (failing default user, failing archive) and the log and timing lines.
#include "ardentis/api/admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "api_fixture.h"
#include "ardentis/agent.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/users.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/service/initstart.h"
#include "ardentis/store/layout.h"
#include "ardentis/store/store.h"
#include "support/test_agent.h"

namespace ardentis::api {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Drives the administration and log routes over HTTP against a real store in a temporary
// directory, and compares the replies with the captured log, the key holder and the files on disk.
// The fixture builds from the bottom up: store and buckets, agent, default users, token issuers,
// router, server, and last a login whose token call() sends by default. Tests cause failures
// through failUser, by clearing the agent's user hook, or by changing files under the directory.
// The log is not cleared between requests, so a search also finds lines of earlier ones.
class AdminTest : public ::testing::Test {
 protected:
  AdminTest() {
    log.attach(logger);
    fs::create_directories(dir.path / "dbs");
    store = std::make_unique<store::Store>(dir.path.string(), logger, clock);
    // The four databases with their buckets, as first start leaves them.
    store::layout::createStoreBuckets(*store);
    // The agent is given plain pointers to the logger, clock, store and key, so those members must
    // outlive it.
    agent.emplace(testsupport::TestAgentParts{
        .installDir = dir.path.string(),
        .logger = &logger,
        .clock = &clock,
        .store = store.get(),
        .keyEncryption = &key,
    });
    users.adminPassword = "adminpw";
    users.adminXMVPassword = "xmvpw";
    // The name is compared with failUser at call time, so a test can choose the user to refuse
    // after the fixture is built. While failUser is empty, neither default user is refused.
    agent->createDefaultUser = [this](const std::string& name) -> std::expected<void, std::string> {
      if (name == failUser) return std::unexpected(std::string("refused by the test"));
      auto r = service::createDefaultUser(*agent, users, name);
      if (!r) return std::unexpected(r.error().message);
      return {};
    };
    EXPECT_TRUE(service::createDefaultUsers(*agent, users));
    auto [priv, pub] = makeRsaPem();
    issuers =
        buildIssuers(*jwt::KeyPair::fromPem(priv, pub), clock, logger, storeUserLookup(*agent));
    router = routerAPI(*agent, issuers);
    server = std::make_unique<RunningServer>(*router);
    // The login needs the server's port and the stored admin record, so it has to come last.
    adminToken = token("admin", "adminpw");
  }

  std::string token(const std::string& user, const std::string& pwd) {
    nlohmann::json body = {{"username", user}, {"password", pwd}};
    auto r =
        send(server->port, {"POST", "/login", body.dump(), {{"Content-Type", "application/json"}}});
    // A refused login gives an empty string instead of failing the test here, so callers check it
    // with empty().
    if (r.status != 200) return "";
    return nlohmann::json::parse(r.body)["token"];
  }

  // An empty tok stands for the admin's token, so a failed token() call passed in here would run
  // the request as admin.
  Response call(const std::string& method, const std::string& target, const std::string& tok = "") {
    return send(
        server->port,
        {method, target, "", {{"Authorization", "Bearer " + (tok.empty() ? adminToken : tok)}}});
  }

  void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Members are destroyed in reverse order: the server stops first, then the router, issuers,
  // agent and store go while the logger, clock and key are still alive. Keep a new member below
  // whatever it refers to.
  TempDir dir;
  common::FakeClock clock;
  Logger logger;
  CapturedLog log;
  crypto::KeyHolder key;
  service::InitialUsers users;
  std::string failUser;
  std::unique_ptr<store::Store> store;
  std::optional<testsupport::TestAgent> agent;
  Issuers issuers;
  std::unique_ptr<Router> router;
  std::unique_ptr<RunningServer> server;
  std::string adminToken;
};

TEST_F(AdminTest, ReinitPutsTheStoredKeyInUse) {
  // A known key goes into the holder first. If reinit stored a different key but left the holder
  // alone, key.get() would still give the 64 a's and the comparison with the stored key would
  // fail.
  key.set(std::string(64, 'a'));
  auto r = call("GET", "/api/reinitKV");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string stored = store->getKey("discovery", "setting", "key");
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(key.get(), stored);
  EXPECT_TRUE(log.contains("apiReinitKV - start reinit KV stores"));
  EXPECT_TRUE(log.contains("==> apiReinitKV took"));
  // The default users are the first-start ones, with the installation's passwords.
  EXPECT_FALSE(token("admin", "adminpw").empty());
  EXPECT_FALSE(token("adminXMV", "xmvpw").empty());
}

TEST_F(AdminTest, ReinitReportsAFailedDefaultUser) {
  struct Case {
    std::string user;
    std::string body;
    std::string line;
  } cases[] = {
      {"admin", codeMessage(500, "Could not create default admin user"),
       "apiReinitKV - Could not create default admin user"},
      {"adminXMV", codeMessage(500, "Could not create default adminXMV user"),
       "apiReinitKV - could not create default adminXMV user"},
  };
  for (const auto& c : cases) {
    // The caller's own record must exist for its token to pass the guard: a previous case may
    // have left the store without it. Made anew, the record ends the tokens issued before it.
    failUser.clear();
    ASSERT_TRUE(service::createDefaultUsers(*agent, users));
    adminToken = token("admin", "adminpw");
    // Set only after the users are restored and the admin has logged in, so that the refusal hits
    // the reinit request alone.
    failUser = c.user;
    auto r = call("GET", "/api/reinitKV");
    EXPECT_EQ(r.status, 500u) << c.user;
    EXPECT_EQ(r.body, c.body);
    // Lines of the previous case are still in the log, but the two expected lines name different
    // users, so one case cannot satisfy the other.
    EXPECT_TRUE(log.contains(c.line)) << c.user;
    // The new key was stored before the users were attempted, and is the one in use.
    EXPECT_EQ(key.get(), store->getKey("discovery", "setting", "key"));
  }
}

TEST_F(AdminTest, ReinitWithoutTheUserHookFails) {
  // Without a hook the route must still answer, with the same 500 body as when the admin user is
  // refused.
  agent->createDefaultUser = nullptr;
  auto r = call("GET", "/api/reinitKV");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, codeMessage(500, "Could not create default admin user"));
}

TEST_F(AdminTest, LogAndTimingLines) {
  writeFile(dir.path / "data/k/logs/a.log", "abc");
  writeFile(dir.path / "log/pelorin.log", "line\n");
  // The cases run in order on one store, and the requests after /reinitDatabase still use the
  // token from the fixture. Failed requests must log their timing too: %2E%2E decodes to two dots,
  // is answered with 400 and still leaves its "took" line.
  struct Case {
    std::string method, target;
    unsigned status;
    std::vector<std::string> lines;
  } cases[] = {
      {"GET",
       "/v1/db/discovery/bucket/user/some?keys=admin,nobody",
       200,
       {"==> handleGet - [admin,nobody] took"}},
      {"GET",
       "/v1/db/discovery/bucket/user/key/admin",
       200,
       {"==> handleGetThisKey - [admin] took"}},
      {"GET", "/api/db/discovery/bucket/user/key/x", 200, {"==> getObjThisKey - [x] took"}},
      {"DELETE",
       "/v1/db/discovery/bucket/nosuch",
       500,
       {"handleDeleteBucket - Could not delete bucket with error: bucket not found",
        "==> handleDeleteBucket took"}},
      {"POST", "/v1/db/%2E%2E/create", 400, {"==> handleCreateDB took"}},
      {"POST", "/reinitDatabase", 200, {"handleReInitDB - start reinit KV stores"}},
      {"POST", "/backupDatabase", 200, {"==> handleBackupDB took"}},
      {"GET",
       "/serverlogfiles/logs.zip",
       200,
       {"==> listFiles took", "==> zipMe took", "==> addFileToZip took",
        "==> handleGetServerLogfiles took"}},
      {"GET", "/discovery/logfile/k/a.log", 200, {"==> handleGetLogfile - [k] took"}},
      {"GET",
       "/v1/db/discovery/bucket/user/some?keys=admin",
       200,
       {"==> handleGet - [admin] took"}},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // The search covers the whole log, so an expected line should differ from those of earlier
    // cases: "[admin] took" in the last case is not matched by "[admin,nobody] took" from the
    // first.
    for (const auto& l : c.lines) EXPECT_TRUE(log.contains(l)) << l;
  }
  // This login has to succeed: with an empty token call() would act as admin, and the line naming
  // adminXMV as viewer would not be logged.
  auto r = call("GET", "/api/backupKV", token("adminXMV", "xmvpw"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_TRUE(
      log.contains("apiBackupKV - [adminXMV][viewer] You don't have the rights to perform this "
                   "action"));
}

TEST_F(AdminTest, ArchiveFailuresAreErrors) {
  // A link whose target is gone is listed (it is no folder) but cannot be read.
  writeFile(dir.path / "log/pelorin.log", "line\n");
  fs::create_symlink(dir.path / "nowhere", dir.path / "log/broken.log");
  auto r = call("GET", "/serverlogfiles/logs.zip");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "Error building the log archive");
  // An error reply must not carry the download header, or a client would save the error text as
  // the archive.
  EXPECT_EQ(r.header("Content-Disposition"), "");
  EXPECT_TRUE(
      log.contains("handleGetServerLogfiles - issue with zip file: Failed to add file "
                   "log/broken.log to zip: error opening file log/broken.log: No such file or "
                   "directory"));

  // A log "folder" that is a file cannot be listed.
  fs::remove_all(dir.path / "log");
  // The folder had to be removed first, because a file cannot be created at a path that is still a
  // directory.
  writeFile(dir.path / "log", "not a folder");
  r = call("GET", "/serverlogfiles/logs.zip");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "Error listing log files");
  EXPECT_TRUE(log.contains("handleGetServerLogfiles - issue with files listing: "));
}

// The fixture itself creates only dbs, so the request has to make the log folder. The first four
// bytes are enough to tell the archive is empty, since one with entries would normally start with
// a local file header, PK\x03\x04.
TEST_F(AdminTest, MissingLogFolderIsCreatedAndArchivedEmpty) {
  auto r = call("GET", "/serverlogfiles/logs.zip");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(fs::is_directory(dir.path / "log"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "log").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits: 040755 & 0777
  // gives 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // An empty archive is its end-of-central-directory record alone.
  EXPECT_EQ(r.body.substr(0, 4), std::string("PK\x05\x06", 4));
}

TEST_F(AdminTest, TailOfAMissingLogFile) {
  auto r = call("GET", "/partServerlogfile/10");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "File not found");
  // Only the fixed start of the line is compared, leaving the error detail after the colon open.
  EXPECT_TRUE(log.contains("handleGetPartServerLogfile - issue with opening file: "));
}

}  // namespace
}  // namespace ardentis::api
