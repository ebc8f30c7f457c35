#pragma once
// What the outbound delivery engine tells the scrape end point: how many deliveries ended with
// each result per kind of destination, and how many wait in its queues. The engine implements
// StatsSource and the service sets Agent::deliveryStats to it; until then the scrape shows no
// delivery families.
#include <cstdint>
#include <string>
#include <vector>

namespace ardentis::delivery {

/// Deliveries to one kind of destination ("integrator", "slack", "teams", "pagerduty", "email",
/// "script", "webserver") that ended with one result ("sent", "failed", "dropped", ...), counted
/// since the agent started (never decreasing).
struct DeliveryCount {
  std::string kind;
  std::string result;
  uint64_t count = 0;
};

/// Deliveries waiting or in flight for one kind of destination, now.
struct QueueDepth {
  std::string kind;
  uint64_t depth = 0;
};

struct DeliveryStats {
  std::vector<DeliveryCount> deliveries;
  std::vector<QueueDepth> queues;
};

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  /// A consistent copy of the counters and depths. Called from request threads while deliveries
  /// run: must be thread-safe and must not wait on a peer.
  virtual DeliveryStats deliveryStats() const = 0;
};

}  // namespace ardentis::delivery
