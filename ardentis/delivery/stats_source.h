#pragma once
// What the outbound delivery engine tells the scrape end point: how many deliveries ended with
// each result per kind of destination, how many were retried, and how many wait or run now. The
// engine implements StatsSource, and the scrape reads the agent's engine (`Agent::delivery`).
#include <cstdint>
#include <string>
#include <vector>

namespace ardentis::delivery {

/// Deliveries to one kind of destination ("integrator", "slack", "teams", "pagerduty", "email",
/// "webserver", "check", "script") that ended with one result ("answered", "failed", "dropped",
/// "cancelled"), or (retries) attempts after the first; counted since the agent started.
struct DeliveryCount {
  std::string kind;
  std::string result;
  uint64_t count = 0;
};

struct DeliveryStats {
  std::vector<DeliveryCount> deliveries;
  std::vector<DeliveryCount> retries;  // `result` unused
  uint64_t queued = 0;                 // waiting for a slot or a retry
  uint64_t queuedBytes = 0;
  uint64_t inFlight = 0;  // transfers and scripts running
};

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  /// A consistent copy of the counters and depths. Called from request threads while deliveries
  /// run: must be thread-safe and must not wait on a peer.
  virtual DeliveryStats deliveryStats() const = 0;
};

}  // namespace ardentis::delivery
