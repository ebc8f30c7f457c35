#pragma once
// What both programs agree on about the collector's output files (data/sondrel.json and
// data/alerts.json): the collector refuses to write a larger file and the agent refuses to read
// one, so a file the agent would turn away is never produced as if it were a good run.
#include <cstddef>

namespace common {

/// Largest collector output file. A run with 100,000 kept connections writes about 107 MiB with
/// IPv6 ends (a connection record, a graph node and an edge each, two-space indentation); the
/// bound leaves room above that.
inline constexpr size_t kMaxCollectorOutputBytes = size_t{128} << 20;

}  // namespace common
