// The /api/users routes against a real store, with tokens from the real login.
#include "ardentis/api/users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "api_fixture.h"
#include "ardentis/agent.h"
#include "ardentis/api/password.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/user_record.h"
#include "ardentis/store/store.h"
#include "support/test_agent.h"

namespace ardentis::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Builds the reply body the routes send, for example cm(200, "User not found") gives
// {"code":200,"message":"User not found"}. The tests compare whole bodies as text, so key order
// and the absence of spaces matter. The message is pasted in without escaping, so it must not
// contain a double quote or a backslash.
std::string cm(int code, const std::string& msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + msg + R"("})";
}

// Each test gets its own temporary store, agent, token issuers and running server, with the two
// default users already written. Requests go over a real port through call(), while stored() and
// the captured log show what the routes left behind.
class UsersTest : public ::testing::Test {
 protected:
  // The order of the steps matters: the log capture is attached before anything can write to the
  // logger, the default users are stored before the login that needs them, and the server runs
  // before loginToken() sends its request.
  UsersTest() {
    log.attach(logger);
    std::filesystem::create_directories(dir.path / "dbs");
    store = std::make_unique<store::Store>(dir.path.string(), logger, clock);
    agent.emplace(testsupport::TestAgentParts{
        .installDir = dir.path.string(),
        .logger = &logger,
        .clock = &clock,
        .store = store.get(),
    });
    // The two default users as first start writes them.
    putDefault("admin", "admin", "adminpw", "Administrator");
    putDefault("adminXMV", "viewer", "xmvpw", "Kelvoran token admin");
    auto [priv, pub] = makeRsaPem();
    // The user lookup reads through the agent, so a token is judged by the record in this store.
    // The issuers also share the fake clock, which lets a test age a token by advancing it.
    issuers =
        buildIssuers(*jwt::KeyPair::fromPem(priv, pub), clock, logger, storeUserLookup(*agent));
    router = routerAPI(*agent, issuers);
    server = std::make_unique<RunningServer>(*router);
    // This is empty if the login failed. The constructor doesn't stop on that; later requests
    // would simply be refused.
    adminToken = loginToken("admin", "adminpw");
  }

  // Writes the record straight into the store, past the routes, so it has no stamp;
  // PasswordChangeOrRecreateEndsOlderTokens relies on that. ASSERT_TRUE needs a function returning
  // void, and a failure leaves this helper but not the constructor that called it.
  void putDefault(const std::string& name, const std::string& group, const std::string& pwd,
                  const std::string& fullName) {
    UserRecord u;
    u.name = name;
    u.group = group;
    u.password = hashAndSalt(pwd, logger);
    u.enabled = "true";
    u.email = "";
    u.fullName = fullName;
    ASSERT_TRUE(store->createKey("discovery", "user", name, defaultUserJson(u)));
  }

  // Goes through the real login route and returns the token text. Any status but 200 gives an
  // empty string, so tests check a refused login with empty(). The route parameter lets a test ask
  // for the long-lived token instead.
  std::string loginToken(const std::string& user, const std::string& pwd,
                         const std::string& route = "/login") {
    nlohmann::json body = {{"username", user}, {"password", pwd}};
    auto r = send(port(), {"POST", route, body.dump(), {{"Content-Type", "application/json"}}});
    if (r.status != 200) return "";
    return nlohmann::json::parse(r.body)["token"];
  }

  Response call(const std::string& method, const std::string& target, const std::string& token,
                const std::string& body = "") {
    return send(port(),
                {method,
                 target,
                 body,
                 {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}});
  }

  // Builds the body for both POST and PATCH. The defaults describe an enabled viewer, and
  // "enabled" is the text "true", not a JSON boolean, which the routes refuse. dump() escapes
  // quotes, so names such as Jo "J" Doe still make valid JSON.
  std::string userBody(const std::string& name, const std::string& group = "viewer",
                       const std::string& pwd = "pw12345", const std::string& enabled = "true",
                       const std::string& fullName = "Some One") {
    nlohmann::ordered_json j = {{"name", name},       {"group", group},   {"password", pwd},
                                {"enabled", enabled}, {"email", "a@b.c"}, {"fullName", fullName}};
    return j.dump();
  }

  // Reads the record text directly from the store, without a token or a route. The tests take an
  // empty string to mean that the user does not exist.
  std::string stored(const std::string& name) { return store->getKey("discovery", "user", name); }

  uint16_t port() const { return server->port; }

  // The members are destroyed in reverse order of declaration: the server goes first, then the
  // router, issuers, agent and store that it depends on, and the temporary directory last. Keep
  // this order when adding a member.
  TempDir dir;
  // Shared by the store, the agent and the issuers, so the tests can work out time stamps and jump
  // years ahead.
  common::FakeClock clock;
  Logger logger;
  CapturedLog log;
  std::unique_ptr<store::Store> store;
  std::optional<testsupport::TestAgent> agent;
  Issuers issuers;
  std::unique_ptr<Router> router;
  std::unique_ptr<RunningServer> server;
  std::string adminToken;
};

TEST_F(UsersTest, ListHidesAdminXMV) {
  ASSERT_FALSE(adminToken.empty());
  auto r = call("GET", "/api/users", adminToken);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The list is the stored texts joined into an array. adminXMV is in the store as well, so an
  // exact match with the admin record alone proves it was left out.
  EXPECT_EQ(r.body, "[" + stored("admin") + "]");
  EXPECT_TRUE(log.contains("apiUsers - [admin][admin] Successfully list all users"));
  EXPECT_TRUE(log.contains("==> apiUsers took"));
}

TEST_F(UsersTest, AddStoresTheFullRecord) {
  auto r = call("POST", "/api/users", adminToken,
                userBody("john_doe", "viewer", "pw12345", "true", "Jo \"J\" Doe"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, cm(200, "Suceeded to add user"));
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // A parsed copy, in which the parts that differ on each run are replaced or cleared below, so
  // that the rest can be compared as one exact text.
  auto rec = *parseUserRecord(stored("john_doe"));
  time_t t = std::chrono::system_clock::to_time_t(clock.now());
  struct tm tm {};
  // The expected lastUpdate is the fake clock's time in the local time zone, cut to the minute.
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  // The hash is salted, so its text can't be predicted; comparePasswords() checks it separately
  // below.
  rec.password = "HASH";
  // A fresh stamp ends the record; the tokens issued for it carry it.
  EXPECT_EQ(rec.stamp.size(), 64u);
  EXPECT_TRUE(stored("john_doe").ends_with(R"(,"stamp":")" + rec.stamp + R"("})"));
  rec.stamp.clear();
  // The name was sent as Jo "J" Doe and is expected back as Jo 'J' Doe: double quotes become
  // single ones in the stored record. "user" and "updaterGroup" name the caller who made the
  // change, not the new user.
  EXPECT_EQ(
      userRecordJson(rec),
      std::string(R"({"user":"admin","updaterGroup":"admin","lastUpdate":")") + when +
          R"(","name":"john_doe","group":"viewer","password":"HASH","email":"a@b.c","fullName":"Jo 'J' Doe","enabled":"true"})");
  // The record is read again because the hash in rec was overwritten above.
  EXPECT_TRUE(comparePasswords(parseUserRecord(stored("john_doe"))->password, "pw12345", logger));
  // The new user logs in at once; get returns the stored text as it is.
  EXPECT_FALSE(loginToken("john_doe", "pw12345").empty());
  auto g = call("GET", "/api/users/john_doe", adminToken);
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(g.body, stored("john_doe"));
  // The clear password must not reach the log, neither from adding the user nor from the login.
  EXPECT_FALSE(log.contains("pw12345"));
  EXPECT_TRUE(log.contains("apiAddUser - [admin][admin] adding user john_doe"));
}

// Space, slash, comma, hyphen and underscore are accepted. Being outside ASCII is not what
// decides: é is a letter and passes, while the signs ° and ¨ are refused.
TEST_F(UsersTest, UserNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"john.doe", false}, {"john_doe", true}, {"john doe", true}, {"a/b,c-d", true},
               {"élodie", true},    {"x@y", false},     {"deg°", false},    {"uml¨", false},
               {"50%", false},      {"a$b", false},     {"q'uote", false},  {"br[ack]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/users", adminToken, userBody(c.name));
    if (c.ok) {
      EXPECT_EQ(r.body, cm(200, "Suceeded to add user"));
    } else {
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, cm(400, "Failed: username does not comply with the alphanum set"));
      EXPECT_EQ(stored(c.name), "");
    }
    // The same name goes through PATCH too, since an update can create a user and so must apply
    // the same rule. For an accepted name the record already exists from the POST above.
    auto u = call("PATCH", "/api/users", adminToken, userBody(c.name));
    EXPECT_EQ(u.body, c.ok ? cm(200, "Suceeded to update user")
                           : cm(400, "Failed: username does not comply with the alphanum set"));
  }
}

TEST_F(UsersTest, MissingOrBadFields) {
  const std::string bodies[] = {
      R"({"name":"x","group":"viewer","password":"p"})",                  // no enabled
      R"({"name":"","group":"viewer","password":"p","enabled":"true"})",  // empty name
      R"({"group":"viewer","password":"p","enabled":"true"})",            // no name
      R"({"name":"x","group":"viewer","enabled":"true"})",                // no password
      R"({"name":"x","group":"viewer","password":"p","enabled":true})",   // not a text
      R"({"name":"x",)",                                                  // not JSON
      R"([1,2])",                                                         // not an object
  };
  // Both routes give one answer for every kind of bad body, whether a field is missing, empty or
  // of the wrong type or the text is not JSON; just the verb in the message differs.
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    auto r = call("POST", "/api/users", adminToken, b);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, cm(400, "Failed to add user, missing required input values"));
    r = call("PATCH", "/api/users", adminToken, b);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, cm(400, "Failed to update user, missing required input values"));
  }
  // Several of the bodies carry the name x, so a record here would mean that a refused request had
  // still written something.
  EXPECT_EQ(stored("x"), "");
  EXPECT_TRUE(log.contains("apiAddUser - [admin][admin] unmarshal with error"));
}

// The viewer is created through the API, so its token and its stored group both say viewer. The
// PATCH case has the user try to raise its own group to admin, and its refusal is worded
// differently from the others.
TEST_F(UsersTest, ViewerIsRefused) {
  ASSERT_EQ(call("POST", "/api/users", adminToken, userBody("viewer1")).status, 200u);
  std::string viewer = loginToken("viewer1", "pw12345");
  ASSERT_FALSE(viewer.empty());
  struct Case {
    std::string method, target, body, reply;
  } cases[] = {
      {"GET", "/api/users", "", cm(401, "Permission denied")},
      {"GET", "/api/users/admin", "", cm(401, "Permission denied")},
      {"POST", "/api/users", userBody("evil", "admin"), cm(401, "Permission denied")},
      {"PATCH", "/api/users", userBody("viewer1", "admin"),
       cm(401, "You don't have the rights to perform this action")},
      {"DELETE", "/api/users/admin", "", cm(401, "Permission denied")},
      {"DELETE", "/api/users/viewer1", "", cm(401, "Permission denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target, viewer, c.body);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, c.reply);
  }
  // A 401 reply alone would not show that nothing was written, so the store is checked for the
  // refused POST and for the refused change of group.
  EXPECT_EQ(stored("evil"), "");
  EXPECT_EQ(parseUserRecord(stored("viewer1"))->group, "viewer");
  EXPECT_TRUE(log.contains(
      "apiDeleteUser - [viewer1][viewer] You don't have the rights to perform this action"));
  // No token at all: the guard answers.
  EXPECT_EQ(send(port(), {"GET", "/api/users", "", {}}).status, 401u);
}

TEST_F(UsersTest, ReplaceCreateAndProtectAdmin) {
  ASSERT_EQ(call("POST", "/api/users", adminToken, userBody("bob", "viewer", "one")).status, 200u);
  // POST on an existing name replaces the record instead of failing: the second call changes both
  // the group and the password.
  ASSERT_EQ(call("POST", "/api/users", adminToken, userBody("bob", "admin", "two")).status, 200u);
  EXPECT_EQ(parseUserRecord(stored("bob"))->group, "admin");
  EXPECT_FALSE(loginToken("bob", "two").empty());
  // Update of a missing name creates it.
  EXPECT_EQ(call("PATCH", "/api/users", adminToken, userBody("carol")).body,
            cm(200, "Suceeded to update user"));
  EXPECT_NE(stored("carol"), "");
  // The administrator cannot be disabled.
  EXPECT_EQ(
      call("PATCH", "/api/users", adminToken, userBody("admin", "admin", "newpw", "false")).status,
      200u);
  // The request asked for "false" and was answered with 200, yet the record stays enabled. The
  // rest of the same request is applied, as the login with the new password shows.
  EXPECT_EQ(parseUserRecord(stored("admin"))->enabled, "true");
  EXPECT_FALSE(loginToken("admin", "newpw").empty());
}

// A token is worth what its user is now: deleting or disabling the user ends its tokens, and the
// group comes from the stored record, not from the token.
TEST_F(UsersTest, TokensFollowTheStoredUser) {
  // Each case changes the user dave in one way and lists the status that his older token must then
  // get on three routes. "unchanged" is the control: a plain read in place of a change leaves all
  // three at 200.
  struct Case {
    std::string name;
    std::function<Response()> change;
    unsigned uptime;     // GET /uptime with the user's old token
    unsigned listUsers;  // GET /api/users (admin only) with it
    unsigned refresh;    // GET /refresh_token with it
  } cases[] = {
      {"disabled",
       [&] {
         return call("PATCH", "/api/users", adminToken,
                     userBody("dave", "admin", "pw12345", "false"));
       },
       401, 401, 401},
      {"deleted", [&] { return call("DELETE", "/api/users/dave", adminToken); }, 401, 401, 401},
      {"demoted",
       [&] { return call("PATCH", "/api/users", adminToken, userBody("dave", "viewer")); }, 200,
       401, 200},
      {"unchanged", [&] { return call("GET", "/api/users/dave", adminToken); }, 200, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts dave back as an enabled admin, whatever the previous case did: it replaces a disabled
    // or demoted record and adds a deleted one anew.
    ASSERT_EQ(call("POST", "/api/users", adminToken, userBody("dave", "admin")).status, 200u);
    std::string daveToken = loginToken("dave", "pw12345");
    ASSERT_FALSE(daveToken.empty());
    // Using the token before the change matters: if the later requests were answered from what was
    // remembered here, they would still see an admin and the test would fail.
    ASSERT_EQ(call("GET", "/api/users", daveToken).status, 200u);  // cached as an admin
    ASSERT_EQ(c.change().status, 200u);
    auto r = call("GET", "/uptime", daveToken);
    EXPECT_EQ(r.status, c.uptime) << r.body;
    // A 401 from /uptime means the user itself is no longer accepted. The demoted user passes here
    // and gets its 401 from the admin-only list.
    if (c.uptime == 401) {
      EXPECT_EQ(r.body, cm(401, "user is unknown or disabled"));
    }
    r = call("GET", "/api/users", daveToken);
    EXPECT_EQ(r.status, c.listUsers) << r.body;
    r = call("GET", "/refresh_token", daveToken);
    EXPECT_EQ(r.status, c.refresh) << r.body;
    if (r.status == 200) {
      // The refreshed token carries the stored group.
      std::string t = nlohmann::json::parse(r.body)["token"];
      // A token is three parts joined by dots, and the claims are the middle one. In "aaa.bbbb.cc"
      // the dots are at 3 and 8, so substr(4, 8 - 3 - 1) takes the four characters "bbbb".
      auto first = t.find('.');
      auto claims = nlohmann::json::parse(
          *jwt::base64UrlDecode(t.substr(first + 1, t.find('.', first + 1) - first - 1)));
      EXPECT_EQ(claims["group"], c.name == "demoted" ? "viewer" : "admin");
    }
    // A fresh login must agree with the old token's fate: it is refused for a disabled or deleted
    // user, while a demoted one can still log in.
    EXPECT_EQ(loginToken("dave", "pw12345").empty(), c.name == "disabled" || c.name == "deleted");
  }
}

// The default users keep their tokens working as before: the technical account's long-lived token
// passes the guard with its stored group.
TEST_F(UsersTest, DefaultUsersTokensKeepWorking) {
  std::string xmv = loginToken("adminXMV", "xmvpw", "/loginComponent15Years");
  ASSERT_FALSE(xmv.empty());
  EXPECT_EQ(call("GET", "/uptime", xmv).status, 200u);
  EXPECT_EQ(call("GET", "/api/users", xmv).status, 401u);  // a viewer, as stored
  EXPECT_EQ(call("GET", "/api/users", adminToken).status, 200u);
}

TEST_F(UsersTest, GetAndDelete) {
  // A missing user is answered with status 200, so the body is what tells it apart from a found
  // one.
  auto r = call("GET", "/api/users/nobody", adminToken);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, cm(200, "User not found"));
  r = call("DELETE", "/api/users/admin", adminToken);
  EXPECT_EQ(r.status, 200u);
  // This reply is a bare sentence, unlike the JSON object of the other answers, so cm() is not
  // used.
  EXPECT_EQ(r.body, "We cannot delete the default 'admin' user");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(stored("admin"), "");
  r = call("DELETE", "/api/users/nobody", adminToken);
  EXPECT_EQ(r.body, cm(200, "User not found"));
  // adminXMV is hidden from the list but not protected: unlike admin, it can be deleted.
  r = call("DELETE", "/api/users/adminXMV", adminToken);
  EXPECT_EQ(r.body, cm(200, "Success to delete user"));
  EXPECT_EQ(stored("adminXMV"), "");
  EXPECT_TRUE(log.contains("apiDeleteUser - [admin][admin] deleting user adminXMV"));
  EXPECT_TRUE(log.contains("==> apiDeleteUser - [adminXMV] took"));
  // A name with an encoded slash is one path segment after decoding: no route.
  EXPECT_EQ(call("DELETE", "/api/users/a%2Fb", adminToken).status, 404u);
}

// Without the users bucket (or its whole database) nothing can be consulted: the caller's token
// decides, and a user that cannot be found is "User not found", as before.
TEST_F(UsersTest, GetUserWithoutTheUserBucket) {
  ASSERT_TRUE(store->deleteBucket("discovery", "user"));
  // The bucket was removed directly in the store, not through a route, so remembered users are
  // dropped by hand to make the next request consult the store.
  issuers.dropUserCache();
  auto r = call("GET", "/api/users/john", adminToken);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, cm(200, "User not found"));
  EXPECT_TRUE(log.contains("apiGetUser - [admin][admin] User john not found"));
  // The whole database deleted through the store administration: the same.
  ASSERT_EQ(call("DELETE", "/v1/db/discovery", adminToken).status, 200u);
  r = call("GET", "/api/users/admin", adminToken);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, cm(200, "User not found"));
  // With no database the list is an empty array, not an error.
  EXPECT_EQ(call("GET", "/api/users", adminToken).body, "[]");
}

// A password change, or the name deleted and made anew, ends the tokens issued before; an update
// that keeps the password keeps them. The default records of an older store have no stamp and
// keep their tokens until their password changes.
TEST_F(UsersTest, PasswordChangeOrRecreateEndsOlderTokens) {
  const std::string revoked = cm(401, "token was issued before the user's last change");
  ASSERT_EQ(call("POST", "/api/users", adminToken, userBody("dave", "admin")).status, 200u);
  std::string first = loginToken("dave", "pw12345");
  // Just the full name differs from the POST above, so the first token must survive this update.
  ASSERT_EQ(call("PATCH", "/api/users", adminToken,
                 userBody("dave", "admin", "pw12345", "true", "Dave D"))
                .status,
            200u);
  EXPECT_EQ(call("GET", "/uptime", first).status, 200u);
  // Dave changes his password with his own token, which is accepted for this request and refused
  // from the next one on.
  ASSERT_EQ(call("PATCH", "/api/users", first, userBody("dave", "admin", "pw-new")).status, 200u);
  EXPECT_EQ(call("GET", "/uptime", first).body, revoked);
  std::string second = loginToken("dave", "pw-new");
  EXPECT_EQ(call("GET", "/uptime", second).status, 200u);
  ASSERT_EQ(call("DELETE", "/api/users/dave", adminToken).status, 200u);
  ASSERT_EQ(call("POST", "/api/users", adminToken, userBody("dave", "admin", "pw-new")).status,
            200u);
  // The new record has the same name, group and password as the deleted one. The older token is
  // still refused, so it is tied to that one record and not to its contents.
  EXPECT_EQ(call("GET", "/uptime", second).body, revoked);
  EXPECT_EQ(call("GET", "/uptime", loginToken("dave", "pw-new")).status, 200u);

  ASSERT_EQ(parseUserRecord(stored("admin"))->stamp, "");
  ASSERT_EQ(call("PATCH", "/api/users", adminToken, userBody("admin", "admin", "adminpw")).status,
            200u);
  // An update that keeps the password also keeps the missing stamp. Adding one here would end the
  // default user's existing tokens.
  EXPECT_EQ(parseUserRecord(stored("admin"))->stamp, "");
  EXPECT_EQ(call("GET", "/api/users", adminToken).status, 200u);
  // This ends adminToken itself, so any later request in this test would need a new login.
  ASSERT_EQ(call("PATCH", "/api/users", adminToken, userBody("admin", "admin", "adminpw2")).status,
            200u);
  EXPECT_EQ(call("GET", "/api/users", adminToken).body, revoked);
}

TEST_F(UsersTest, FifteenYearTokenManagesUsers) {
  std::string t = loginToken("admin", "adminpw", "/loginComponent15Years");
  // Ten years of 365 days, well past an ordinary session but inside the fifteen years of this
  // token. The clock must move after the login, since the token's life is counted from its issue.
  clock.advance(24h * 365 * 10);
  EXPECT_EQ(call("GET", "/api/users", t).status, 200u);
}

}  // namespace
}  // namespace ardentis::api
