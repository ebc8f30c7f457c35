/*
 * Checks address parsing and formatting, the rules that choose capture devices, and the path from
 * socket tables to reported connections. The later tests build a fake proc tree whose socket rows
 * and process descriptors meet through inode numbers, then read it either as a raw table or
 * through the full collection step. Hooks replace the local-address check and the device list, so
 * the results do not depend on the machine's own network. Row order matters throughout, because a
 * connection counts as incoming only if its listener appeared earlier.
 */
#include "collector/collector/network.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "collector/collector/frames.h"
#include "collector/collector/proc_fixture.h"
#include "common/netif.h"

namespace {

using namespace sondrel;
using namespace sondrel::collector;
using fixture::tcpLine;

TEST(IpText, FormsOfAddresses) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"::2", "::2"},  // not "::0.0.0.2"
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},     // longest run, single zero kept
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"fe80::", "fe80::"},
      {"0:0:1::", "0:0:1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& [in, want] : cases) {
    auto bytes = parseIp(in);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(bytes) << in;
    EXPECT_EQ(formatIp(*bytes), want) << in;
  }
  EXPECT_FALSE(parseIp("not-an-ip"));
  EXPECT_FALSE(parseIp(""));
}

TEST(Network, DeviceSkipRules) {
  // "docker", "br-" and "veth" act as prefixes, but "lo" has to match in full: "lo0" and "br0" are
  // in the accepted list below.
  for (const char* name : {"docker0", "dockerX", "br-1234", "lo", "veth12ab"}) {
    EXPECT_TRUE(skipCaptureDevice(name)) << name;
  }
  for (const char* name : {"eth0", "lo0", "wlan0", "any", "c2a1", "br0", "ens3"}) {
    EXPECT_FALSE(skipCaptureDevice(name)) << name;
  }
}

TEST(Network, LocalAddressTest) {
  EXPECT_TRUE(isLocalAddress("127.0.0.1"));
  EXPECT_TRUE(isLocalAddress("::1"));
  EXPECT_TRUE(isLocalAddress("0.0.0.0"));
  EXPECT_TRUE(isLocalAddress("::"));
  EXPECT_FALSE(isLocalAddress("203.0.113.77"));
  // Runs against the real interfaces of the machine, so the expectation is computed for each
  // address instead of being listed.
  auto ifs = common::netif::listInterfaces();
  ASSERT_TRUE(ifs) << ifs.error();
  for (const auto& iface : *ifs) {
    for (const auto& addr : iface.addrs) {
      const std::string ip = addr.substr(0, addr.find('/'));
      // An IPv6 text (other than "::1") is cut at its first ":" and so never matches.
      EXPECT_EQ(isLocalAddress(ip), ip == "::1" || ip.find(':') == std::string::npos) << ip;
    }
  }
}

// A proc tree with both socket tables and their owners. Addresses in the tables are 32-bit words
// in host (little-endian) order: 10.0.0.5 is 0500000A.
class NetworkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tcp = fixture::kTcpHeader;
    // A client of the local 5432 server listed before the listener, then the listener, then a
    // second client; an outgoing connection; an unowned socket; a listener on a host address.
    tcp += tcpLine(0, "0500000A:1538", "0900000A:C739", "01", 1000);
    tcp += tcpLine(1, "00000000:1538", "00000000:0000", "0A", 1001);
    tcp += tcpLine(2, "0500000A:1538", "0900000A:C738", "01", 1002);
    tcp += tcpLine(3, "0500000A:9C40", "0700000A:0050", "01", 1003);
    tcp += tcpLine(4, "0100007F:1F90", "0100007F:D431", "06", 1004);
    tcp += tcpLine(5, "0500000A:20FB", "00000000:0000", "0A", 1005);
    tree.write("net/tcp", tcp);
    std::string tcp6 = fixture::kTcpHeader;
    tcp6 += tcpLine(0, "00000000000000000000000000000000:0016",
                    "00000000000000000000000000000000:0000", "0A", 2001);
    // An IPv4-mapped address over IPv6. Each of the four 32-bit words is byte-swapped on its own,
    // so the bytes 00 00 FF FF appear as FFFF0000 and the last word, 0500000A, is 10.0.0.5.
    tcp6 += tcpLine(1, "0000000000000000FFFF00000500000A:0016",
                    "0000000000000000FFFF00000900000A:C350", "01", 2002);
    tcp6 += tcpLine(2, "B80D0120000000000000000005000000:1F90",
                    "00000000000000000000000000000000:0000", "0A", 2003);
    tree.write("net/tcp6", tcp6);

    // socketFd takes the PID, the descriptor and the inode from the tables above. Inode 1004 is
    // given to no process, which makes its row the unowned one.
    tree.process(100, "postgres");
    tree.socketFd(100, 7, 1001);
    tree.socketFd(100, 9, 1002);
    tree.socketFd(100, 8, 1002);  // the lowest descriptor names the socket
    tree.socketFd(100, 11, 1000);
    tree.link("100/fd/0", "/dev/null");
    tree.process(150, "postgres");
    tree.socketFd(150, 3, 1001);  // shared after a fork: the lower PID owns it
    tree.process(200, "app");
    tree.socketFd(200, 4, 1003);
    tree.socketFd(200, 5, 1005);
    tree.process(300, "sshd");
    tree.socketFd(300, 3, 2001);
    tree.socketFd(300, 4, 2002);
    tree.socketFd(300, 6, 2003);
  }

  // Runs the whole step on the fixture tree and returns the connections. When printed is given, it
  // receives everything the step wrote to its output stream.
  std::vector<output::ConnectionInfo> collect(const config::ProcessList& processes,
                                              const config::PortList& ports,
                                              std::string* printed = nullptr) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Environment env;
    env.procRoot = tree.root();
    env.out = out;
    NetworkHooks hooks;
    hooks.isLocal = [](const std::string& ip) { return ip == "10.0.0.5"; };
    hooks.listDevices = [] { return std::vector<std::string>{}; };
    auto result = collectNetworkMetrics(processes, ports, 10, env, hooks);
    // The stream has to be closed before buffer and size are read, since open_memstream brings
    // them up to date only on a flush or close. The buffer then belongs to the caller and is
    // released with free.
    std::fclose(out);
    if (printed) *printed = std::string(buffer, size);
    std::free(buffer);
    // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns
    // a value. After a failure the caller gets an empty list.
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : std::vector<output::ConnectionInfo>{};
  }

  // Flattens a connection into one line so that whole lists can be compared at once. IPv6
  // addresses get no brackets, so port 22 on "::" reads ":::22". Bandwidth is left out and has to
  // be checked separately.
  static std::string describe(const output::ConnectionInfo& c) {
    const auto& s = c.Connection;
    return s.localaddr.ip + ":" + std::to_string(s.localaddr.port) + ">" + s.remoteaddr.ip + ":" +
           std::to_string(s.remoteaddr.port) + " " + c.Status + " " + c.Process + " pid " +
           std::to_string(s.pid) + " fd " + std::to_string(s.fd) + " fam " +
           std::to_string(s.family) + (c.IsIncoming ? " in" : " out");
  }

  // GoogleTest builds a new fixture object for each test, so a test may delete files from its tree
  // without affecting the others.
  fixture::ProcTree tree{"net"};
};

TEST_F(NetworkFixture, SocketTableWithOwners) {
  auto conns = readConnections(tree.root());
  ASSERT_TRUE(conns) << conns.error().message;
  // Six rows from tcp followed by three from tcp6, so indexes 6 to 8 are the IPv6 table. The
  // unowned row is still present at this level.
  ASSERT_EQ(conns->size(), 9u);
  const auto& listener = (*conns)[1];
  EXPECT_EQ(listener.status, "LISTEN");
  EXPECT_EQ(listener.pid, 100);
  EXPECT_EQ(listener.fd, 7u);
  EXPECT_EQ(listener.type, 1u);
  EXPECT_EQ(listener.uids, (std::vector<int32_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ((*conns)[2].fd, 8u);
  const auto& unowned = (*conns)[4];
  EXPECT_EQ(unowned.status, "TIME_WAIT");
  EXPECT_EQ(unowned.pid, 0);
  EXPECT_EQ(unowned.fd, 0u);
  EXPECT_TRUE(unowned.uids.empty());
  const auto& mapped = (*conns)[7];
  // The family follows the table the row came from, not the printed address: this one reads as
  // IPv4 but stays 10, the Linux value of AF_INET6.
  EXPECT_EQ(mapped.family, 10u);
  EXPECT_EQ(mapped.localaddr.ip, "10.0.0.5");
  EXPECT_EQ(mapped.remoteaddr.ip, "10.0.0.9");
  EXPECT_EQ(mapped.remoteaddr.port, 50000u);
  EXPECT_EQ((*conns)[8].localaddr.ip, "2001:db8::5");
  EXPECT_EQ((*conns)[6].localaddr.ip, "::");
}

TEST_F(NetworkFixture, EveryOwnedSocketWithoutFilters) {
  std::vector<std::string> got;
  for (const auto& c : collect({}, {})) got.push_back(describe(c));
  EXPECT_EQ(got, (std::vector<std::string>{
                     // Listed before the listener: not incoming.
                     "10.0.0.5:5432>10.0.0.9:51001 ESTABLISHED postgres pid 100 fd 11 fam 2 out",
                     "0.0.0.0:5432>0.0.0.0:0 LISTEN postgres pid 100 fd 7 fam 2 in",
                     "10.0.0.5:5432>10.0.0.9:51000 ESTABLISHED postgres pid 100 fd 8 fam 2 in",
                     "10.0.0.5:40000>10.0.0.7:80 ESTABLISHED app pid 200 fd 4 fam 2 out",
                     "10.0.0.5:8443>0.0.0.0:0 LISTEN app pid 200 fd 5 fam 2 in",
                     ":::22>:::0 LISTEN sshd pid 300 fd 3 fam 10 in",
                     "10.0.0.5:22>10.0.0.9:50000 ESTABLISHED sshd pid 300 fd 4 fam 10 in",
                     // Not a host address: an ordinary entry that marks no port.
                     "2001:db8::5:8080>:::0 LISTEN sshd pid 300 fd 6 fam 10 out",
                 }));
}

TEST_F(NetworkFixture, FilterOnProcessesAndEitherPort) {
  std::string printed;
  // All three process names pass, so the ports decide. The listeners on 8443 and 8080 match no
  // listed port at either end and drop out, leaving six of the eight owned sockets.
  const auto conns = collect({{"postgres", {}}, {"app", {}}, {"sshd", {}}},
                             {{5432, {"db"}}, {80, {}}, {22, {}}}, &printed);
  std::vector<std::string> got;
  for (const auto& c : conns) got.push_back(describe(c));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "10.0.0.5:5432>10.0.0.9:51001 ESTABLISHED postgres pid 100 fd 11 fam 2 out",
                     "0.0.0.0:5432>0.0.0.0:0 LISTEN postgres pid 100 fd 7 fam 2 in",
                     "10.0.0.5:5432>10.0.0.9:51000 ESTABLISHED postgres pid 100 fd 8 fam 2 in",
                     // Kept for its remote port.
                     "10.0.0.5:40000>10.0.0.7:80 ESTABLISHED app pid 200 fd 4 fam 2 out",
                     ":::22>:::0 LISTEN sshd pid 300 fd 3 fam 10 in",
                     "10.0.0.5:22>10.0.0.9:50000 ESTABLISHED sshd pid 300 fd 4 fam 10 in",
                 }));
  // With no devices there is no capture, so no traffic is measured.
  for (const auto& c : conns) EXPECT_EQ(c.Bandwidth, 0);
  EXPECT_EQ(printed,
            "No interfaces available for packet capture. Proceeding without capturing packets.\n");

  // Only the process list.
  const auto onlySshd = collect({{"sshd", {}}}, {});
  EXPECT_EQ(onlySshd.size(), 3u);
}

TEST_F(NetworkFixture, MissingSocketTableFailsTheStep) {
  // The tcp6 table stays in place, so this shows that one missing table fails the whole step
  // instead of giving a partial result.
  std::filesystem::remove(tree.root() / "net" / "tcp");
  Environment env;
  env.procRoot = tree.root();
  env.out = nullptr;
  NetworkHooks hooks;
  hooks.listDevices = [] { return std::vector<std::string>{}; };
  auto result = collectNetworkMetrics({}, {}, 1, env, hooks);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("net/tcp"), std::string::npos) << result.error().message;
}

TEST_F(NetworkFixture, DeviceProblemsArePrintedAndCaptureIsSkipped) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Environment env;
  env.procRoot = tree.root();
  env.out = out;
  NetworkHooks hooks;
  hooks.isLocal = [](const std::string&) { return false; };
  // The first four names are turned down by the skip rules. The last one passes them and reaches
  // the attempt to open it, which fails without failing the step.
  hooks.listDevices = [] {
    return std::vector<std::string>{"lo", "docker0", "br-abc", "vethX", "c2-no-such-device"};
  };
  auto result = collectNetworkMetrics({}, {}, 0.5, env, hooks);
  std::fclose(out);
  const std::string printed(buffer, size);
  std::free(buffer);
  ASSERT_TRUE(result);
  // Compared only up to the first open error, because the reason after the device name comes from
  // the system and can vary.
  EXPECT_EQ(printed.substr(0, printed.find("Error opening")),
            "Skipping interface lo\nSkipping interface docker0\nSkipping interface br-abc\n"
            "Skipping interface vethX\n");
  EXPECT_NE(printed.find("Error opening device c2-no-such-device: "), std::string::npos);

  // The return type is spelled out because the lambda yields an error, from which the full
  // expected type could not be deduced.
  hooks.listDevices = [] {
    return std::expected<std::vector<std::string>, std::string>(std::unexpected("boom"));
  };
  // The earlier stream is closed and its buffer freed, so a new one is opened and env.out is
  // redirected to it before the second run.
  out = open_memstream(&buffer, &size);
  env.out = out;
  result = collectNetworkMetrics({}, {}, 0.5, env, hooks);
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, size),
            "Error finding devices for packet capture: boom. Proceeding without capturing "
            "packets.\n");
  std::free(buffer);
}

}  // namespace
