#pragma once
// Shared pieces of the notification tests: a throwaway certificate authority and a server
// certificate for the stand-in host names, a real SMTP server (fake_smtp.py on aiosmtpd), and an
// agent on a real store in a temporary installation with a delivery engine and a notifier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ardentis/agent.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/delivery/engine.h"
#include "ardentis/log/logger.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/fake_server.h"
#include "ardentis/registration/registration.h"
#include "ardentis/service/initstart.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_agent.h"

extern char** environ;

namespace notify_testing {

namespace fs = std::filesystem;

/// What a stand-in web service answers: its status and body.
inline nlohmann::json answer(int status, std::string body = "") {
  return {{"status", status}, {"body", std::move(body)}};
}

using testsupport::readFile;

inline fs::path makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

/// The host names the stand-in servers answer for, all in the server certificate.
inline constexpr const char* kServiceNames[] = {
    "localhost", "mail.test", "slack.com", "events.pagerduty.com", "contoso.webhook.office.com"};

/// A certificate authority made for this test program and a server certificate it signed for
/// kServiceNames. The notifier trusts the authority through NotifierOptions::extraCaPem only.
struct TestPki {
  fs::path dir;
  std::string caPem;     // the authority's certificate (PEM text)
  std::string certFile;  // server certificate
  std::string keyFile;   // its key
};

inline const TestPki& testPki() {
  static const TestPki pki = [] {
    TestPki p;
    p.dir = makeTempDir("ardentis-notify-pki");
    const std::string d = p.dir.string();
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < std::size(kServiceNames); ++i)
      san += std::string(i ? "," : "") + "DNS:" + kServiceNames[i];
    std::ofstream(p.dir / "ext") << san << "\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "cd " + d + " && openssl req -x509 " + ec +
        "-days 2 -subj /CN=ardentis-notify-test-ca -keyout ca.key -out ca.pem && "
        "openssl req " +
        ec +
        "-subj /CN=localhost -keyout srv.key -out srv.csr && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext -out srv.pem";
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed");
    p.caPem = readFile(p.dir / "ca.pem");
    p.certFile = (p.dir / "srv.pem").string();
    p.keyFile = (p.dir / "srv.key").string();
    return p;
  }();
  return pki;
}

/// A TCP port on 127.0.0.1 where nobody listens (bound, then closed again).
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// What the SMTP server saw.
struct SmtpLog {
  int connections = 0;
  std::vector<nlohmann::json> auths;     // {"mechanism","login","password","tls"}
  std::vector<nlohmann::json> messages;  // {"mail_from","rcpt_tos","data","tls","login",...}
};

/// A real SMTP server (aiosmtpd) on 127.0.0.1. Options as fake_smtp.py documents them; for the
/// TLS modes the test program's server certificate is filled in.
class SmtpServer {
 public:
  SmtpServer(const fs::path& dir, nlohmann::json options)
      : log_(dir / ("smtp-" + std::to_string(counter()++) + ".jsonl")) {
    std::ofstream(log_).close();
    if (options.value("tls", "none") != "none") {
      options["cert"] = testPki().certFile;
      options["key"] = testPki().keyFile;
    }
    helper_ = std::make_unique<testing_support::ScriptProcess>(std::vector<std::string>{
        "/usr/bin/python3",
        (testing_support::sourceDir() / "tests/ardentis/notify/fake_smtp.py").string(),
        log_.string(), options.dump()});
  }
  int port() const { return helper_->port(); }

  /// Everything received so far (the server writes a message's line before it answers DATA).
  SmtpLog received() const {
    SmtpLog out;
    std::istringstream in(readFile(log_));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      const std::string ev = j["event"];
      if (ev == "connect") ++out.connections;
      if (ev == "auth") out.auths.push_back(j);
      if (ev == "message") out.messages.push_back(j);
    }
    return out;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  fs::path log_;
  std::unique_ptr<testing_support::ScriptProcess> helper_;
};

/// An agent on a real store in a temporary installation: buckets and encryption key made as at
/// start, the shared outbound client, a delivery engine, a fake clock and a log the test can read.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("ardentis-notify");
    store_ = std::make_unique<ardentis::store::Store>(dir_.string(), logger_, clock_);
    ASSERT_TRUE(ardentis::service::createDir(dir_.string()).has_value());
    ardentis::service::ensureBuckets(*store_);
    ASSERT_TRUE(ardentis::service::ensureEncryptionKey(*store_, key_, logger_).has_value());
    outbound_.settings.installDir = dir_;
    outbound_.settings.localHostname = "agent-host";
    outbound_.client.set(std::make_shared<const ardentis::registration::Client>(
        ardentis::registration::ClientOptions{}));
    engine_ = std::make_unique<ardentis::delivery::Engine>(logger_);
    agent_.emplace(testsupport::TestAgentParts{
        .installDir = dir_.string(),
        .logger = &logger_,
        .clock = &clock_,
        .store = store_.get(),
        .settings = &holder_,
        .keyEncryption = &key_,
        .outbound = &outbound_,
        .delivery = engine_.get(),
    });
  }
  void TearDown() override {
    engine_.reset();  // ends what is queued while the notifier still exists
    notifier_.reset();
    agent_.reset();
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  /// A notifier whose channels reach `connectTo` and trust the test authority.
  ardentis::notify::Notifier& makeNotifier(std::vector<std::string> connectTo) {
    ardentis::notify::NotifierOptions o;
    o.connectTo = std::move(connectTo);
    o.extraCaPem = testPki().caPem;
    notifier_ = std::make_unique<ardentis::notify::Notifier>(*agent_, std::move(o));
    return *notifier_;
  }

  void settings(const std::function<void(ardentis::settings::Settings&)>& edit) {
    holder_.update(edit);
  }

  /// Waits until every queued delivery has ended.
  void drain() { ASSERT_TRUE(engine_->waitIdle(std::chrono::minutes(2))); }

  fs::path dir_;
  ardentis::Logger logger_;
  testsupport::LogCapture log_{logger_};
  common::FakeClock clock_;
  std::unique_ptr<ardentis::store::Store> store_;
  ardentis::settings::SettingsHolder holder_;
  ardentis::crypto::KeyHolder key_;
  ardentis::registration::Outbound outbound_;
  std::optional<testsupport::TestAgent> agent_;
  std::unique_ptr<ardentis::notify::Notifier> notifier_;
  std::unique_ptr<ardentis::delivery::Engine> engine_;
};

}  // namespace notify_testing
