#pragma once
// An Agent for tests, built from real parts as the running agent's is: a store in the test's
// installation folder, working settings, encryption key holder, outbound side, delivery engine,
// notifier, discovery runner and two schedulers (not started). A test hands in the parts it
// wants to see or fake (its logger, a fake clock, a recording dispatcher, its own store); the
// TestAgent makes the others. It is an Agent, so it goes wherever one is taken.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "ardentis/agent.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/delivery/engine.h"
#include "ardentis/discovery/collector_output.h"
#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/discovery.h"
#include "ardentis/discovery/last_run.h"
#include "ardentis/log/logger.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/registration.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "common/clock.h"

namespace testsupport {

/// What the test hands in; every part left null is made by the TestAgent. Given parts must
/// outlive it.
struct TestAgentParts {
  std::string installDir{};            // empty: a temporary folder of its own, removed at the end
  ardentis::Logger* logger = nullptr;  // made: a logger that writes nothing
  const ::common::Clock* clock = nullptr;   // made: the system clock
  ardentis::store::Store* store = nullptr;  // made: a store in installDir
  ardentis::settings::SettingsHolder* settings = nullptr;
  ardentis::crypto::KeyHolder* keyEncryption = nullptr;
  ardentis::evaluation::Dispatcher* dispatcher = nullptr;  // made: the agent's notifier
  ardentis::registration::Outbound* outbound = nullptr;
  ardentis::delivery::Engine* delivery = nullptr;
  ardentis::discovery::LastRun* lastRun = nullptr;
  ardentis::discovery::CollectorOutputCopy* collectorOutput = nullptr;
  /// What the TestAgent's own discovery runner does with a successful run's output.
  ardentis::discovery::DiscoveryRunner::Ingest ingest{};
  std::string httpMode = "http://";
};

namespace detail {

// A temporary installation folder, when the test gives none.
class InstallDir {
 public:
  explicit InstallDir(std::string given) : path_(std::move(given)) {
    if (!path_.empty()) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardentis-agent-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = owned_ = tmpl;
  }
  ~InstallDir() {
    std::error_code ec;
    if (!owned_.empty()) std::filesystem::remove_all(owned_, ec);
  }
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_, owned_;
};

// The parts, built before the Agent that refers to them (the base-from-member order).
class HeldParts {
 protected:
  // Defined in test_agent.cpp, with the destructor: the parts' constructors and destructors are
  // compiled once, not in every test unit.
  HeldParts(ardentis::Agent& self, const TestAgentParts& p);
  ~HeldParts();

  InstallDir dir_;
  std::optional<ardentis::Logger> ownLogger_;
  ardentis::Logger& logger_;
  ::common::SystemClock systemClock_;
  const ::common::Clock& clock_;
  std::optional<ardentis::store::Store> ownStore_;
  ardentis::store::Store& store_;
  std::optional<ardentis::settings::SettingsHolder> ownSettings_;
  ardentis::settings::SettingsHolder& settings_;
  std::optional<ardentis::crypto::KeyHolder> ownKey_;
  ardentis::crypto::KeyHolder& key_;
  std::optional<ardentis::registration::Outbound> ownOutbound_;
  ardentis::registration::Outbound& outbound_;
  std::optional<ardentis::discovery::LastRun> ownLastRun_;
  ardentis::discovery::LastRun& lastRun_;
  std::optional<ardentis::discovery::CollectorOutputCopy> ownCollectorOutput_;
  ardentis::discovery::CollectorOutputCopy& collectorOutput_;
  // Keeps a reference to the Agent and uses it only once it is called.
  ardentis::notify::Notifier notifier_;
  ardentis::evaluation::Dispatcher& dispatcher_;
  // After everything its callbacks may touch, as in service::AgentRuntime: it stops (and ends
  // every callback) before they go.
  std::optional<ardentis::delivery::Engine> ownDelivery_;
  ardentis::delivery::Engine& delivery_;
};

}  // namespace detail

class TestAgent : private detail::HeldParts, public ardentis::Agent {
 public:
  explicit TestAgent(const testsupport::TestAgentParts& p);
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  /// The agent's own notifier (the dispatcher unless the test handed in another).
  ardentis::notify::Notifier& notifier() { return notifier_; }

 private:
  // Their firings and runs use the Agent: they go first.
  ardentis::discovery::DiscoveryRunner runner_;
  ardentis::CronScheduler myCron_;
  ardentis::CronScheduler myCronDiscovery_;
};

}  // namespace testsupport
