#include "collector/collector/capture.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "collector/collector/frames.h"

namespace {

using namespace sondrel::collector;
using frames::Bytes;
using frames::cat;

FlowKey key(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  FlowKey k;
  k.srcIp = frames::ipBytes(src);
  k.dstIp = frames::ipBytes(dst);
  k.srcPort = sport;
  k.dstPort = dport;
  return k;
}

TEST(FlowTable, FindsEveryAddedKeyThroughGrowth) {
  FlowTable table(4);  // forces several rehashes
  std::vector<FlowKey> keys;
  for (int i = 0; i < 5000; ++i) {
    FlowKey k = key("10.0.0.1", static_cast<uint16_t>(i), "10.1.0.2", 443);
    k.dstIp[15] = static_cast<uint8_t>(i >> 8);
    keys.push_back(k);
    EXPECT_EQ(table.add(k), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(table.size(), keys.size());
  EXPECT_EQ(table.add(keys[17]), 17u);  // a present key keeps its entry
  EXPECT_EQ(table.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(table.find(keys[i]), i);
  EXPECT_EQ(table.find(key("10.0.0.1", 1, "10.1.0.2", 444)), FlowTable::kNone);
  // The counters survived the growth of the counter array.
  table.addBytes(4999, 7);
  EXPECT_EQ(table.bytes(4999), 7u);
}

// The same frames through a table probed forward then reversed, and through a sealed table that
// files the reversed keys up front: the same entries are credited.
class FlowTableBothForms : public ::testing::TestWithParam<bool> {};

TEST_P(FlowTableBothForms, CreditsBothDirectionsToTheSocketEntry) {
  using namespace frames;
  FlowTable table;
  // Local end 10.0.0.5:40000 talking to 10.0.0.7:80; an IPv6 socket; a local-to-local pair.
  const uint32_t out = table.add(key("10.0.0.5", 40000, "10.0.0.7", 80));
  const uint32_t v6 = table.add(key("2001:db8::5", 22, "2001:db8::9", 50000));
  const uint32_t a = table.add(key("10.0.0.5", 1000, "10.0.0.5", 2000));
  const uint32_t b = table.add(key("10.0.0.5", 2000, "10.0.0.5", 1000));
  if (GetParam()) {
    table.seal();
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.find(key("10.0.0.7", 80, "10.0.0.5", 40000)), out);
  }

  const Bytes sent = cat({ethernet(0x0800), ipv4("10.0.0.5", "10.0.0.7", 6, tcp(40000, 80, 100))});
  const Bytes received =
      cat({ethernet(0x0800, {0x8100}), ipv4("10.0.0.7", "10.0.0.5", 17, udp(80, 40000, 10))});
  const Bytes six = cat({ethernet(0x86DD), ipv6("2001:db8::9", "2001:db8::5", 6, tcp(50000, 22))});
  const Bytes local = cat({ethernet(0x0800), ipv4("10.0.0.5", "10.0.0.5", 6, tcp(1000, 2000))});
  const Bytes other = cat({ethernet(0x0800), ipv4("10.0.0.5", "10.0.0.8", 6, tcp(40000, 80))});
  const Bytes noTransport = cat({ethernet(0x0800), ipv4("10.0.0.5", "10.0.0.7", 1, Bytes(8, 0))});

  auto account = [&](const Bytes& frame) {
    return table.accountFrame(1, frame.data(), frame.size(), frame.size());
  };
  EXPECT_EQ(account(sent), out);
  EXPECT_EQ(account(received), out);
  EXPECT_EQ(account(six), v6);
  // Both ends are sockets of this host: the sender's entry is credited first.
  EXPECT_EQ(account(local), a);
  EXPECT_EQ(account(other), FlowTable::kNone);
  EXPECT_EQ(account(noTransport), FlowTable::kNone);
  // The length on the wire counts, not the captured one: a frame snapped after the TCP header,
  // and a 64,000-byte segmentation-offload frame of which the snapshot kept 1,600 bytes.
  EXPECT_EQ(table.accountFrame(1, sent.data(), 14 + 20 + 20, sent.size()), out);
  const Bytes super =
      cat({ethernet(0x0800), ipv4("10.0.0.5", "10.0.0.7", 6, tcp(40000, 80, 64000 - 54))});
  ASSERT_EQ(super.size(), 64000u);
  EXPECT_EQ(table.accountFrame(1, super.data(), 1600, super.size()), out);

  EXPECT_EQ(table.bytes(out), 2 * sent.size() + received.size() + 64000);
  EXPECT_EQ(table.bytes(v6), six.size());
  EXPECT_EQ(table.bytes(a), local.size());
  EXPECT_EQ(table.bytes(b), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sealed, FlowTableBothForms, ::testing::Bool());

TEST(FlowTable, ConcurrentAdditionsAreNotLost) {
  FlowTable table;
  const uint32_t e = table.add(key("10.0.0.1", 1, "10.0.0.2", 2));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100000; ++i) table.addBytes(e, 3);
      });
    }
  }
  EXPECT_EQ(table.bytes(e), 4u * 100000u * 3u);
}

// A capture file written with libpcap and read back through the offline handle.
TEST(PcapHandle, OfflineFileIsAccountedFrameByFrame) {
  using namespace frames;
  const auto path = std::filesystem::temp_directory_path() /
                    ("collector2_capture_" + std::to_string(::getpid()) + ".pcap");
  const Bytes f1 = cat({ethernet(0x0800), ipv4("10.0.0.5", "10.0.0.7", 6, tcp(40000, 80, 3000))});
  ASSERT_GT(f1.size(), 1600u);
  const Bytes f2 = cat({ethernet(0x0800), ipv4("10.0.0.7", "10.0.0.5", 6, tcp(80, 40000, 10))});
  const Bytes f3 = cat({ethernet(0x0806), Bytes(28, 0)});
  {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 1600);
    ASSERT_NE(dead, nullptr);
    PcapHandle deadHandle(dead);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr);
    for (const Bytes* f : {&f1, &f2, &f3}) {
      pcap_pkthdr h{};
      h.len = static_cast<bpf_u_int32>(f->size());
      h.caplen = std::min<bpf_u_int32>(h.len, 1600);  // the snapshot length cuts f1
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f->data());
    }
    pcap_dump_close(dumper);
  }
  auto handle = PcapHandle::openOffline(path.string());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->datalink(), kLinkTypeEthernet);
  FlowTable table;
  const uint32_t e = table.add(key("10.0.0.5", 40000, "10.0.0.7", 80));
  const CaptureCounts counts = runOfflineCapture(*handle, handle->datalink(), table);
  EXPECT_EQ(counts.packets, 3u);
  EXPECT_EQ(counts.matched, 2u);
  // f1 was cut to the snapshot length but counts with its length on the wire.
  EXPECT_EQ(table.bytes(e), f1.size() + f2.size());
  std::filesystem::remove(path);

  EXPECT_FALSE(PcapHandle::openOffline("/nonexistent/file.pcap"));
}

TEST(PcapHandle, MovesOwnershipAndClosesOnce) {
  PcapHandle a(pcap_open_dead(DLT_EN10MB, 100));
  ASSERT_TRUE(a);
  PcapHandle b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  PcapHandle c;
  c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c.datalink(), DLT_EN10MB);
}

}  // namespace

namespace {

// The side file's exact form, names escaped as JSON requires.
TEST(CaptureStats, SideFileShape) {
  EXPECT_EQ(encodeCaptureStats({}), "{\"interfaces\":[]}\n");
  EXPECT_EQ(encodeCaptureStats({{"eth0", 123, 4, 0}, {"we\"ird&", 18446744073709551615u, 0, 7}}),
            "{\"interfaces\":[{\"name\":\"eth0\",\"received\":123,\"dropped\":4,\"ifdropped\":0},"
            "{\"name\":\"we\\\"ird\\u0026\",\"received\":18446744073709551615,\"dropped\":0,"
            "\"ifdropped\":7}]}\n");
}

// The ring holds the window's snapshots at 10 Gbit/s of full-size frames, between libpcap's own
// 2 MiB and the cap.
TEST(CaptureStats, RingSizedForTheWindowWithinBounds) {
  const double perSecond = 10e9 / ((1514 + 24) * 8) * (kSnapLength + 96);
  const struct {
    double interval;
    int64_t bytes;
  } cases[] = {
      {0, int64_t{2} << 20},        {-3, int64_t{2} << 20},
      {0.001, int64_t{2} << 20},    {0.1, static_cast<int64_t>(0.1 * perSecond)},
      {10, kMaxCaptureBufferBytes}, {1e300, kMaxCaptureBufferBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(captureBufferBytes(c.interval), c.bytes) << c.interval;
  // The snapshot holds Ethernet with two VLAN tags, IPv6 with 64 bytes of extension headers and
  // the longest TCP header.
  EXPECT_GE(kSnapLength, 14 + 8 + 40 + 64 + 60);
}

}  // namespace
