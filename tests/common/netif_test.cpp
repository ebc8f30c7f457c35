#include "common/netif.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace common::netif {
namespace {

// The host's own address under each rule, looked up in a fresh network namespace that `setup`
// (shell commands) prepares, in a child process. "-" stands for none; the first line is
// "setup failed" when the namespace could not be made.
std::vector<std::string> lookUpInNamespace(const std::string& setup,
                                           const std::vector<LocalIPv4Rule>& rules) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNET) != 0 || std::system(setup.c_str()) != 0) {
      out = "setup failed\n";
    } else {
      for (const auto& rule : rules) out += firstLocalIPv4(rule).value_or("-") + "\n";
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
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
