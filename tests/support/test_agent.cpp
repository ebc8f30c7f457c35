/*
 * Puts together an Agent for tests from the parts a test hands in and defaults for the others.
 * HeldParts settles each part first, and the Agent base is then filled from the settled
 * references.
 */
#include "support/test_agent.h"

namespace testsupport {

namespace {

// The given part, or one made in `own`.
template <class T, class... Args>
T& pick(T* given, std::optional<T>& own, Args&&... args) {
  // A given part leaves `own` empty, which is how the constructor body below later knows which
  // parts it made.
  if (given != nullptr) return *given;
  return own.emplace(std::forward<Args>(args)...);
}

}  // namespace

namespace detail {

// Members are initialized in their declared order, so the folder, logger and clock are ready when
// the store is built from them.
HeldParts::HeldParts(ardentis::Agent& self, const TestAgentParts& p)
    : dir_(p.installDir),
      logger_(pick(p.logger, ownLogger_)),
      clock_(p.clock != nullptr ? *p.clock : systemClock_),
      store_(pick(p.store, ownStore_, dir_.path(), logger_, clock_)),
      settings_(pick(p.settings, ownSettings_)),
      key_(pick(p.keyEncryption, ownKey_)),
      outbound_(pick(p.outbound, ownOutbound_)),
      lastRun_(pick(p.lastRun, ownLastRun_)),
      collectorOutput_(pick(p.collectorOutput, ownCollectorOutput_)),
      notifier_(self),
      dispatcher_(p.dispatcher != nullptr ? *p.dispatcher : notifier_),
      delivery_(pick(p.delivery, ownDelivery_, logger_)) {
  // Only parts made here are adjusted; a logger or outbound side from the test keeps its own
  // settings.
  if (ownLogger_) ownLogger_->off();
  if (ownOutbound_) ownOutbound_->settings.installDir = dir_.path();
}

HeldParts::~HeldParts() = default;

}  // namespace detail

TestAgent::TestAgent(const testsupport::TestAgentParts& p)
    : detail::HeldParts(*this, p),
      ardentis::Agent{
          .installDir = dir_.path(),
          .logger = logger_,
          .clock = clock_,
          .store = store_,
          .settings = settings_,
          .keyEncryption = key_,
          .dispatcher = dispatcher_,
          .outbound = outbound_,
          .delivery = delivery_,
          .discovery = runner_,
          .lastRun = lastRun_,
          .collectorOutput = collectorOutput_,
          .myCron = myCron_,
          .myCronDiscovery = myCronDiscovery_,
          .httpMode = p.httpMode,
      },
      runner_(*this, p.ingest),
      myCron_(clock_),
      myCronDiscovery_(clock_) {}

// The schedulers and the runner are destroyed first, then the Agent base, then the held parts they
// use.
TestAgent::~TestAgent() = default;

}  // namespace testsupport
