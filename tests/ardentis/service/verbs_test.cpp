// The verbs' decisions on the registration outcomes that only a reachable webserver produces
// ("Success", https, certificate accepted or not), with a recording service manager.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "ardentis/log/logger.h"
#include "ardentis/registration/host.h"
#include "ardentis/service/cli.h"
#include "support/test_agent.h"

namespace ardentis {
namespace {

// Each override appends its own name to calls and returns a default status, so a case can compare
// the exact order of service actions without touching a real service. The expected "installed" and
// "started" texts further down rely on the verbs taking that default status as success.
class RecordingManager final : public ServiceManager {
 public:
  std::vector<std::string> calls;
  ServiceStatus install() override { return record("install"); }
  ServiceStatus uninstall() override { return record("uninstall"); }
  ServiceStatus start() override { return record("start"); }
  ServiceStatus stop() override { return record("stop"); }
  ServiceStatus restart() override { return record("restart"); }

 private:
  ServiceStatus record(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
};

// Fills the program slot that VerbContext needs. Both methods return at once, so a verb that ran
// the program would not block the test.
class IdleProgram final : public ServiceProgram {
 public:
  ServiceStatus Start() override { return {}; }
  ServiceStatus Stop() override { return {}; }
};

// Manager calls and hook calls are kept in separate lists: each list proves its own order, but the
// order of a manager call relative to a hook call is not captured.
struct Outcome {
  std::string out;
  std::vector<std::string> managerCalls;
  std::vector<std::string> hookCalls;
};

// The defaults describe a plain http agent for which every step succeeds, so a case names only the
// fields that differ and {} means "http, all well". Designated initializers must follow the
// declaration order, which matters when a field is added or moved.
struct Scenario {
  std::string httpMode = "http://";
  std::string registerStatus = "Success";
  std::string certStatus = "Success";
  std::string pingReply = R"({"message":"pong"})";
  CertUploadResult upload{200, "Success"};
};

// Runs one verb against a fresh agent, config and manager, so no state carries from one case to
// the next. Each hook first logs its name and arguments, then returns the answer scripted in the
// scenario. The lambdas hold o and s by reference and are valid only inside this call.
Outcome runVerb(const std::vector<std::string>& args, const Scenario& s) {
  Logger logger;
  logger.off();
  testsupport::TestAgent agent(testsupport::TestAgentParts{
      .installDir = "/nonexistent/agent-dir", .logger = &logger, .httpMode = s.httpMode});
  Config config;
  config.name = "comp";
  config.webserver = "10.1.1.1:443";
  Outcome o;
  ServiceHooks hooks;
  hooks.initstart = [&](Agent&, const Config&) { o.hookCalls.push_back("initstart"); };
  hooks.selfRegister = [&](Agent& a, const Config& c, const std::string& ep) {
    o.hookCalls.push_back("selfRegister " + ep);
    // An empty end point is answered with the configured webserver, so the result always carries a
    // printable address. The values are positional: status, name, mode, end point.
    return SelfRegisterResult{s.registerStatus, c.name, a.httpMode, ep.empty() ? c.webserver : ep};
  };
  hooks.selfRegisterCert = [&](Agent&, const std::string& n, const std::string& sc,
                               const std::string& ep) {
    o.hookCalls.push_back("cert " + n + " " + sc + " " + ep);
    return s.certStatus;
  };
  hooks.initRestClient = [&](Agent&) { o.hookCalls.push_back("initRestClient"); };
  hooks.pingWebserver = [&](Agent&, const std::string& ep) {
    o.hookCalls.push_back("ping " + ep);
    return s.pingReply;
  };
  hooks.selfRegisterNewCert = [&](Agent&, const std::string& n, const std::string& sc,
                                  const std::string& ep, const std::string& tok) {
    o.hookCalls.push_back("newcert " + n + " " + sc + " " + ep + " " + tok);
    return s.upload;
  };
  RecordingManager manager;
  IdleProgram program;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  VerbContext ctx{agent, config, &manager, "", hooks, program, out};
  // Every scenario must exit with 0, including a refused registration or a failed upload: those
  // show up only in the text and in the calls. EXPECT rather than ASSERT, because ASSERT cannot be
  // used in a function that returns a value, and the stream still has to be closed below.
  EXPECT_EQ(dispatchVerb(args, ctx), 0);
  // The memory stream guarantees buf and len only after a flush or close, so closing must come
  // before the copy. The buffer then belongs to the caller, hence the free after it.
  fclose(out);
  o.out.assign(buf, len);
  free(buf);
  o.managerCalls = manager.calls;
  return o;
}

const std::string kDir = "Installation directory: /nonexistent/agent-dir.\n";
// The name "comp" is fixed here and must match config.name in runVerb, which the selfRegister hook
// hands back.
std::string statusLine(const std::string& ep, const std::string& st) {
  return "\n=> self pre-registering ardentis comp at the webserver: " + ep + " / status: " + st +
         "\n";
}
const std::string kCert = "\n=> self pre-registering certificate status: ";
const std::string kCopy =
    "You need to copy this component certificate manually on the webserver certificates "
    "folder.\n";
const std::string kReach = "Make sure that component can reach the Webserver API endpoint.\n";
const std::string kInstalled =
    "You are running on Windows\nService 'Kelvoran ardentis' installed.\n";

// With an end point, install goes on to the service only after "Success"; without one it installs
// even after "Failed". Register always stops the service first, and starts it again only when an
// end point was given, the mode is https and the certificate status is "Success". The reach advice
// follows only "Failed" for install, but "Rejected" too for register with an end point.
TEST(VerbsTest, InstallAndRegisterOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Scenario scenario;
    std::string out;
    std::vector<std::string> managerCalls;
  };
  Scenario httpsOk{.httpMode = "https://"};
  Scenario httpsCertFails{.httpMode = "https://", .certStatus = "Failed"};
  Scenario refused{.registerStatus = "Rejected"};
  Scenario failed{.registerStatus = "Failed"};
  Scenario httpsFailed{.httpMode = "https://", .registerStatus = "Failed"};
  const std::vector<Case> cases = {
      {"install http success",
       {"install", "10.0.0.5:80"},
       {},
       kDir + statusLine("10.0.0.5:80", "Success") + kInstalled,
       {"install"}},
      {"install https cert ok",
       {"install", "10.0.0.5:80"},
       httpsOk,
       kDir + statusLine("10.0.0.5:80", "Success") + kCert + "Success\n" + kInstalled,
       {"install"}},
      {"install https cert refused",
       {"install", "10.0.0.5:80"},
       httpsCertFails,
       kDir + statusLine("10.0.0.5:80", "Success") + kCert + "Failed\n" + kCopy + kInstalled,
       {"install"}},
      {"install unreachable",
       {"install", "10.0.0.5:80"},
       failed,
       kDir + statusLine("10.0.0.5:80", "Failed") + kReach,
       {}},
      {"install other status",
       {"install", "10.0.0.5:80"},
       refused,
       kDir + statusLine("10.0.0.5:80", "Rejected"),
       {}},
      {"install no arg unreachable still installs",
       {"install"},
       httpsFailed,
       kDir + statusLine("10.1.1.1:443", "Failed") + kInstalled,
       {"install"}},
      {"install no arg https",
       {"install"},
       httpsOk,
       kDir + statusLine("10.1.1.1:443", "Success") + kCert + "Success\n" + kInstalled,
       {"install"}},
      {"register https cert ok starts",
       {"register", "10.0.0.5:80"},
       httpsOk,
       statusLine("10.0.0.5:80", "Success") + kCert + "Success\n" +
           "Service 'Kelvoran ardentis' started.\n",
       {"stop", "start"}},
      {"register http never starts",
       {"register", "10.0.0.5:80"},
       {},
       statusLine("10.0.0.5:80", "Success"),
       {"stop"}},
      {"register https cert refused",
       {"register", "10.0.0.5:80"},
       httpsCertFails,
       statusLine("10.0.0.5:80", "Success") + kCert + "Failed\n" + kCopy,
       {"stop"}},
      {"register unreachable",
       {"register", "10.0.0.5:80"},
       refused,
       statusLine("10.0.0.5:80", "Rejected") + kReach,
       {"stop"}},
      {"register no arg https",
       {"register"},
       httpsCertFails,
       statusLine("10.1.1.1:443", "Success") + kCert + "Failed\n" + kCopy,
       {"stop"}},
      {"register no arg https cert ok",
       {"register"},
       httpsOk,
       statusLine("10.1.1.1:443", "Success") + kCert + "Success\n",
       {"stop"}},
      // Without an argument the manual-copy advice also follows when no certificate step ran:
      // its condition is the certificate status alone, which stays empty.
      {"register no arg http: no certificate step, advice given",
       {"register"},
       {},
       statusLine("10.1.1.1:443", "Success") + kCopy,
       {"stop"}},
      {"register no arg https unreachable: no certificate step, advice given",
       {"register"},
       httpsFailed,
       statusLine("10.1.1.1:443", "Failed") + kCopy,
       {"stop"}},
  };
  for (const auto& c : cases) {
    auto o = runVerb(c.args, c.scenario);
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.managerCalls, c.managerCalls) << c.name;
    // Only the first hook is pinned here; the later ones are judged through the printed text.
    // front() needs a non-empty list, so each case must reach at least one hook.
    EXPECT_EQ(o.hookCalls.front(), "initstart") << c.name;
  }
}

// The expected flow is stop, initRestClient, token check, ping, then the new certificate. A
// missing token prints a message while an empty one ends silently, both before the ping. In http
// mode the flow ends silently after a good ping. With two arguments the end point comes first and
// the token last.
TEST(VerbsTest, MigrateOutcomes) {
  const std::string ok =
      "\n=> SUCCESS: To enabled communication between this component and the webserver, you need "
      "to update that component IP/port number and reload the webserver's certificates store.";
  const std::string copy =
      "\n=> You need to copy this component certificate manually on the webserver certificates "
      "folder.\n=> To enabled communication between this component and the webserver, you need "
      "to update that component IP/port number and reload the webserver's certificates store.";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Scenario scenario;
    std::string out;
    std::vector<std::string> hookCalls;
  };
  Scenario https{.httpMode = "https://"};
  // Status 201 leads to the manual-copy text and its body "stored" is not printed, whereas the 500
  // below prints its body "boom" after the error.
  Scenario httpsCreated{.httpMode = "https://", .upload = {201, "stored"}};
  Scenario httpsError{.httpMode = "https://", .upload = {500, "boom"}};
  // The reply has one space after the closing brace. It is the same JSON but a different string,
  // so the reach advice is expected and no certificate is sent.
  Scenario noPong{.httpMode = "https://", .pingReply = R"({"message":"pong"} )"};
  const std::vector<Case> cases = {
      {"no token",
       {"migrate"},
       https,
       "You need to provide a JWT token to perform this action.",
       {"initRestClient"}},
      {"token, configured webserver",
       {"migrate", "tok"},
       https,
       ok,
       {"initRestClient", "ping 10.1.1.1:443", "newcert comp https:// 10.1.1.1:443 tok"}},
      {"token in http mode", {"migrate", "tok"}, {}, "", {"initRestClient", "ping 10.1.1.1:443"}},
      {"empty token", {"migrate", ""}, https, "", {"initRestClient"}},
      {"end point and token",
       {"migrate", "10.0.0.9:8443", "tok"},
       httpsCreated,
       copy,
       {"initRestClient", "ping 10.0.0.9:8443", "newcert comp https:// 10.0.0.9:8443 tok"}},
      {"upload error",
       {"migrate", "10.0.0.9:8443", "tok"},
       httpsError,
       "\n=> ERROR: sending new self-signed certificate failed with error: boom",
       {"initRestClient", "ping 10.0.0.9:8443", "newcert comp https:// 10.0.0.9:8443 tok"}},
      {"pong must match exactly",
       {"migrate", "10.0.0.9:8443", "tok"},
       noPong,
       kReach,
       {"initRestClient", "ping 10.0.0.9:8443"}},
  };
  for (const auto& c : cases) {
    auto o = runVerb(c.args, c.scenario);
    EXPECT_EQ(o.out, c.out) << c.name;
    // The whole list is compared, so this also proves that migrate does not call initstart, unlike
    // install and register.
    EXPECT_EQ(o.hookCalls, c.hookCalls) << c.name;
    EXPECT_EQ(o.managerCalls, std::vector<std::string>{"stop"}) << c.name;
  }
}

TEST(VerbsTest, EndPointCheck) {
  struct Case {
    std::string arg;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5:8080", true}, {"10.0.0.5:abc", true},  {"10.0.0.5:", true},
      {"10.0.0.5", false},     {"::1", false},          {"[::1]:80", false},
      {"fe80::1:80", false},   {"host:80", false},      {"", false},
      {"256.0.0.1:80", false}, {"010.0.0.5:80", false}, {" 10.0.0.5:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidEndPoint(c.arg), c.valid) << c.arg;
  // IsValidIP accepts IPv6, so the refusal of "::1" above belongs to the end point check and not
  // to the address check. A zone suffix such as %eth0 is refused here as well.
  EXPECT_TRUE(registration::IsValidIP("::1"));
  EXPECT_TRUE(registration::IsValidIP("2001:db8::8a2e:370:7334"));
  EXPECT_TRUE(registration::IsValidIP("192.168.1.1"));
  EXPECT_FALSE(registration::IsValidIP("192.168.1"));
  EXPECT_FALSE(registration::IsValidIP("fe80::1%eth0"));
}

TEST(SystemdUnitTest, QuotesAndRefusals) {
  ServiceDefinition d{.name = "KelvoranArdentis",
                      .displayName = "Kelvoran ardentis",
                      .description = "100% agent",
                      .userName = "svc",
                      .executable = "/opt/my agent/ardentis",
                      .arguments = {"run"},
                      .workingDirectory = "/opt/my agent"};
  auto unit = systemdUnit(d);
  // ASSERT, because the lines below dereference unit, which holds no text after a refusal.
  ASSERT_TRUE(unit) << unit.error();
  // The space in the path would split the command into two words, so the executable is quoted;
  // "run" has no space and stays bare.
  EXPECT_NE(unit->find("ExecStart=\"/opt/my agent/ardentis\" run\n"), std::string::npos) << *unit;
  // systemd reads % as the start of a specifier, so a literal one has to be doubled.
  EXPECT_NE(unit->find("Description=100%% agent\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("User=svc\n"), std::string::npos);
  EXPECT_NE(unit->find("WorkingDirectory=/opt/my agent\n"), std::string::npos);

  // A line break in the name would end the User= line and turn the rest into a directive of its
  // own, here ExecStartPre=/x. The generator refuses such names instead of escaping them.
  for (std::string user : {"a b", "root\nExecStartPre=/x", "x;y"}) {
    d.userName = user;
    EXPECT_FALSE(systemdUnit(d)) << user;
  }
  // Replaces the refused "x;y" left by the loop, which would be enough to fail the next check and
  // hide whether the working directory was examined.
  d.userName = "";
  d.workingDirectory = "/opt/x\n[Service]";
  EXPECT_FALSE(systemdUnit(d));
}

}  // namespace
}  // namespace ardentis
