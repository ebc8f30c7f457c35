/*
 * Reads and writes the calling thread's capability sets through the raw system calls, and builds
 * on that a guard that widens the effective set for one scope. Changes read the current sets first
 * and replace only the effective words, so the permitted set survives and later guards can raise
 * from it again.
 */
#include "collector/collector/privileges.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/procfs.h"

namespace sondrel::collector {
namespace {

// The kernel's two-word (64 capability) interface; glibc has no wrapper of its own.
using Words = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

std::expected<Words, std::string> get() {
  // The 0 is the PID field and selects the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  Words data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0)
    return std::unexpected("capget: " + common::procfs::errnoText(errno));
  return data;
}

std::expected<void, std::string> set(Words data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capset, &header, data.data()) != 0)
    return std::unexpected("capset: " + common::procfs::errnoText(errno));
  return {};
}

// Capability 38, for example, is bit 6 of the high word.
uint64_t join(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }

void setEffective(Words& data, uint64_t mask) {
  data[0].effective = static_cast<uint32_t>(mask);
  data[1].effective = static_cast<uint32_t>(mask >> 32);
}

}  // namespace

std::expected<void, std::string> dropEffectiveCapabilities() {
  auto data = get();
  if (!data) return std::unexpected(data.error());
  setEffective(*data, 0);
  return set(*data);
}

std::expected<CapabilitySets, std::string> currentCapabilities() {
  auto data = get();
  if (!data) return std::unexpected(data.error());
  return CapabilitySets{join((*data)[0].effective, (*data)[1].effective),
                        join((*data)[0].permitted, (*data)[1].permitted)};
}

RaisedCapabilities::RaisedCapabilities(std::initializer_list<int> capabilities) noexcept {
  auto data = get();
  if (!data) return;
  const uint64_t permitted = join((*data)[0].permitted, (*data)[1].permitted);
  saved_ = join((*data)[0].effective, (*data)[1].effective);
  uint64_t wanted = saved_;
  for (int c : capabilities) wanted |= uint64_t{1} << c;
  // Drops what is not permitted, since capset would refuse the whole request over one such bit.
  wanted &= permitted | saved_;
  if (wanted == saved_) return;
  setEffective(*data, wanted);
  // Stays false if the kernel refuses, and the destructor then has nothing to undo.
  changed_ = set(*data).has_value();
}

RaisedCapabilities::~RaisedCapabilities() {
  if (!changed_) return;
  auto data = get();
  if (!data) return;
  // Puts back a snapshot, so nested guards must end in reverse order.
  setEffective(*data, saved_);
  // Lowering within the permitted set cannot be refused; should it ever fail, the process must not
  // go on with more than it meant to hold.
  if (!set(*data)) std::abort();
}

}  // namespace sondrel::collector
