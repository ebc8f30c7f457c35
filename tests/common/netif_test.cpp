#include "common/netif.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"

namespace common::netif {
namespace {

// The host's own address under each rule, looked up in a fresh network namespace that `setup`
// (shell commands) prepares. "-" stands for none; the only line is "setup failed" when the
// namespace could not be made.
std::vector<std::string> lookUpInNamespace(const std::string& setup,
                                           const std::vector<LocalIPv4Rule>& rules) {
  const std::string out = testsupport::inNewNetworkNamespace(setup, [&] {
    std::string found;
    for (const auto& rule : rules) found += firstLocalIPv4(rule).value_or("-") + "\n";
    return found;
  });
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
  if (at < out.size()) lines.push_back(out.substr(at));
  return lines;
}

// d0 is down and holds 10.1.1.1; d1 is up and holds a link-local address before 10.2.2.2; d2 is up
// and holds only an IPv4-mapped IPv6 address.
constexpr const char* kThreeInterfaces =
    "ip link set lo up && "
    "ip link add d0 type veth peer name d0p && ip addr add 10.1.1.1/24 dev d0 && "
    "ip link add d1 type veth peer name d1p && ip addr add 169.254.7.9/16 dev d1 && "
    "ip addr add 10.2.2.2/24 dev d1 && ip link set d1 up && "
    "ip link add d2 type veth peer name d2p && ip addr add ::ffff:10.3.3.3/120 dev d2 && "
    "ip link set d2 up";

TEST(FirstLocalIPv4, EachRuleTakesItsOwnAddress) {
  struct Case {
    const char* what;
    LocalIPv4Rule rule;
    const char* expected;
  };
  const Case cases[] = {
      {"any interface, first address", {}, "10.1.1.1"},
      {"interfaces that are up", {.upOnly = true}, "169.254.7.9"},
      {"up, link-local left out", {.upOnly = true, .skipLinkLocal = true}, "10.2.2.2"},
      {"plain IPv4 before a mapped one", {.withMapped = true}, "10.1.1.1"},
  };
  std::vector<LocalIPv4Rule> rules;
  for (const auto& c : cases) rules.push_back(c.rule);
  auto got = lookUpInNamespace(kThreeInterfaces, rules);
  ASSERT_EQ(got.size(), std::size(cases)) << (got.empty() ? "" : got[0]);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;
}

TEST(FirstLocalIPv4, MappedAddressOnlyWhenAsked) {
  const char* onlyMapped =
      "ip link set lo up && ip link add d2 type veth peer name d2p && "
      "ip addr add ::ffff:10.3.3.3/120 dev d2 && ip link set d2 up";
  auto got = lookUpInNamespace(onlyMapped, {{}, {.withMapped = true}});
  EXPECT_EQ(got, (std::vector<std::string>{"-", "10.3.3.3"}));
}

TEST(FirstLocalIPv4, LoopbackAloneIsNone) {
  auto got = lookUpInNamespace("ip link set lo up", {{}, {.withMapped = true}});
  EXPECT_EQ(got, (std::vector<std::string>{"-", "-"}));
}

}  // namespace
}  // namespace common::netif
