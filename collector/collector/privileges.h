#pragma once
// The collector's capabilities, held the way careful privileged tools hold them. The installed
// program carries cap_net_raw, cap_net_admin, cap_sys_ptrace and cap_dac_read_search as file
// capabilities, which the kernel puts in the permitted and the effective set at exec. main()
// empties the effective set before anything else, so every file of the run (input lists,
// thresholds, output files, the log) is opened with the run user's own rights; a RaisedCapabilities
// guard puts exactly the capabilities one read needs into the effective set around that read and
// takes them out again.
//
// Capabilities belong to a thread: the guards are used on the run's own thread, and the capture
// threads, started while nothing is raised, never hold any.
#include <linux/capability.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>

namespace sondrel::collector {

/// Empties the calling thread's effective set and keeps the permitted one. Errors: "capset: ...".
std::expected<void, std::string> dropEffectiveCapabilities();

/// The calling thread's effective and permitted sets as bit masks (bit n: capability n).
struct CapabilitySets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
};
std::expected<CapabilitySets, std::string> currentCapabilities();

/// Raises the given capabilities (those of them that are permitted) for the guard's lifetime and
/// restores the effective set as it was when the guard goes. A capability that is not permitted is
/// left out silently: the read it guards then fails as it would for a plain user.
class RaisedCapabilities {
 public:
  explicit RaisedCapabilities(std::initializer_list<int> capabilities) noexcept;
  ~RaisedCapabilities();
  RaisedCapabilities(const RaisedCapabilities&) = delete;
  RaisedCapabilities& operator=(const RaisedCapabilities&) = delete;

 private:
  uint64_t saved_ = 0;
  bool changed_ = false;
};

}  // namespace sondrel::collector
