// Real packets: two network namespaces created by the test, joined by a veth pair, with traffic
// only between the addresses given to that pair. The capture runs in a child process that enters
// the first namespace, so the host's own interfaces and sockets are never involved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector/capture.h"
#include "collector/collector/frames.h"
#include "collector/collector/network.h"
#include "collector/collector/proc_reader.h"
#include "support/child.h"

namespace {

using namespace sondrel;
using namespace sondrel::collector;

bool sh(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Standard output of a shell command ("" when it cannot run).
std::string shOut(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out;
}

bool enterNetns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return r == 0;
}

bool writeFull(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readFull(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

sockaddr_in v4addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

sockaddr_in6 v6addr(const std::string& ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
  return a;
}

class NetnsCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "creating network namespaces needs root: real-packet capture not tested";
    }
    if (!sh("ip -V"))
      GTEST_SKIP() << "iproute2 (ip) is not installed: real-packet capture not tested";
    const std::string id = std::to_string(::getpid() % 100000);
    const std::string subnet = std::to_string(::getpid() % 250 + 1);
    nsA_ = "h22-c2-a-" + id;
    nsB_ = "h22-c2-b-" + id;
    // Interface names that the capture's skip rules do not hide.
    ifA_ = "h22a" + id;
    ifB_ = "h22b" + id;
    ipA_ = "10.199." + subnet + ".1";
    ipB_ = "10.199." + subnet + ".2";
    ip6A_ = "fd00:c2:" + subnet + "::1";
    ip6B_ = "fd00:c2:" + subnet + "::2";
    created_ = true;
    ASSERT_TRUE(sh("ip netns add " + nsA_));
    ASSERT_TRUE(sh("ip netns add " + nsB_));
    // Created inside the namespaces directly: the pair never appears among the host's interfaces.
    ASSERT_TRUE(sh("ip -n " + nsA_ + " link add " + ifA_ + " type veth peer name " + ifB_ +
                   " netns " + nsB_));
    ASSERT_TRUE(sh("ip -n " + nsA_ + " addr add " + ipA_ + "/24 dev " + ifA_));
    ASSERT_TRUE(sh("ip -n " + nsB_ + " addr add " + ipB_ + "/24 dev " + ifB_));
    ASSERT_TRUE(sh("ip -n " + nsA_ + " addr add " + ip6A_ + "/64 dev " + ifA_ + " nodad"));
    ASSERT_TRUE(sh("ip -n " + nsB_ + " addr add " + ip6B_ + "/64 dev " + ifB_ + " nodad"));
    ASSERT_TRUE(sh("ip -n " + nsA_ + " link set " + ifA_ + " up"));
    ASSERT_TRUE(sh("ip -n " + nsB_ + " link set " + ifB_ + " up"));
    ASSERT_TRUE(sh("ip -n " + nsA_ + " link set lo up"));
  }

  void TearDown() override {
    if (!created_) return;
    sh("ip netns del " + nsA_);  // takes the veth pair with it
    sh("ip netns del " + nsB_);
  }

  bool created_ = false;
  std::string nsA_, nsB_, ifA_, ifB_, ipA_, ipB_, ip6A_, ip6B_;
};

// Exact byte counts: UDP datagrams of known sizes over IPv4 and IPv6, and one IPv4 datagram that
// is fragmented (only its first fragment carries ports).
TEST_F(NetnsCapture, UdpFramesAreCountedExactly) {
  constexpr int kCount = 40;
  constexpr size_t kSize4 = 300, kSize6 = 1200, kBig = 3000;
  const std::string report = testsupport::runInChild([&]() -> std::string {
    if (!enterNetns(nsB_)) return "ERR setns B";
    const int tx4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto b4 = v4addr(ipB_, 0);
    auto b6 = v6addr(ip6B_, 0);
    if (::bind(tx4, reinterpret_cast<sockaddr*>(&b4), sizeof b4) != 0 ||
        ::bind(tx6, reinterpret_cast<sockaddr*>(&b6), sizeof b6) != 0) {
      return "ERR bind B";
    }
    if (!enterNetns(nsA_)) return "ERR setns A";
    const int rx4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int rx6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a4 = v4addr(ipA_, 0);
    auto a6 = v6addr(ip6A_, 0);
    if (::bind(rx4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        ::bind(rx6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
      return "ERR bind A";
    }
    auto handle = PcapHandle::openLive(ifA_, kSnapLength, true, kCaptureTimeoutMillis);
    if (!handle) return "ERR open " + handle.error();
    if (handle->datalink() != kLinkTypeEthernet) return "ERR link type";

    FlowTable table;
    FlowKey k4;  // as a socket in A sees it: local end first
    k4.srcIp = frames::ipBytes(ipA_.c_str());
    k4.dstIp = frames::ipBytes(ipB_.c_str());
    k4.srcPort = localPort(rx4);
    k4.dstPort = localPort(tx4);
    FlowKey k6;
    k6.srcIp = frames::ipBytes(ip6A_.c_str());
    k6.dstIp = frames::ipBytes(ip6B_.c_str());
    k6.srcPort = localPort(rx6);
    k6.dstPort = localPort(tx6);
    const uint32_t e4 = table.add(k4);
    const uint32_t e6 = table.add(k6);

    auto to4 = v4addr(ipA_, k4.srcPort);
    auto to6 = v6addr(ip6A_, k6.srcPort);
    const std::string big(kBig, 'x');
    for (int i = 0; i < kCount; ++i) {
      if (::sendto(tx4, big.data(), kSize4, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4) < 0 ||
          ::sendto(tx6, big.data(), kSize6, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6) < 0) {
        return "ERR send";
      }
    }
    if (::sendto(tx4, big.data(), kBig, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4) < 0) {
      return "ERR send big";
    }
    const auto counts = runCapture(*handle, kLinkTypeEthernet, table,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(2));
    std::ostringstream out;
    out << "UDP " << table.bytes(e4) << " " << table.bytes(e6) << " " << counts.matched;
    return out.str();
  });
  ASSERT_EQ(report.rfind("UDP ", 0), 0u) << report;
  std::istringstream in(report.substr(4));
  uint64_t bytes4 = 0, bytes6 = 0, matched = 0;
  in >> bytes4 >> bytes6 >> matched;
  // Ethernet 14 + IPv4 20 + UDP 8 per datagram; the big datagram's first fragment fills the MTU.
  EXPECT_EQ(bytes4, kCount * (14 + 20 + 8 + kSize4) + (14 + 1500));
  EXPECT_EQ(bytes6, kCount * (14 + 40 + 8 + kSize6));
  EXPECT_EQ(matched, 2u * kCount + 1);
}

// The whole network step inside the namespace: a TCP server and its client exchange a known
// number of bytes during the capture window.
TEST_F(NetnsCapture, StepMeasuresTcpConnectionBandwidth) {
  constexpr int kMessages = 400;
  constexpr size_t kMessageSize = 1000;
  constexpr double kInterval = 5;
  const std::string report = testsupport::runInChild([&]() -> std::string {
    if (!enterNetns(nsB_)) return "ERR setns B";
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!enterNetns(nsA_)) return "ERR setns A";
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = v4addr(ipA_, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4) != 0) {
      return "ERR listen";
    }
    const uint16_t port = localPort(listener);
    auto to = v4addr(ipA_, port);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "ERR connect";
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) return "ERR accept";
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::jthread echo([server] {
      char buffer[kMessageSize];
      while (readFull(server, buffer, sizeof buffer) && writeFull(server, buffer, sizeof buffer)) {
      }
    });

    auto name = proc::readProcessName("/proc", ::getpid());
    if (!name) return "ERR name " + name.error();
    bool trafficOk = false;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point trafficDone;
    Environment env;
    env.out = nullptr;
    NetworkHooks hooks;
    hooks.onCaptureStarted = [&] {
      char message[kMessageSize];
      std::memset(message, 'm', sizeof message);
      trafficOk = true;
      for (int i = 0; i < kMessages && trafficOk; ++i) {
        trafficOk =
            writeFull(client, message, sizeof message) && readFull(client, message, sizeof message);
      }
      trafficDone = std::chrono::steady_clock::now();
    };
    auto result = collectNetworkMetrics({{*name, {}}}, {{port, {"test"}}}, kInterval, env, hooks);
    ::shutdown(client, SHUT_WR);
    if (!result) return "ERR step " + result.error().message;
    std::ostringstream out;
    // Packets still in flight at the deadline are not counted: the traffic must end well before.
    const bool inWindow =
        trafficDone - start < std::chrono::milliseconds(static_cast<int>(kInterval * 1000) - 500);
    out << "TRAFFIC " << trafficOk << " " << inWindow << " " << port << " " << localPort(client)
        << " " << ::getpid() << " " << *name << "\n";
    for (const auto& c : *result) {
      const auto& s = c.Connection;
      out << "CONN " << s.localaddr.ip << ":" << s.localaddr.port << "-" << s.remoteaddr.ip << ":"
          << s.remoteaddr.port << " " << c.Status << " " << c.IsIncoming << " " << c.Bandwidth
          << " " << s.pid << " " << c.Process << "\n";
    }
    return out.str();
  });
  ASSERT_EQ(report.rfind("TRAFFIC ", 0), 0u) << report;
  std::istringstream in(report);
  std::string word, name;
  int trafficOk = 0, inWindow = 0, childPid = 0;
  unsigned port = 0, clientPort = 0;
  in >> word >> trafficOk >> inWindow >> port >> clientPort >> childPid >> name;
  ASSERT_TRUE(trafficOk) << report;
  ASSERT_TRUE(inWindow) << "the traffic outlasted the capture window on this (loaded?) machine\n"
                        << report;

  struct Conn {
    std::string key, status, process;
    int incoming = 0;
    double bandwidth = 0;
    int pid = 0;
  };
  std::vector<Conn> conns;
  while (in >> word) {
    Conn c;
    in >> c.key >> c.status >> c.incoming >> c.bandwidth >> c.pid >> c.process;
    conns.push_back(c);
  }
  ASSERT_EQ(conns.size(), 2u) << report;
  // The listener comes first in the kernel's table.
  EXPECT_EQ(conns[0].key, ipA_ + ":" + std::to_string(port) + "-0.0.0.0:0");
  EXPECT_EQ(conns[0].status, "LISTEN");
  EXPECT_EQ(conns[0].incoming, 1);
  EXPECT_EQ(conns[0].bandwidth, 0);
  EXPECT_EQ(conns[0].pid, childPid);
  EXPECT_EQ(conns[0].process, name);
  EXPECT_EQ(conns[1].key,
            ipA_ + ":" + std::to_string(port) + "-" + ipB_ + ":" + std::to_string(clientPort));
  EXPECT_EQ(conns[1].status, "ESTABLISHED");
  EXPECT_EQ(conns[1].incoming, 1);
  EXPECT_EQ(conns[1].process, name);
  // The name of this long-named test program came back whole, not cut at 15 characters.
  EXPECT_GT(name.size(), 15u);

  // Both directions' frames: every message is at least one frame with Ethernet, IPv4 and TCP
  // headers (54 bytes or more); acknowledgements and TCP options add at most one more frame of
  // up to 134 header bytes per message, plus a few for the window's edges.
  const double payload = 2.0 * kMessages * kMessageSize;
  const double lower = payload + 2.0 * kMessages * 54;
  const double upper = payload + 2.0 * kMessages * 134 + (2.0 * kMessages + 20) * 134;
  const double bytes = conns[1].bandwidth * kInterval * 1000 / 8;
  EXPECT_GE(bytes, lower) << report;
  EXPECT_LE(bytes, upper) << report;
}

// Received plus sent bytes of an interface of the calling thread's network namespace, from the
// kernel's interface counters (the ones /sys/class/net/<if>/statistics shows inside that
// namespace; /proc/thread-self/net/dev follows a setns() without a remount of /sys).
uint64_t interfaceBytes(const std::string& interface) {
  std::ifstream in("/proc/thread-self/net/dev");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != interface) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[16] = {};
    for (auto& x : v) fields >> x;
    return v[0] + v[8];  // rx_bytes, tx_bytes
  }
  return 0;
}

// The offload state `ethtool -k` reports for one interface of a namespace.
struct Offloads {
  bool tso = false, gso = false, gro = false;
};

Offloads offloadsOf(const std::string& ns, const std::string& interface) {
  const std::string text = shOut("ip netns exec " + ns + " ethtool -k " + interface);
  Offloads o;
  o.tso = text.find("tcp-segmentation-offload: on") != std::string::npos;
  o.gso = text.find("generic-segmentation-offload: on") != std::string::npos;
  o.gro = text.find("generic-receive-offload: on") != std::string::npos;
  return o;
}

// Bulk TCP with the kernel's segmentation offloads: the tap sees frames of up to 64 KiB (sent
// before segmentation, received after coalescing), of which the capture keeps 1,600 bytes. The
// reported bandwidth must still be the traffic on the wire, which the interface counters measure
// over the same window. Parameter: the address family.
class NetnsBulkTransfer : public NetnsCapture, public ::testing::WithParamInterface<int> {};

TEST_P(NetnsBulkTransfer, BandwidthMatchesTheInterfaceCountersUnderOffload) {
  const bool v6 = GetParam() == AF_INET6;
  // TSO and GSO are on for a veth by default; GRO is not (a physical NIC has it on), so it is
  // switched on here on both ends. Where the offloads cannot be had, jumbo frames stand in, so
  // that frames longer than the snapshot reach the tap either way.
  const bool haveEthtool = sh("ethtool --version");
  if (haveEthtool) {
    sh("ip netns exec " + nsA_ + " ethtool -K " + ifA_ + " gro on");
    sh("ip netns exec " + nsB_ + " ethtool -K " + ifB_ + " gro on");
  }
  const Offloads offA = haveEthtool ? offloadsOf(nsA_, ifA_) : Offloads{};
  const Offloads offB = haveEthtool ? offloadsOf(nsB_, ifB_) : Offloads{};
  const bool offloadsOn = offA.tso && offA.gso && offA.gro && offB.tso && offB.gso && offB.gro;
  if (!offloadsOn) {
    ASSERT_TRUE(sh("ip -n " + nsA_ + " link set " + ifA_ + " mtu 9000"));
    ASSERT_TRUE(sh("ip -n " + nsB_ + " link set " + ifB_ + " mtu 9000"));
  }
  const int family = v6 ? AF_INET6 : AF_INET;
  const std::string serverIp = v6 ? ip6A_ : ipA_;

  static constexpr double kInterval = 5;
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr double kRate = 3e6;  // bytes per second in each direction
  static constexpr auto kSending = std::chrono::milliseconds(2000);
  const std::string report = testsupport::runInChild([&]() -> std::string {
    if (!enterNetns(nsB_)) return "ERR setns B";
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!enterNetns(nsA_)) return "ERR setns A";
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bindTo{};
    socklen_t bindLength = 0;
    if (v6) {
      auto a = v6addr(serverIp, 0);
      std::memcpy(&bindTo, &a, sizeof a);
      bindLength = sizeof a;
    } else {
      auto a = v4addr(serverIp, 0);
      std::memcpy(&bindTo, &a, sizeof a);
      bindLength = sizeof a;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&bindTo), bindLength) != 0 ||
        ::listen(listener, 4) != 0) {
      return "ERR listen";
    }
    const uint16_t port = localPort(listener);
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&bindTo)->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(&bindTo)->sin_port = htons(port);
    }
    if (::connect(client, reinterpret_cast<sockaddr*>(&bindTo), bindLength) != 0) {
      return "ERR connect";
    }
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) return "ERR accept";

    // A second handle on the same interface sees what the step's capture sees: it tells whether
    // frames longer than the snapshot really occurred.
    auto probe = PcapHandle::openLive(ifA_, kSnapLength, true, kCaptureTimeoutMillis);
    if (!probe) return "ERR open probe " + probe.error();
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_setnonblock(probe->get(), 1, errbuf) != 0) return "ERR nonblock";
    std::atomic<bool> stopProbe{false};
    uint64_t longFrames = 0, longest = 0;

    auto name = proc::readProcessName("/proc", ::getpid());
    if (!name) return "ERR name " + name.error();
    // Sends kRate bytes per second for kSending on `fd`, 64 KiB per write.
    auto sendPaced = [](int fd) {
      std::vector<char> chunk(kChunk, 'b');
      const auto begin = std::chrono::steady_clock::now();
      uint64_t sent = 0;
      while (std::chrono::steady_clock::now() - begin < kSending) {
        if (!writeFull(fd, chunk.data(), chunk.size())) return uint64_t{0};
        sent += chunk.size();
        std::this_thread::sleep_until(
            begin + std::chrono::microseconds(static_cast<int64_t>(sent / kRate * 1e6)));
      }
      return sent;
    };
    // Reads until the peer shuts its sending side.
    auto drain = [](int fd) {
      std::vector<char> buffer(kChunk);
      uint64_t got = 0;
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) got += n;
      return got;
    };
    uint64_t sentUp = 0, sentDown = 0, gotUp = 0, gotDown = 0, before = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point trafficDone;
    Environment env;
    env.out = nullptr;
    NetworkHooks hooks;
    std::jthread prober;
    hooks.onCaptureStarted = [&] {
      prober = std::jthread([&] {
        while (!stopProbe.load()) {
          pcap_pkthdr* header = nullptr;
          const u_char* data = nullptr;
          const int r = pcap_next_ex(probe->get(), &header, &data);
          if (r == 1) {
            if (header->len > static_cast<bpf_u_int32>(kSnapLength)) ++longFrames;
            longest = std::max<uint64_t>(longest, header->len);
          } else if (r == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          } else {
            break;
          }
        }
      });
      before = interfaceBytes(ifA_);
      // Both directions at once: the client in B uploads, the server in A sends back.
      std::jthread up([&] {
        sentUp = sendPaced(client);
        ::shutdown(client, SHUT_WR);
      });
      std::jthread down([&] {
        sentDown = sendPaced(server);
        ::shutdown(server, SHUT_WR);
      });
      std::jthread readUp([&] { gotUp = drain(server); });
      std::jthread readDown([&] { gotDown = drain(client); });
      up.join();
      down.join();
      readUp.join();
      readDown.join();
      trafficDone = std::chrono::steady_clock::now();
    };
    auto result = collectNetworkMetrics({{*name, {}}}, {{port, {"test"}}}, kInterval, env, hooks);
    const uint64_t after = interfaceBytes(ifA_);
    stopProbe = true;
    if (prober.joinable()) prober.join();
    if (!result) return "ERR step " + result.error().message;
    // Packets still in flight at the deadline are not counted: the traffic must end well before.
    const bool inWindow =
        trafficDone - start < std::chrono::milliseconds(static_cast<int>(kInterval * 1000) - 500);
    const std::string serverKey =
        serverIp + ":" + std::to_string(port) + "-" + (v6 ? ip6B_ : ipB_) + ":";
    double reported = -1;
    for (const auto& c : *result) {
      const std::string key = c.Connection.localaddr.ip + ":" +
                              std::to_string(c.Connection.localaddr.port) + "-" +
                              c.Connection.remoteaddr.ip + ":";
      if (key == serverKey) reported = c.Bandwidth;
    }
    std::ostringstream out;
    out << "BULK " << inWindow << " " << (sentUp == gotUp && sentDown == gotDown) << " "
        << sentUp + sentDown << " " << after - before << " " << reported << " " << longFrames << " "
        << longest << " " << result->size();
    return out.str();
  });
  ASSERT_EQ(report.rfind("BULK ", 0), 0u) << report;
  std::istringstream in(report.substr(5));
  int inWindow = 0, delivered = 0;
  uint64_t payload = 0, counted = 0, longFrames = 0, longest = 0;
  double reported = 0;
  size_t connections = 0;
  in >> inWindow >> delivered >> payload >> counted >> reported >> longFrames >> longest >>
      connections;
  ASSERT_TRUE(delivered) << "the transfer did not arrive whole\n" << report;
  ASSERT_TRUE(inWindow) << "the traffic outlasted the capture window on this (loaded?) machine\n"
                        << report;
  ASSERT_GT(payload, 0u) << report;
  ASSERT_GE(reported, 0) << "the server's connection is missing from the step's result\n" << report;
  // The premise: the tap saw frames longer than the snapshot length.
  ASSERT_GT(longFrames, 0u) << "no frame above " << kSnapLength << " bytes reached the tap\n"
                            << report;
  const double real = static_cast<double>(counted) * 8 / 1000 / kInterval;
  const double payloadRate = static_cast<double>(payload) * 8 / 1000 / kInterval;
  std::printf(
      "[ figures  ] %s, offloads %s: reported %.0f kbit/s, interface counters %.0f kbit/s, "
      "payload %.0f kbit/s; %llu frames above the snapshot, longest %llu bytes\n",
      v6 ? "IPv6" : "IPv4", offloadsOn ? "TSO/GSO/GRO on" : "off, jumbo frames", reported, real,
      payloadRate, static_cast<unsigned long long>(longFrames),
      static_cast<unsigned long long>(longest));
  // The counters saw at least the payload (plus headers and acknowledgements).
  EXPECT_GE(real, payloadRate) << report;
  EXPECT_GE(reported, 0.8 * real) << report;
  EXPECT_LE(reported, 1.2 * real) << report;
}

INSTANTIATE_TEST_SUITE_P(Family, NetnsBulkTransfer, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET6 ? "IPv6" : "IPv4"; });

}  // namespace
