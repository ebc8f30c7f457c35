// Login, guard, refresh and the built-in routes of the agent's route table, over HTTP.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "api_fixture.h"
#include "ardentis/agent.h"
#include "ardentis/api/docs.h"
#include "ardentis/api/password.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/user_record.h"
#include "support/test_agent.h"

namespace ardentis::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kRealmHeader = "JWT realm=Kelvoran discovery auth Middleware";

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    log.attach(logger);
    auto [priv, pub] = makeRsaPem();
    keys = *jwt::KeyPair::fromPem(priv, pub);
    addUser("admin", "admin", "s3cret-Pass", "true", "Admin \"Boss\"");
    addUser("viewer1", "viewer", "viewpass", "true", "Viewer One");
    addUser("off", "viewer", "offpass", "false", "");
    addUser("offcap", "viewer", "offpass", "False", "");
    issuers = buildIssuers(
        keys, clock, logger,
        [this](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
          std::lock_guard lock(usersMu);
          if (storeDown) return std::unexpected(std::string("store is down"));
          auto it = users.find(name);
          return it == users.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    agent.emplace(testsupport::TestAgentParts{
        .logger = &logger,
        .clock = &clock,
    });
    router = routerAPI(*agent, issuers);
    server = std::make_unique<RunningServer>(*router);
  }

  void addUser(const std::string& name, const std::string& group, const std::string& pwd,
               const std::string& enabled, const std::string& fullName,
               const std::string& stamp = "") {
    UserRecord r;
    r.name = name;
    r.group = group;
    r.password = hashAndSalt(pwd, logger);
    r.enabled = enabled;
    r.email = name + "@example.com";
    r.fullName = fullName;
    r.stamp = stamp;
    {
      std::lock_guard lock(usersMu);
      users[name] = userRecordJson(r);
    }
    issuers.dropUserCache();
  }

  uint16_t port() const { return server->port; }

  Response login(const std::string& route, const std::string& user, const std::string& pwd,
                 const std::string& source = "") {
    nlohmann::json body = {{"username", user}, {"password", pwd}};
    return send(port(),
                {"POST", route, body.dump(), {{"Content-Type", "application/json"}}, source});
  }

  std::string tokenOf(const Response& r) {
    return nlohmann::json::parse(r.body).at("token").get<std::string>();
  }

  nlohmann::json payloadOf(const std::string& token) {
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    return nlohmann::json::parse(
        *jwt::base64UrlDecode(token.substr(first + 1, second - first - 1)));
  }

  Response getWithBearer(const std::string& target, const std::string& token) {
    return get(port(), target, {{"Authorization", "Bearer " + token}});
  }

  int64_t nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }

  common::FakeClock clock;
  Logger logger;
  CapturedLog log;
  std::shared_ptr<const jwt::KeyPair> keys;
  std::mutex usersMu;
  std::map<std::string, std::string> users;
  bool storeDown = false;  // the lookup cannot consult the records
  Issuers issuers;
  std::optional<testsupport::TestAgent> agent;
  std::unique_ptr<Router> router;
  std::unique_ptr<RunningServer> server;
};

TEST_F(AuthTest, PingIsOpen) {
  auto r = get(port(), "/ping");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"message":"pong"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(AuthTest, LoginJsonReplyAndCookie) {
  auto r = login("/login", "admin", "s3cret-Pass");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::string token = tokenOf(r);
  std::string expected = R"({"code":200,"expire":")" + formatRfc3339Local(nowSeconds() + 900) +
                         R"(","token":")" + token + R"("})";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Set-Cookie"),
            "jwt=" + token + "; Path=/; Max-Age=900; HttpOnly; SameSite=Strict");
  // Claims, keys in byte order.
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  EXPECT_EQ(*jwt::base64UrlDecode(token.substr(0, first)), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(*jwt::base64UrlDecode(token.substr(first + 1, second - first - 1)),
            R"({"email":"admin@example.com","exp":)" + std::to_string(nowSeconds() + 900) +
                R"(,"fullName":"Admin \"Boss\"","group":"admin","id":"admin","orig_iat":)" +
                std::to_string(nowSeconds()) + "}");
  // Neither the password nor the token reach the log.
  EXPECT_FALSE(log.contains("s3cret-Pass"));
  EXPECT_FALSE(log.contains(token));
}

TEST_F(AuthTest, LoginWithFormFields) {
  auto r = send(port(), {"POST",
                         "/login",
                         "username=viewer1&password=viewpass",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(payloadOf(tokenOf(r))["group"], "viewer");
}

TEST_F(AuthTest, LoginWithMultipartFields) {
  const std::string boundary = "----b0undary";
  auto part = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
  } cases[] = {
      {"fields",
       part("username", "viewer1") + part("password", "viewpass") + "--" + boundary + "--\r\n",
       200},
      {"other fields around",
       "preamble\r\n" + part("x", "1") + part("username", "viewer1") +
           part("password", "viewpass") + "--" + boundary + "--\r\n",
       200},
      {"wrong password",
       part("username", "viewer1") + part("password", "nope") + "--" + boundary + "--\r\n", 401},
      {"no password", part("username", "viewer1") + "--" + boundary + "--\r\n", 401},
      {"unterminated",
       part("username", "viewer1") + "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nviewpass",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(port(), {"POST",
                           "/login",
                           c.body,
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (r.status == 200) {
      EXPECT_EQ(payloadOf(tokenOf(r))["group"], "viewer");
    }
  }
}

// Failed logins against the real server from several source addresses: only the address that
// failed is slowed down, the right password from it still gets in, and every failure, throttled
// or not, is the login's one fixed reply.
TEST_F(AuthTest, FailedLoginsAreSlowedDownPerAddressAndName) {
  using Clock = std::chrono::steady_clock;
  const std::string fixed = R"({"code":401,"message":"incorrect Username or Password"})";
  auto timed = [&](const std::string& user, const std::string& pwd, const std::string& source) {
    const auto start = Clock::now();
    auto r = login("/api/auth", user, pwd, source);
    return std::pair{r, Clock::now() - start};
  };
  for (int i = 0; i < LoginThrottle::kFreePairFailures; ++i)
    ASSERT_EQ(login("/login", "admin", "guess" + std::to_string(i), "127.0.0.2").status, 401u);
  EXPECT_FALSE(log.contains("too many failed logins"));
  // The next failure of the pair is answered a second later, with the same reply and header.
  auto [slow, took] = timed("admin", "guess-last", "127.0.0.2");
  EXPECT_EQ(slow.status, 401u);
  EXPECT_EQ(slow.body, fixed);
  EXPECT_EQ(slow.header("WWW-Authenticate"), kRealmHeader);
  EXPECT_GE(took, 1s);
  EXPECT_TRUE(log.contains("login - [127.0.0.2][admin] too many failed logins"));
  // The right password gets in from that address, and from any other.
  EXPECT_EQ(login("/login", "admin", "s3cret-Pass", "127.0.0.3").status, 200u);
  EXPECT_EQ(login("/login", "admin", "s3cret-Pass", "127.0.0.2").status, 200u);
  // Success forgot the pair: its next failure is answered at once again (no throttle to wait
  // for; the reply is the same).
  EXPECT_EQ(login("/login", "admin", "again", "127.0.0.2").status, 401u);
  EXPECT_FALSE(log.contains("guess-last"));
}

// The webserver relays its users' logins: their typos throttle its address, but its own account,
// which has not failed from there, still logs in; a name that has failed too often from that
// address is refused with the fixed reply until the throttle ends.
TEST_F(AuthTest, TyposRelayedByOneAddressDoNotStopItsOwnAccount) {
  const std::string relay = "127.0.0.4";
  addUser("adminXMV", "viewer", "xmv-pass", "true", "Kelvoran token admin");
  const int pairFailures = LoginThrottle::kFreePairFailures + 1;
  for (int i = 0; i < pairFailures; ++i)
    ASSERT_EQ(login("/api/auth", "viewer1", "typo", relay).status, 401u);
  // Typos of other users up to the address's allowance, and one more: the address is throttled.
  for (int i = pairFailures; i <= LoginThrottle::kFreeAddressFailures; ++i)
    ASSERT_EQ(login("/api/auth", "user" + std::to_string(i), "typo", relay).status, 401u);
  EXPECT_EQ(login("/api/auth", "adminXMV", "xmv-pass", relay).status, 200u);
  auto refused = login("/api/auth", "viewer1", "viewpass", relay);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"code":401,"message":"incorrect Username or Password"})");
  EXPECT_EQ(login("/api/auth", "viewer1", "viewpass", "127.0.0.5").status, 200u);
  clock.advance(LoginThrottle::kMaxAddressThrottle);
  EXPECT_EQ(login("/api/auth", "viewer1", "viewpass", relay).status, 200u);
}

// The throttle's decisions, on a fake clock.
TEST(LoginThrottleTest, DelaysGrowPerPairAndNeverTouchOtherAddresses) {
  common::FakeClock clock;
  LoginThrottle t(clock);
  const std::chrono::milliseconds expected[] = {0s, 0s, 0s, 1s, 2s, 4s, 8s, 8s};
  for (auto want : expected) EXPECT_EQ(t.failed("10.0.0.1", "admin"), want);
  EXPECT_FALSE(t.check("10.0.0.1", "admin").refused);  // the address has not failed enough
  EXPECT_EQ(t.failed("10.0.0.2", "admin"), 0s);        // another address: a fresh count
  EXPECT_EQ(t.failed("10.0.0.1", "root"), 0s);         // another name: a fresh count
  t.succeeded("10.0.0.1", "admin");
  EXPECT_EQ(t.failed("10.0.0.1", "admin"), 0s);
  // Quiet for a quarter of an hour: forgotten.
  for (int i = 0; i < 5; ++i) t.failed("10.0.0.9", "x");
  clock.advance(LoginThrottle::kForget + 1s);
  EXPECT_EQ(t.failed("10.0.0.9", "x"), 0s);
}

TEST(LoginThrottleTest, AddressThrottleRefusesOnlyNamesPastTheirAllowance) {
  common::FakeClock clock;
  LoginThrottle t(clock);
  const int free = LoginThrottle::kFreeAddressFailures;
  for (int i = 0; i < free; ++i) EXPECT_EQ(t.failed("10.0.0.1", "u" + std::to_string(i)), 0s);
  EXPECT_FALSE(t.check("10.0.0.1", "u0").refused);
  bool started = false;
  EXPECT_EQ(t.failed("10.0.0.1", "mallory", &started), 1s);  // the address: 1 s
  EXPECT_TRUE(started);
  for (auto want : {2s, 4s, 8s}) EXPECT_EQ(t.failed("10.0.0.1", "mallory", &started), want);
  EXPECT_TRUE(started);  // mallory's pair just passed its allowance
  auto v = t.check("10.0.0.1", "mallory");
  EXPECT_TRUE(v.refused);
  EXPECT_EQ(v.delay, 8s);
  EXPECT_FALSE(t.check("10.0.0.1", "adminXMV").refused);  // never failed from there
  EXPECT_FALSE(t.check("10.0.0.1", "u0").refused);        // within its allowance
  EXPECT_FALSE(t.check("10.0.0.2", "mallory").refused);   // another address
  // The throttle (8 s after the 24th failure of the address) ends; the next failure starts one
  // twice as long.
  clock.advance(8s);
  EXPECT_FALSE(t.check("10.0.0.1", "mallory").refused);
  EXPECT_EQ(t.failed("10.0.0.1", "mallory"), 8s);
  clock.advance(15s);
  EXPECT_TRUE(t.check("10.0.0.1", "mallory").refused);
  clock.advance(1s);
  EXPECT_FALSE(t.check("10.0.0.1", "mallory").refused);
}

TEST(LoginThrottleTest, TyposFollowedByTheRightPasswordAreNotCharged) {
  common::FakeClock clock;
  LoginThrottle t(clock);
  for (int i = 0; i < 3 * LoginThrottle::kFreeAddressFailures; ++i) {
    const std::string user = "u" + std::to_string(i);
    EXPECT_EQ(t.failed("10.0.0.1", user), 0s) << i;
    t.succeeded("10.0.0.1", user);
  }
  EXPECT_EQ(t.failed("10.0.0.1", "x"), 0s);
}

// One host holds a whole IPv6 /64: it is counted as one address.
TEST(LoginThrottleTest, IPv6AddressesCountByTheirSlash64) {
  common::FakeClock clock;
  LoginThrottle t(clock);
  for (int i = 0; i < LoginThrottle::kFreeAddressFailures; ++i)
    t.failed("2001:db8:0:1::" + std::to_string(i + 1), "u" + std::to_string(i));
  EXPECT_EQ(t.failed("2001:db8:0:1:ffff::1", "z"), 1s);
  EXPECT_EQ(t.failed("2001:db8:0:2::1", "z"), 0s);
}

// A full table makes room from entries below their allowance, never from a live throttle; when
// every entry holds one, a new source is answered with the longest delay.
TEST(LoginThrottleTest, EvictionNeverLiftsALiveThrottle) {
  common::FakeClock clock;
  LoginThrottle t(clock, 16);
  for (int i = 0; i <= LoginThrottle::kFreePairFailures; ++i) t.failed("10.0.0.1", "admin");
  // A spray of fresh names from fresh addresses cycles through the rest of the table.
  for (int i = 0; i < 1000; ++i) {
    t.failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "n");
    ASSERT_LE(t.size(), 16u);
  }
  EXPECT_EQ(t.failed("10.0.0.1", "admin"), 2s);  // the pair's count survived: 5th failure
  // Fill the table with live throttles: pairs past their allowance.
  for (int a = 2; a < 30; ++a)
    for (int i = 0; i <= LoginThrottle::kFreePairFailures; ++i)
      t.failed("10.0.0." + std::to_string(a), "admin");
  EXPECT_EQ(t.failed("10.2.0.1", "newcomer"), LoginThrottle::kMaxDelay);
  EXPECT_LE(t.size(), 16u);
  EXPECT_EQ(t.failed("10.0.0.1", "admin"), 4s);
  // Once they have been quiet long enough, they make room again.
  clock.advance(LoginThrottle::kForget + 1s);
  EXPECT_EQ(t.failed("10.2.0.1", "newcomer"), 0s);
}

// A token is bound to the record it was issued for: a new stamp (a password change, the name
// deleted and made anew) ends it; a record without a stamp (an older store) takes any token.
TEST_F(AuthTest, TokensAreBoundToTheRecordTheyWereIssuedFor) {
  const std::string revoked =
      R"({"code":401,"message":"token was issued before the user's last change"})";
  addUser("carol", "viewer", "pw-1", "true", "Carol", "stamp-1");
  std::string first = tokenOf(login("/login", "carol", "pw-1"));
  EXPECT_EQ(payloadOf(first)["stamp"], "stamp-1");
  EXPECT_EQ(getWithBearer("/uptime", first).status, 200u);
  addUser("carol", "viewer", "pw-2", "true", "Carol", "stamp-2");
  for (const char* target : {"/uptime", "/refresh_token"}) {
    auto r = getWithBearer(target, first);
    EXPECT_EQ(r.status, 401u) << target;
    EXPECT_EQ(r.body, revoked) << target;
    EXPECT_EQ(r.header("WWW-Authenticate"), kRealmHeader);
  }
  EXPECT_EQ(getWithBearer("/uptime", tokenOf(login("/login", "carol", "pw-2"))).status, 200u);

  // An older record without a stamp: its tokens, with or without a stamp claim, pass.
  std::string legacy = tokenOf(login("/login", "viewer1", "viewpass"));
  EXPECT_FALSE(payloadOf(legacy).contains("stamp"));
  EXPECT_EQ(getWithBearer("/uptime", legacy).status, 200u);
  EXPECT_EQ(getWithBearer("/uptime", *keys->sign(R"({"exp":)" + std::to_string(nowSeconds() + 60) +
                                                 R"(,"id":"viewer1","stamp":"x"})"))
                .status,
            200u);
  // Once the record gets a stamp, the tokens issued before it are refused.
  addUser("viewer1", "viewer", "viewpass2", "true", "Viewer One", "stamp-3");
  EXPECT_EQ(getWithBearer("/uptime", legacy).body, revoked);
}

// Where the user records cannot be consulted (a store error, no users bucket), the token's own
// claims decide, as before tokens were checked against the store; where they can, a deleted
// user's token stays refused.
TEST_F(AuthTest, WhenTheRecordsCannotBeConsultedTheClaimsDecide) {
  std::string token = tokenOf(login("/login", "admin", "s3cret-Pass"));
  std::string viewer = tokenOf(login("/login", "viewer1", "viewpass"));
  {
    std::lock_guard lock(usersMu);
    users.erase("viewer1");
    storeDown = true;
  }
  issuers.dropUserCache();
  EXPECT_EQ(getWithBearer("/uptime", token).status, 200u);
  EXPECT_EQ(getWithBearer("/uptime", viewer).status, 200u);
  auto r = getWithBearer("/refresh_token", token);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(payloadOf(tokenOf(r))["group"], "admin");
  // No login can be checked meanwhile; those failures are not the clients' and are not counted.
  for (int i = 0; i <= LoginThrottle::kFreePairFailures; ++i)
    EXPECT_EQ(login("/login", "admin", "s3cret-Pass").status, 401u);
  EXPECT_FALSE(log.contains("too many failed logins"));
  {
    std::lock_guard lock(usersMu);
    storeDown = false;
  }
  issuers.dropUserCache();
  EXPECT_EQ(getWithBearer("/uptime", viewer).body,
            R"({"code":401,"message":"user is unknown or disabled"})");
  EXPECT_EQ(getWithBearer("/uptime", token).status, 200u);
  EXPECT_EQ(login("/login", "admin", "s3cret-Pass").status, 200u);
}

// A token taken from the "jwt" cookie does not pass on a request that another origin's page made;
// a token in the header or the query (how the webserver and the dashboard send it) does.
TEST_F(AuthTest, CookieTokensFromAnotherOriginAreRefused) {
  const std::string token = tokenOf(login("/login", "admin", "s3cret-Pass"));
  const std::string cookie = "jwt=" + token;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, method, target;
    Headers headers;
    unsigned status;  // 404: the guard let it through to the not-found handler
  } cases[] = {
      {"own origin", "POST", "/x", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1"}}, 404},
      {"own origin, other case",
       "DELETE",
       "/x",
       {{"Cookie", cookie}, {"Origin", "HTTP://127.0.0.1"}},
       404},
      {"other site", "POST", "/x", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"same host, other port",
       "POST",
       "/x",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:8080"}},
       403},
      {"opaque origin", "PATCH", "/x", {{"Cookie", cookie}, {"Origin", "null"}}, 403},
      {"other scheme", "POST", "/x", {{"Cookie", cookie}, {"Origin", "https://127.0.0.1"}}, 403},
      {"no origin, no referer", "POST", "/x", {{"Cookie", cookie}}, 403},
      {"own referer", "POST", "/x", {{"Cookie", cookie}, {"Referer", "http://127.0.0.1/ui/"}}, 404},
      {"foreign referer",
       "POST",
       "/x",
       {{"Cookie", cookie}, {"Referer", "http://127.0.0.1.evil.example/"}},
       403},
      {"marked cross-site",
       "POST",
       "/x",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"marked same-origin",
       "POST",
       "/x",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}},
       404},
      {"read, no origin", "GET", "/uptime", {{"Cookie", cookie}}, 200},
      {"read from another site",
       "GET",
       "/uptime",
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
       403},
      {"read marked same-site",
       "GET",
       "/uptime",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"bearer from another site",
       "POST",
       "/x",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}},
       404},
      {"query from another site",
       "POST",
       "/x?token=" + token,
       {{"Origin", "http://evil.example"}},
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(port(), {c.method, c.target, "", c.headers});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"code":403,"message":"cross-origin request refused"})");
    }
  }
}

// In HTTPS mode the cookie is Secure too, and the agent's own origin is its https:// one.
TEST_F(AuthTest, HttpsCookieIsSecure) {
  Issuers tls = buildIssuers(
      keys, clock, logger,
      [this](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
        std::lock_guard lock(usersMu);
        return users.at(name);
      },
      true);
  RawRequest req{http::verb::post, "/login", 11};
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"username":"admin","password":"s3cret-Pass"})";
  Context ctx(req, "/login", "");
  tls.authMiddleware->login(ctx);
  ASSERT_EQ(ctx.reply().status, 200u) << ctx.reply().body;
  std::string token = nlohmann::json::parse(ctx.reply().body)["token"];
  ASSERT_EQ(ctx.reply().headers.size(), 1u);
  EXPECT_EQ(ctx.reply().headers[0].second,
            "jwt=" + token + "; Path=/; Max-Age=900; HttpOnly; SameSite=Strict; Secure");
  for (auto [origin, refused] : {std::pair{"https://agent.example:8070", false},
                                 std::pair{"http://agent.example:8070", true}}) {
    RawRequest post{http::verb::post, "/setsetting", 11};
    post.set(http::field::host, "agent.example:8070");
    post.set(http::field::cookie, "jwt=" + token);
    post.set(http::field::origin, origin);
    Context g(post, "/setsetting", "");
    tls.authMiddleware->guard(g);
    EXPECT_EQ(g.aborted(), refused) << origin;
  }
}

// An unknown name goes through the same password comparison as a known one.
TEST_F(AuthTest, UnknownUserCostsAComparison) {
  const std::string mismatch = "hashedPassword is not the hash of the given password";
  ASSERT_FALSE(log.contains(mismatch));
  EXPECT_EQ(login("/login", "no-such-user", "whatever").status, 401u);
  EXPECT_TRUE(log.contains(mismatch));
}

TEST(RedactTarget, SecretLookingParametersAreHidden) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b", "/a/b"},
      {"/a?x=1", "/a?x=1"},
      {"/a?token=abc.def&x=1", "/a?token=REDACTED&x=1"},
      {"/a?x=1&password=p%20w&api_key=k&Secret=s&jwt=j&tok=t",
       "/a?x=1&password=REDACTED&api_key=REDACTED&Secret=REDACTED&jwt=REDACTED&tok=t"},
      {"/a?%74oken=abc", "/a?%74oken=REDACTED"},
      {"/a?token", "/a?token"},
      {"/a?&&token=1&", "/a?&&token=REDACTED&"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactTarget(c.in), c.out) << c.in;
}

TEST_F(AuthTest, LoginFailures) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  } cases[] = {
      {"no password", R"({"username":"admin"})", "missing Username or Password"},
      {"empty password", R"({"username":"admin","password":""})", "missing Username or Password"},
      {"no username", R"({"password":"x"})", "missing Username or Password"},
      {"not json", R"({"username":)", "missing Username or Password"},
      {"number", R"({"username":1,"password":"x"})", "missing Username or Password"},
      {"wrong password", R"({"username":"admin","password":"nope"})",
       "incorrect Username or Password"},
      {"unknown user", R"({"username":"ghost","password":"x"})", "incorrect Username or Password"},
      {"disabled", R"({"username":"off","password":"offpass"})", "incorrect Username or Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/login", "/api/auth", "/loginComponent"}) {
      auto r = send(port(), {"POST", route, c.body, {{"Content-Type", "application/json"}}});
      EXPECT_EQ(r.status, 401u);
      EXPECT_EQ(r.body, R"({"code":401,"message":")" + c.message + R"("})");
      EXPECT_TRUE(r.header("WWW-Authenticate").starts_with("JWT realm=Kelvoran discovery auth"));
      EXPECT_EQ(r.header("Set-Cookie"), "");
    }
  }
  // "False" with a capital F does not disable the user.
  EXPECT_EQ(login("/login", "offcap", "offpass").status, 200u);
  EXPECT_FALSE(log.contains("offpass"));
}

TEST_F(AuthTest, IssuerLifetimes) {
  struct Case {
    std::string route;
    int64_t lifetime;
  } cases[] = {{"/login", 900},
               {"/api/auth", 900},
               {"/loginComponent", 5184000},
               {"/loginComponent1Year", 31536000},
               {"/loginComponent15Years", 473040000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = login(c.route, "viewer1", "viewpass");
    ASSERT_EQ(r.status, 200u);
    auto p = payloadOf(tokenOf(r));
    EXPECT_EQ(p["exp"].get<int64_t>() - p["orig_iat"].get<int64_t>(), c.lifetime);
    EXPECT_EQ(r.header("Set-Cookie"), "jwt=" + tokenOf(r) +
                                          "; Path=/; Max-Age=" + std::to_string(c.lifetime) +
                                          "; HttpOnly; SameSite=Strict");
    // Every issuer's token passes the guard.
    EXPECT_EQ(getWithBearer("/uptime", tokenOf(r)).status, 200u);
  }
  EXPECT_TRUE(log.contains("==> auth took"));
}

TEST_F(AuthTest, TokenLookupOrder) {
  std::string token = tokenOf(login("/login", "admin", "s3cret-Pass"));
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  } cases[] = {
      {"bearer", "/uptime", {{"Authorization", "Bearer " + token}}, 200, R"({"uptime":"0s"})"},
      {"query", "/uptime?token=" + token, {}, 200, R"({"uptime":"0s"})"},
      {"cookie", "/uptime", {{"Cookie", "a=b; jwt=" + token}}, 200, R"({"uptime":"0s"})"},
      {"word Token",
       "/uptime",
       {{"Authorization", "Token " + token}},
       401,
       R"({"code":401,"message":"cookie token is empty"})"},
      {"bad header, query",
       "/uptime?token=" + token,
       {{"Authorization", "Token " + token}},
       200,
       R"({"uptime":"0s"})"},
      {"nothing", "/uptime", {}, 401, R"({"code":401,"message":"cookie token is empty"})"},
      {"garbage",
       "/uptime",
       {{"Authorization", "Bearer abc"}},
       401,
       R"({"code":401,"message":"token contains an invalid number of segments"})"},
      // More than two words is no bearer header at all: never taken as a token.
      {"three words",
       "/uptime",
       {{"Authorization", "Bearer " + token + " x"}},
       401,
       R"({"code":401,"message":"cookie token is empty"})"},
      {"three words, query",
       "/uptime?token=" + token,
       {{"Authorization", "Bearer a b"}},
       200,
       R"({"uptime":"0s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(port(), c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), kRealmHeader);
    }
  }
}

TEST_F(AuthTest, ExpiredAndForgedTokens) {
  std::string token = tokenOf(login("/login", "admin", "s3cret-Pass"));
  auto [otherPriv, otherPub] = makeRsaPem();
  auto otherKeys = *jwt::KeyPair::fromPem(otherPriv, otherPub);
  auto p = payloadOf(token);
  common::JsonWriter w;
  writeGoJson(w, p);
  std::string forged = *otherKeys->sign(w.str());

  auto encode = [](std::string_view header, std::string_view payload) {
    return jwt::base64UrlEncode(header) + "." + jwt::base64UrlEncode(payload);
  };
  std::string none = encode(R"({"alg":"none","typ":"JWT"})", w.str()) + ".";
  // HS256 "signed" with the public key text as the secret: the classic confusion attack.
  std::string hs = encode(R"({"alg":"HS256","typ":"JWT"})", w.str()) + ".c2ln";
  // Payload swapped under a genuine signature.
  std::string tampered = token;
  {
    auto first = tampered.find('.');
    auto second = tampered.find('.', first + 1);
    auto q = p;
    q["group"] = "admin2";
    common::JsonWriter w2;
    writeGoJson(w2, q);
    tampered =
        tampered.substr(0, first + 1) + jwt::base64UrlEncode(w2.str()) + tampered.substr(second);
  }
  // Signed by our key but without exp / with a text exp.
  std::string noExp = *keys->sign(R"({"group":"admin","id":"admin","orig_iat":1})");
  std::string textExp = *keys->sign(R"({"exp":"soon","group":"admin","id":"admin"})");
  std::string notYet = *keys->sign(R"({"exp":99999999999,"id":"admin","nbf":99999999990})");

  struct Case {
    std::string name;
    std::string token;
    unsigned status;
    std::string message;
  } cases[] = {
      {"other key", forged, 401, "crypto/rsa: verification error"},
      {"alg none", none, 401, "invalid signing algorithm"},
      {"alg HS256", hs, 401, "invalid signing algorithm"},
      {"tampered", tampered, 401, "crypto/rsa: verification error"},
      {"no exp", noExp, 400, "missing exp field"},
      {"text exp", textExp, 400, "exp must be float64 format"},
      {"not yet valid", notYet, 401, "Token is not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = getWithBearer("/uptime", c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body,
              R"({"code":)" + std::to_string(c.status) + R"(,"message":")" + c.message + R"("})");
    EXPECT_EQ(r.header("WWW-Authenticate"), kRealmHeader);
  }
  // The genuine token works until its expiry (also after being cached), then stops.
  EXPECT_EQ(getWithBearer("/uptime", token).status, 200u);
  clock.advance(899s);
  EXPECT_EQ(getWithBearer("/uptime", token).status, 200u);
  clock.advance(1s);
  auto r = getWithBearer("/uptime", token);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"code":401,"message":"Token is expired"})");
  EXPECT_EQ(r.header("WWW-Authenticate"), kRealmHeader);
}

TEST_F(AuthTest, RefreshToken) {
  std::string token = tokenOf(login("/login", "admin", "s3cret-Pass"));
  clock.advance(10min);
  auto r = get(port(), "/refresh_token", {{"Cookie", "jwt=" + token}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = nlohmann::ordered_json::parse(r.body);
  std::string fresh = j["token"];
  EXPECT_EQ(r.body, R"({"code":200,"cookie":")" + token + R"(","expire":")" +
                        formatRfc3339Local(nowSeconds() + 900) +
                        R"(","message":"refresh successfully","token":")" + fresh + R"("})");
  EXPECT_EQ(r.header("Set-Cookie"),
            "jwt=" + fresh + "; Path=/; Max-Age=900; HttpOnly; SameSite=Strict");
  auto p = payloadOf(fresh);
  EXPECT_EQ(p["orig_iat"].get<int64_t>(), nowSeconds());
  EXPECT_EQ(p["exp"].get<int64_t>(), nowSeconds() + 900);
  EXPECT_EQ(p["group"], "admin");
  EXPECT_EQ(getWithBearer("/uptime", fresh).status, 200u);

  // An expired token whose orig_iat is recent enough is refreshed too; no cookie: empty field.
  clock.advance(10min);  // fresh: 10 min old; the first token: expired
  auto again = getWithBearer("/refresh_token", fresh);
  ASSERT_EQ(again.status, 200u);
  EXPECT_TRUE(again.body.starts_with(R"({"code":200,"cookie":"","expire":")"));
  EXPECT_TRUE(log.contains("RefreshResponse with error http: named cookie not present"));

  // 16 minutes after its login a token cannot be refreshed, expired or not.
  auto comp = tokenOf(login("/loginComponent", "admin", "s3cret-Pass"));
  clock.advance(16min);
  for (const auto& t : {comp, fresh}) {
    auto late = getWithBearer("/refresh_token", t);
    EXPECT_EQ(late.status, 401u);
    EXPECT_EQ(late.body, R"({"code":401,"message":"token is expired"})");
  }
  // A forged token is not refreshed.
  auto [otherPriv, otherPub] = makeRsaPem();
  auto otherKeys = *jwt::KeyPair::fromPem(otherPriv, otherPub);
  std::string forged =
      *otherKeys->sign(R"({"exp":1,"id":"admin","orig_iat":)" + std::to_string(nowSeconds()) + "}");
  EXPECT_EQ(getWithBearer("/refresh_token", forged).status, 401u);
}

// Time claims far outside the 64-bit range of seconds (signed by our key, so past the signature
// check) are compared as saturated whole seconds, never converted out of range.
TEST_F(AuthTest, TimeClaimsBeyondTheIntegerRange) {
  const std::string now = std::to_string(nowSeconds());
  struct Case {
    std::string route;
    std::string claims;
    unsigned status;
  } cases[] = {
      {"/uptime", R"({"exp":1e300,"group":"admin","id":"admin"})", 200},
      {"/uptime", R"({"exp":18446744073709551616,"group":"admin","id":"admin"})", 200},
      {"/uptime", R"({"exp":-1e300,"group":"admin","id":"admin"})", 401},
      {"/refresh_token", R"({"exp":1e300,"id":"admin","orig_iat":1e300})", 200},
      {"/refresh_token", R"({"exp":1e300,"id":"admin","orig_iat":-1e300})", 401},
      {"/refresh_token", R"({"exp":1e300,"id":"admin","orig_iat":)" + now + "}", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.claims);
    auto token = keys->sign(c.claims);
    ASSERT_TRUE(token);
    EXPECT_EQ(getWithBearer(c.route, *token).status, c.status);
  }
  // The conversion itself, at and around its limits.
  const std::pair<double, int64_t> values[] = {
      {1.9, 1},
      {-1.9, -1},
      {9223372036854775807.0, INT64_MAX},  // rounds to 2^63
      {-9223372036854775808.0, INT64_MIN},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [v, want] : values) EXPECT_EQ(jwt::claimSeconds(v), want) << v;
}

// The refresh copies every claim into the new token and writes them out again, level by level:
// claims nested past the bound on outside JSON are refused before that, signed or not.
TEST_F(AuthTest, ClaimsNestedPastTheBoundAreRefused) {
  const std::string now = std::to_string(nowSeconds());
  const std::string exp = std::to_string(nowSeconds() + 900);
  auto claims = [&](size_t depth) {
    return R"({"exp":)" + exp + R"(,"group":"admin","id":"admin","orig_iat":)" + now + R"(,"x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    size_t depth;
    unsigned status;
  } cases[] = {{63, 200}, {64, 401}, {100000, 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    auto token = keys->sign(claims(c.depth));
    ASSERT_TRUE(token);
    auto r = getWithBearer("/refresh_token", *token);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(payloadOf(tokenOf(r))["x"].dump(),
                std::string(c.depth, '[') + std::string(c.depth, ']'));
    } else {
      EXPECT_EQ(r.body, R"({"code":401,"message":"token claims are not valid JSON"})");
    }
    EXPECT_EQ(getWithBearer("/uptime", *token).status, c.status);
  }
}

TEST_F(AuthTest, UptimeTexts) {
  std::string token = tokenOf(login("/loginComponent15Years", "viewer1", "viewpass"));
  EXPECT_EQ(get(port(), "/uptime").status, 401u);
  struct Case {
    std::chrono::seconds advance;
    std::string text;
  } cases[] = {
      {59s, "59s"}, {31s, "1m 30s"}, {2h + 5min - 90s, "2h 5m"}, {26h - (2h + 5min), "1d 2h"}};
  for (const auto& c : cases) {
    clock.advance(c.advance);
    auto r = getWithBearer("/uptime", token);
    EXPECT_EQ(r.body, R"({"uptime":")" + c.text + R"("})");
  }
}

TEST_F(AuthTest, NotFoundChain) {
  auto r = get(port(), "/no/such/route?x=1");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"code":401,"message":"cookie token is empty"})");
  std::string token = tokenOf(login("/login", "admin", "s3cret-Pass"));
  r = getWithBearer("/no/such/route?x=1", token);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(
      r.body,
      R"({"code":"PAGE_NOT_FOUND","message":"Page not found","method":"GET","requested_url":"/no/such/route?x=1"})");
  EXPECT_TRUE(log.contains("NoRoute - Endpoint attempted: GET /no/such/route?x=1"));
  // A token in the query never reaches the log.
  r = get(port(), "/no/such/route?token=" + token + "&password=hunter2&x=2");
  EXPECT_EQ(r.status, 404u);
  EXPECT_TRUE(log.contains(
      "NoRoute - Endpoint attempted: GET /no/such/route?token=REDACTED&password=REDACTED&x=2"));
  EXPECT_FALSE(log.contains(token));
  EXPECT_FALSE(log.contains("hunter2"));
  r = send(port(), {"PUT", "/api/users", "", {{"Authorization", "Bearer " + token}}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_NE(r.body.find(R"("method":"PUT")"), std::string::npos);
  EXPECT_EQ(send(port(), {"PUT", "/api/users", "", {}}).status, 401u);
  // Trailing-slash mismatch of a real route redirects before any token check.
  r = get(port(), "/ping/");
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(r.header("Location"), "/ping");
}

TEST_F(AuthTest, MissingKeysAnswer500) {
  Issuers none;
  auto r2 = routerAPI(*agent, none);
  RunningServer s2(*r2);
  EXPECT_EQ(send(s2.port, {"POST",
                           "/login",
                           R"({"username":"a","password":"b"})",
                           {{"Content-Type", "application/json"}}})
                .status,
            500u);
  EXPECT_EQ(get(s2.port, "/uptime").status, 500u);
  EXPECT_EQ(get(s2.port, "/ping").status, 200u);
}

TEST_F(AuthTest, DocsAreServed) {
  auto r = get(port(), "/docs/doc.json");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  auto doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Kelvoran Webserver API");
  EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"]["name"], "Authorization");
  EXPECT_TRUE(doc["paths"]["/api/users/{username}"].contains("delete"));
  EXPECT_FALSE(doc["paths"]["/api/auth"]["post"].contains("security"));
  EXPECT_TRUE(doc["paths"]["/api/users"]["get"].contains("security"));
  EXPECT_TRUE(doc["paths"]["/metrics"]["get"].contains("security"));

  r = get(port(), "/docs/index.html");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Swagger UI</title>"), std::string::npos);
  r = get(port(), "/docs/swagger-initializer.js");
  EXPECT_NE(r.body.find("doc.json"), std::string::npos);
  r = get(port(), "/docs/swagger-ui-bundle.js");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/javascript");
  EXPECT_GT(r.body.size(), 100000u);
  EXPECT_EQ(get(port(), "/docs/swagger-ui.css").header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(get(port(), "/docs/favicon-32x32.png").header("Content-Type"), "image/png");
  r = get(port(), "/docs/unknown.txt");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "Not Found");
  // Only embedded names exist: no file system behind /docs/.
  EXPECT_EQ(get(port(), "/docs/../docs/doc.json").status, 404u);
}

// Every answer under /docs/ carries the same kind of policy as the dashboard: no inline script,
// no framing, no guessed content types.
TEST_F(AuthTest, DocsCarryTheSecurityHeaders) {
  for (std::string target :
       {"/docs/", "/docs/index.html", "/docs/doc.json", "/docs/swagger-ui-bundle.js",
        "/docs/swagger-ui.css", "/docs/unknown.txt"}) {
    SCOPED_TRACE(target);
    auto r = get(port(), target);
    EXPECT_EQ(r.header("Content-Security-Policy"), kDocsCsp);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
  const std::string csp(kDocsCsp);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace ardentis::api
