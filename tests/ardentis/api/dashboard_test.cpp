// The dashboard under /ui/ and its collector-output routes, through the agent's real route table
// on a real socket.
#include "ardentis/api/dashboard.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <set>

#include "api_fixture.h"
#include "ardentis/agent.h"
#include "ardentis/api/docs.h"
#include "ardentis/api/password.h"
#include "ardentis/api/routes.h"
#include "ardentis/api/user_record.h"
#include "ardentis/discovery/collector_output.h"
#include "support/test_agent.h"

namespace ardentis::api {
namespace {

using namespace testing;

// The bytes a gzip stream holds; nullopt when it is not one whole, valid stream.
std::optional<std::string> gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib accept only a gzip wrapper, so a raw deflate or zlib stream
  // ends in an error. The zeroed z above selects zlib's default allocator.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[65536];
  // Each round offers an empty 64 KiB buffer and keeps only the part that was filled: 100000 bytes
  // of output arrive as 65536 and then 34464. Truncated input cannot loop forever, since inflate
  // answers Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Z_STREAM_END comes only after the checksum and length in the gzip trailer have matched. Input
  // left over after it means extra bytes, which also counts as not whole.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// The rows pin that names match without regard to case, that x-gzip counts as gzip, that a weight
// of zero, outside 0 to 1 or unreadable refuses, and that an entry for gzip beats the wildcard in
// either order.
TEST(AcceptsGzip, ReadsTheListWithItsWeights) {
  struct Case {
    std::string_view header;
    bool gzip;
  };
  for (const Case& c : std::vector<Case>{
           {"gzip", true},
           {"gzip, deflate, br, zstd", true},  // what Chromium sends
           {"deflate, GZIP", true},
           {"x-gzip", true},
           {" br ;q=1 , gzip ; q=0.5", true},
           {"*", true},
           {"br, *;q=0.1", true},
           {"gzip;q=1.0", true},
           {"", false},
           {"identity", false},
           {"br, deflate", false},
           {"gzip;q=0", false},
           {"gzip; q=0.000", false},
           {"*;q=0", false},
           {"*, gzip;q=0", false},  // refused by name, whatever the wildcard says
           {"gzip;q=0, *", false},
           {"gzip;q=nonsense", false},
           {"gzip;q=2", false},
           {"gzip;q=-1", false},
           {"gzipped", false},
           {",,;,", false},
       }) {
    EXPECT_EQ(acceptsGzip(c.header), c.gzip) << "'" << c.header << "'";
  }
}

// Each test gets its own agent, route table and server. The agent is given pointers to logger,
// clock and copy, so these are declared before it; server comes last and is therefore destroyed
// first, ahead of the router and the agent behind it.
class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() {
    log.attach(logger);
    auto [priv, pub] = makeRsaPem();
    keys = *jwt::KeyPair::fromPem(priv, pub);
    UserRecord r;
    r.name = "viewer1";
    r.group = "viewer";
    r.password = hashAndSalt("viewpass", logger);
    r.enabled = "true";
    userJson = userRecordJson(r);
    // The lookup captures this and reads userJson when it is called, so the fixture must outlive
    // the issuers. Any other name yields nullopt, an unknown user.
    issuers = buildIssuers(keys, clock, logger, [this](const std::string& name) {
      return name == "viewer1" ? std::optional<std::string>(userJson) : std::nullopt;
    });
    agent.emplace(testsupport::TestAgentParts{
        .logger = &logger,
        .clock = &clock,
        .collectorOutput = &copy,
    });
    router = routerAPI(*agent, issuers);
    server = std::make_unique<RunningServer>(*router);
  }

  uint16_t port() const { return server->port; }

  // Logs in through the real /login route, so the stored hash and the user lookup take part. A
  // reply without a token makes at() throw, which fails the test instead of passing an empty token
  // on.
  std::string token() {
    auto r = send(port(), {"POST",
                           "/login",
                           R"({"username":"viewer1","password":"viewpass"})",
                           {{"Content-Type", "application/json"}}});
    return nlohmann::json::parse(r.body).at("token").get<std::string>();
  }

  static void expectPolicy(const Response& r, const std::string& what) {
    EXPECT_EQ(r.header("Content-Security-Policy"), kDashboardCsp) << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    // Comparing with kDashboardCsp alone would still pass if the constant lost its ban on framing,
    // so that directive is looked for by its text.
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
  }

  CapturedLog log;
  Logger logger;
  common::FakeClock clock;
  std::shared_ptr<const jwt::KeyPair> keys;
  std::string userJson;
  Issuers issuers;
  discovery::CollectorOutputCopy copy;
  std::optional<testsupport::TestAgent> agent;
  std::unique_ptr<Router> router;
  std::unique_ptr<RunningServer> server;
};

// The page and every file it names, with their types, cache rules and the policy; nothing else.
TEST_F(DashboardTest, PageAndEveryFileItNamesAreServedUnderThePolicy) {
  auto page = get(port(), "/ui/");
  ASSERT_EQ(page.status, 200u);
  expectPolicy(page, "page");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // no-cache lets a browser store the page but makes it ask again before each use, so it learns of
  // a new bundle id, while the files under one id may be kept for a year.
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.body.find("@BUNDLE@"), std::string::npos);
  // No inline script or style: every script is a file of this agent.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("<style"), std::string::npos);
  EXPECT_EQ(page.body.find(" style="), std::string::npos);
  EXPECT_EQ(get(port(), "/ui/index.html").body, page.body);

  const std::string id(dashboardBundleId());
  ASSERT_EQ(id.size(), 16u);
  std::set<std::string> names;
  // Collects the names without an HTML parser: for an href=" found at offset 100 the value starts
  // at 106 and runs to the next quote. The set drops repeats.
  for (std::string_view attr : {"href=\"", "src=\""}) {
    for (size_t at = page.body.find(attr); at != std::string::npos;
         at = page.body.find(attr, at + 1)) {
      size_t begin = at + attr.size();
      names.insert(page.body.substr(begin, page.body.find('"', begin) - begin));
    }
  }
  // Without this floor, a page whose links the scan failed to find would pass the loop below with
  // nothing checked.
  ASSERT_GE(names.size(), 4u);
  for (const auto& name : names) {
    if (name.starts_with("#")) continue;
    ASSERT_TRUE(name.starts_with(id + "/")) << name;
    auto r = get(port(), "/ui/" + name);
    EXPECT_EQ(r.status, 200u) << name;
    expectPolicy(r, name);
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable") << name;
  }
  struct Case {
    std::string name, type;
    size_t minSize;
  };
  for (const Case& c : std::vector<Case>{
           {"app.js", "text/javascript; charset=utf-8", 1000},
           {"vendor/uPlot.esm.js", "text/javascript; charset=utf-8", 50000},
           {"vendor/cytoscape.esm.min.mjs", "text/javascript; charset=utf-8", 200000},
           {"vendor/uPlot.min.css", "text/css; charset=utf-8", 500},
           {"style.css", "text/css; charset=utf-8", 500},
           {"favicon.svg", "image/svg+xml", 50},
       }) {
    auto r = get(port(), "/ui/" + id + "/" + c.name);
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    EXPECT_GE(r.body.size(), c.minSize) << c.name;
  }
  // Only the current bundle's embedded files exist.
  for (const std::string& bad :
       std::vector<std::string>{"/ui/0000000000000000/app.js", "/ui/app.js", "/ui/" + id + "/",
                                "/ui/" + id + "/index.html", "/ui/" + id + "/../" + id + "/app.js",
                                "/ui/" + id + "/nothing.js"}) {
    auto r = get(port(), bad);
    EXPECT_EQ(r.status, 404u) << bad;
    expectPolicy(r, bad);
  }
  // The slash matters because the page's names are relative: from /ui/ the name id/app.js resolves
  // to /ui/id/app.js, but from /ui it would resolve to /id/app.js.
  auto moved = get(port(), "/ui");
  EXPECT_EQ(moved.status, 301u);
  EXPECT_EQ(moved.header("Location"), "/ui/");
}

// Every embedded text file of the dashboard and of the API documentation goes out compressed to a
// client that takes gzip, and as it is to one that does not; both answers name Accept-Encoding in
// Vary. The compressed bytes are the file's, whole.
TEST_F(DashboardTest, EmbeddedFilesGoOutGzipCompressedWhenTheClientTakesIt) {
  const std::string id(dashboardBundleId());
  // The targets come from the embedded lists themselves, so a file added later is covered too.
  // index.html is skipped in the loop because it is served at /ui/ and not under the bundle id.
  std::vector<std::string> targets = {"/ui/", "/ui/index.html"};
  for (const EmbeddedFile& f : dashboardAssets())
    if (f.name != "index.html") targets.push_back("/ui/" + id + "/" + std::string(f.name));
  for (const EmbeddedFile& f : docAssets()) targets.push_back("/docs/" + std::string(f.name));
  size_t plainTotal = 0, gzipTotal = 0;
  const std::vector<std::pair<std::string, std::string>> takesGzip = {
      {"Accept-Encoding", "gzip, deflate, br, zstd"}};
  for (const auto& target : targets) {
    const bool text = !target.ends_with(".png");
    auto plain = get(port(), target);
    ASSERT_EQ(plain.status, 200u) << target;
    EXPECT_EQ(plain.header("Content-Encoding"), "") << target;
    // Vary is needed on the uncompressed answer too; without it a shared cache could hand this
    // stored copy to clients whatever encoding they ask for.
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding") << target;
    auto refused = get(port(), target, {{"Accept-Encoding", "br, gzip;q=0"}});
    EXPECT_EQ(refused.header("Content-Encoding"), "") << target;
    EXPECT_EQ(refused.body, plain.body) << target;

    auto packed = get(port(), target, takesGzip);
    ASSERT_EQ(packed.status, 200u) << target;
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << target;
    EXPECT_EQ(packed.header("Content-Type"), plain.header("Content-Type")) << target;
    EXPECT_EQ(packed.header("Cache-Control"), plain.header("Cache-Control")) << target;
    plainTotal += plain.body.size();
    if (!text) {
      // Images are compressed already: they go out as they are.
      EXPECT_EQ(packed.header("Content-Encoding"), "") << target;
      EXPECT_EQ(packed.body, plain.body) << target;
      gzipTotal += packed.body.size();
      continue;
    }
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << target;
    EXPECT_LT(packed.body.size(), plain.body.size()) << target;
    // gunzip returns nullopt for a damaged, cut or overlong stream, and nullopt never equals a
    // string, so this one comparison covers both validity and content.
    EXPECT_EQ(gunzip(packed.body), plain.body) << target;
    gzipTotal += packed.body.size();
  }
  // The page and the libraries shrink to well under half.
  EXPECT_LT(gzipTotal * 2, plainTotal);
  // What is not a file is not compressed either.
  auto missing = get(port(), "/ui/" + id + "/nothing.js", takesGzip);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("Content-Encoding"), "");
}

TEST_F(DashboardTest, CollectorOutputRoutesAreGuardedAndReturnTheKeptText) {
  const std::vector<std::string> routes = {"/api/collectorOutput/connections",
                                           "/api/collectorOutput/processes",
                                           "/api/collectorOutput/alerts"};
  // Asked before anything is kept: 401 here and 204 further down show that the guard answers ahead
  // of the handler.
  for (const auto& route : routes) EXPECT_EQ(get(port(), route).status, 401u) << route;
  const std::string t = token();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + t}};
  for (const auto& route : routes) {
    auto r = get(port(), route, auth);
    EXPECT_EQ(r.status, 204u) << route;
    EXPECT_EQ(r.body, "") << route;
  }

  const std::string graph =
      "{\n    \"nodes\": [\n      {\"data\": {\"id\": \"a\", \"name\": "
      "\"\\u003cimg src=x onerror=alert(1)\\u003e (PID: 7)\"}}\n    ],\n    \"edges\": []\n  }";
  const std::string network = "[{\"Process\": \"p\", \"Bandwidth\": 1.25}]";
  const std::string metrics =
      "{\"SystemMetrics\":{\"CollectTime\":1700000000000,\"Hostname\":"
      "\"h\"},\"NetworkMetrics\":" +
      network + ",\"ProcessMetrics\":[{\"PID\":-3}],\"CytoscapeData\":" + graph + "}";
  const std::string alerts = "{\n \"hostname\": \"h\"\n}\n";
  copy.keep(*discovery::makeKeptCollectorOutput(metrics, alerts));

  auto r = get(port(), routes[0], auth);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // CollectTime and Hostname are lifted out of SystemMetrics to the top level, and the graph comes
  // before the network list although the input has them the other way round. ProcessMetrics is
  // left to the processes route.
  EXPECT_EQ(r.body, "{\"CollectTime\":1700000000000,\"Hostname\":\"h\",\"CytoscapeData\":" + graph +
                        ",\"NetworkMetrics\":" + network + "}");
  r = get(port(), routes[1], auth);
  EXPECT_EQ(r.body,
            "{\"CollectTime\":1700000000000,\"Hostname\":\"h\",\"ProcessMetrics\":[{\"PID\":-3}]}");
  r = get(port(), routes[2], auth);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, alerts);

  // A run without those members: nulls, never a broken document.
  copy.keep(*discovery::makeKeptCollectorOutput("{}", ""));
  r = get(port(), routes[0], auth);
  EXPECT_EQ(r.body,
            "{\"CollectTime\":0,\"Hostname\":\"\",\"CytoscapeData\":null,\"NetworkMetrics\":null}");
  // The second keep replaces the first run, so the earlier alerts text is gone and an empty one
  // answers 204, just as before any run.
  EXPECT_EQ(get(port(), routes[2], auth).status, 204u);
}

}  // namespace
}  // namespace ardentis::api
