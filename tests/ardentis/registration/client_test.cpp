// The outbound client against real local servers: requests as sent, time limits, retries, and
// TLS trust built from the certificates folder.
#include "ardentis/registration/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ardentis/registration/outbound.h"
#include "fake_server.h"
#include "support.h"

using namespace ardentis::registration;
using testing_support::CapturedLogger;
using testing_support::closedPort;
using testing_support::FakeServer;
using testing_support::TempDir;

namespace {

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

}  // namespace

TEST(Client, PostCarriesBodyHeadersAndBearerExactly) {
  TempDir dir;
  FakeServer server(dir.path, {{"/x", {{"status", 201}, {"body", "  made\n"}}}});
  Client client(ClientOptions{});
  Request req;
  req.method = "POST";
  req.url = "http://" + server.endPoint() + "/x/y";
  req.headers.push_back({"Content-Type", "application/json"});
  static constexpr char kBody[] = "{\"a\":\"\xc3\xa9\"}\0tail";
  req.body = std::string(kBody, sizeof kBody - 1);
  req.bearerToken = "tok-123";
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "  made\n");
  auto got = server.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/x/y");
  EXPECT_EQ(got[0].body, req.body);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-123");
  EXPECT_FALSE(got[0].hasHeader("Expect"));
}

TEST(Client, AnyStatusIsAResponseAndIsNotRetried) {
  TempDir dir;
  FakeServer server(dir.path, {{"/e", {{"status", 500}, {"body", "boom"}}}});
  ClientOptions o;
  o.retries = 2;
  Client client(o);
  auto r = client.send(get("http://" + server.endPoint() + "/e"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Client, TimeLimitEndsARequestTheServerNeverAnswers) {
  TempDir dir;
  FakeServer server(dir.path, {{"/hang", {{"hang", true}}}});
  Client client(ClientOptions{});
  Request req = get("http://" + server.endPoint() + "/hang");
  req.timeout = std::chrono::milliseconds(300);
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timedOut()) << r.error().text;
}

TEST(Client, RetriesTransportFailuresUpToTheCount) {
  TempDir dir;
  // Each test path gets two dropped connections before an answer.
  FakeServer server(dir.path, {{"/flaky", {{"fail_first", 2}, {"body", "ok"}}}});
  // A fresh client per case: libcurl itself re-sends once over a new connection when a kept-alive
  // one turns out dead, which would blur the count.
  Client client(ClientOptions{});

  Request enough = get("http://" + server.endPoint() + "/flaky/a");
  enough.retries = 2;
  enough.retryWait = std::chrono::milliseconds(10);
  auto r = client.send(enough);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(server.requests().size(), 3u);

  Request tooFew = get("http://" + server.endPoint() + "/flaky/b");
  tooFew.retries = 1;
  auto r2 = Client(ClientOptions{}).send(tooFew);
  EXPECT_FALSE(r2);
  EXPECT_EQ(server.requests().size(), 5u);

  // The client's own default (no retries) makes one attempt.
  auto r3 = Client(ClientOptions{}).send(get("http://" + server.endPoint() + "/flaky/c"));
  EXPECT_FALSE(r3);
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(Client, UnreachablePeerIsATransportError) {
  Client client(ClientOptions{});
  auto r = client.send(get("http://127.0.0.1:" + std::to_string(closedPort()) + "/ping"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(Client, RefusesSchemesOtherThanHttp) {
  TempDir dir;
  std::ofstream(dir.path / "secret") << "s";
  Client client(ClientOptions{});
  auto r = client.send(get("file://" + (dir.path / "secret").string()));
  EXPECT_FALSE(r);
}

TEST(Client, HolderSwapKeepsRunningRequestsOnTheirClient) {
  ClientHolder holder(std::make_shared<const Client>(ClientOptions{}));
  auto before = holder.get();
  ClientOptions o;
  o.requestTimeout = std::chrono::seconds(9);
  holder.set(std::make_shared<const Client>(o));
  EXPECT_EQ(before->options().requestTimeout, std::chrono::seconds(5));
  EXPECT_EQ(holder.get()->options().requestTimeout, std::chrono::seconds(9));
}

TEST(Client, PathEscapeAndTrim) {
  struct Case {
    std::string in, out;
  } cases[] = {{"web01", "web01"},
               {"a b/c", "a%20b%2Fc"},
               {"x?y;z,w", "x%3Fy%3Bz%2Cw"},
               {"u:p@h&k=v+$", "u:p@h&k=v+$"},
               {"é", "%C3%A9"},
               {"..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(pathEscape(c.in), c.out) << c.in;
  EXPECT_EQ(trimSpace(" \t\r\nSuccess \n"), "Success");
  EXPECT_EQ(trimSpace(" \n "), "");
}

// --- TLS ------------------------------------------------------------------------------------

class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key] = testing_support::writeServerCertificate(dir.path);
    certFile = cert;
    server = std::make_unique<FakeServer>(
        dir.path, nlohmann::json{{"/ping", {{"body", "{\"message\":\"pong\"}"}}}}, cert, key);
    settings.installDir = dir.path / "install";
    settings.https = true;
    settings.localIP = "127.0.0.1";
    settings.localHostname = "host";
    settings.keyBits = 2048;
    std::filesystem::create_directories(certificatesFolder(settings.installDir));
  }
  std::string url() const { return "https://" + server->endPoint() + "/ping"; }
  std::string serverPem() const { return testing_support::serverCertificate().certificatePem; }

  TempDir dir;
  std::string certFile;
  std::unique_ptr<FakeServer> server;
  OutboundSettings settings;
  CapturedLogger log;
};

TEST_F(TlsTrust, UntrustedServerIsRefusedUntilItsCertificateIsInTheFolder) {
  auto client = initRestClient(settings, log.logger);
  ASSERT_TRUE(client) << client.error();
  auto r = (*client)->send(get(url()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;

  // The peer's certificate arrives (as through getCertFile) and the client is rebuilt.
  ClientHolder holder(*client);
  ASSERT_TRUE(writeCertFile(settings, "webserver.pem", serverPem()));
  EXPECT_TRUE(reloadCertificates(holder, settings, log.logger, ReloadCaller::getCertFile));
  auto r2 = holder.get()->send(get(url()));
  ASSERT_TRUE(r2) << r2.error().text;
  EXPECT_EQ(r2->body, "{\"message\":\"pong\"}");
  // The client built before the reload still refuses: the swap does not touch it.
  EXPECT_FALSE((*client)->send(get(url())));
}

TEST_F(TlsTrust, InitRestClientTrustsFolderCertificatesAtStart) {
  ASSERT_TRUE(writeCertFile(settings, "webserver.pem", serverPem()));
  auto client = initRestClient(settings, log.logger);
  ASSERT_TRUE(client);
  auto r = (*client)->send(get(url()));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(log.contains("initRestClient - 0 adding certificate " +
                           certificatesFolder(settings.installDir).string() + "/pelorin.pem"));
}

TEST_F(TlsTrust, ReloadSkipsATextFileButStrictRefusesTheFolder) {
  auto folder = certificatesFolder(settings.installDir);
  std::ofstream(folder / "notes.txt") << "not a certificate\n";
  ASSERT_TRUE(writeCertFile(settings, "webserver.pem", serverPem()));

  ClientHolder holder(std::make_shared<const Client>(ClientOptions{}));
  auto original = holder.get();
  auto strict = apiReloadCertificatesFolder(holder, settings, log.logger);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "Issue reading certificates folder");
  EXPECT_EQ(holder.get(), original);
  EXPECT_TRUE(
      log.contains("apiReloadCertificatesFolder - No certs appended, using system certs only"));

  EXPECT_TRUE(reloadCertificates(holder, settings, log.logger, ReloadCaller::reloadCertificates));
  EXPECT_NE(holder.get(), original);
  EXPECT_TRUE(log.contains("reloadCertificates - No certs appended, using system certs only"));
  EXPECT_TRUE(
      log.contains("reloadCertificates - 0 adding certificate " + folder.string() + "/notes.txt"));
  auto r = holder.get()->send(get(url()));
  ASSERT_TRUE(r) << r.error().text;

  // Without the text file the strict rebuild succeeds, binds to localIP and trusts the folder.
  std::filesystem::remove(folder / "notes.txt");
  ASSERT_TRUE(apiReloadCertificatesFolder(holder, settings, log.logger));
  EXPECT_EQ(holder.get()->options().sourceAddress, "127.0.0.1");
  auto r2 = holder.get()->send(get(url()));
  ASSERT_TRUE(r2) << r2.error().text;
}

TEST_F(TlsTrust, MissingFolderKeepsSystemVerification) {
  std::filesystem::remove_all(settings.installDir / "config");
  ClientHolder holder;
  EXPECT_FALSE(reloadCertificates(holder, settings, log.logger, ReloadCaller::reloadCertificates));
  ASSERT_NE(holder.get(), nullptr);
  EXPECT_FALSE(holder.get()->options().caBundle);
  EXPECT_TRUE(log.contains("reloadCertificates - The certificates folder " +
                           certificatesFolder(settings.installDir).string() +
                           " is missing. It should exist and contain at least the pelorin "
                           "certificate file pelorin.pem"));
  EXPECT_FALSE(holder.get()->send(get(url())));
  auto strict = apiReloadCertificatesFolder(holder, settings, log.logger);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "Issue reading certificates folder");
}

TEST(CertFileName, RefusesAnythingButOnePlainName) {
  for (std::string bad :
       std::vector<std::string>{"", "a/b", "../x", "..", std::string("a\0b", 3), "/etc/passwd"})
    EXPECT_TRUE(checkCertFileName(bad)) << bad;
  for (std::string good : std::vector<std::string>{"webserver.pem", "a.b.pem", "x"})
    EXPECT_FALSE(checkCertFileName(good));
}

TEST(CertFileName, WriteReplacesEarlierContentWhole) {
  TempDir dir;
  OutboundSettings s;
  s.installDir = dir.path;
  ASSERT_TRUE(writeCertFile(s, "w.pem", "a long first content"));
  ASSERT_TRUE(writeCertFile(s, "w.pem", "short"));
  std::ifstream in(certificatesFolder(dir.path) / "w.pem");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "short");
  EXPECT_FALSE(writeCertFile(s, "../escape.pem", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "config/ssl/escape.pem"));
}
