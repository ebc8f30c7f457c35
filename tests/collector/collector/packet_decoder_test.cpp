/*
 * Table-driven tests of decodePacket. frameCases builds complete frames with the frames.h helpers
 * and states for each what should come out, and decodeExact hands a chosen prefix of a frame to
 * the decoder in a buffer without spare bytes. The same table feeds three tests: whole frames,
 * their prefixes of each length, and randomly damaged copies. A fourth test pins the byte at which
 * a TCP or UDP header counts as complete.
 */
#include "collector/collector/packet_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collector/collector/frames.h"

namespace {

using namespace sondrel::collector;
using frames::Bytes;
using frames::cat;

// The two flags are the expected hasNetwork and hasTransport. src and dst may stay null only while
// network is false, because the tests pass them to ipBytes when it is true. Ports and protocol are
// compared only when transport is true, so other rows leave them at 0.
struct FrameCase {
  std::string name;
  int linkType;
  Bytes frame;
  bool network;
  bool transport;
  uint8_t version = 0;
  uint8_t protocol = 0;
  const char* src = nullptr;
  const char* dst = nullptr;
  uint16_t sport = 0;
  uint16_t dport = 0;
};

// The TCP data offset is the upper half of byte 12 and counts 4-byte words: 15 becomes 0xF0 (60
// bytes), 4 becomes 0x40 (16 bytes). The segment must hold at least 13 bytes.
Bytes withOffset(Bytes segment, int words) {
  segment[12] = static_cast<uint8_t>(words << 4);
  return segment;
}

std::vector<FrameCase> frameCases() {
  using namespace frames;
  const Bytes tcp4 = ipv4("10.0.0.1", "10.0.0.2", 6, tcp(40000, 443, 100));
  const Bytes udp4 = ipv4("192.168.1.7", "8.8.8.8", 17, udp(5353, 53, 30));
  const Bytes tcp6 = ipv6("2001:db8::1", "fe80::abcd", 6, tcp(1234, 22, 10, 3));
  // Link type 1 rows hold Ethernet frames and 105 rows Wi-Fi frames. The 802.3 row carries a
  // length in the type field (8 bytes of LLC/SNAP plus the packet), so the protocol has to come
  // from the SNAP header. A fragment header with offset 0 still leads to the ports, while a later
  // fragment starts in the middle of a segment and must yield none.
  return {
      {"ethernet_ipv4_tcp", 1, cat({ethernet(0x0800), tcp4}), true, true, 4, 6, "10.0.0.1",
       "10.0.0.2", 40000, 443},
      {"ethernet_ipv4_udp", 1, cat({ethernet(0x0800), udp4}), true, true, 4, 17, "192.168.1.7",
       "8.8.8.8", 5353, 53},
      {"ethernet_ipv4_options_tcp", 1,
       cat({ethernet(0x0800), ipv4("1.2.3.4", "5.6.7.8", 6, tcp(1, 2), 0, 2)}), true, true, 4, 6,
       "1.2.3.4", "5.6.7.8", 1, 2},
      {"ethernet_ipv6_tcp", 1, cat({ethernet(0x86DD), tcp6}), true, true, 6, 6, "2001:db8::1",
       "fe80::abcd", 1234, 22},
      {"ethernet_ipv6_ext_udp", 1,
       cat({ethernet(0x86DD), ipv6("::1", "2001:db8::2", 0,
                                   cat({optionsHeader(60), optionsHeader(44), fragmentHeader(17, 0),
                                        udp(7, 9, 4)}))}),
       true, true, 6, 17, "::1", "2001:db8::2", 7, 9},
      {"ethernet_vlan_ipv4", 1, cat({ethernet(0x0800, {0x8100}), tcp4}), true, true, 4, 6,
       "10.0.0.1", "10.0.0.2", 40000, 443},
      {"ethernet_qinq_ipv6", 1, cat({ethernet(0x86DD, {0x88A8, 0x8100}), tcp6}), true, true, 6, 6,
       "2001:db8::1", "fe80::abcd", 1234, 22},
      {"ethernet_8023_llc_snap", 1,
       cat({ethernet(static_cast<uint16_t>(8 + udp4.size())), llcSnap(0x0800), udp4}), true, true,
       4, 17, "192.168.1.7", "8.8.8.8", 5353, 53},
      {"wifi_data_ipv4", 105, cat({wifi(0, 0x01), llcSnap(0x0800), tcp4}), true, true, 4, 6,
       "10.0.0.1", "10.0.0.2", 40000, 443},
      {"wifi_qos_data_ipv6", 105, cat({wifi(8, 0x02), llcSnap(0x86DD), tcp6}), true, true, 6, 6,
       "2001:db8::1", "fe80::abcd", 1234, 22},
      {"wifi_four_address_qos_htc", 105, cat({wifi(8, 0x83), llcSnap(0x0800), udp4}), true, true, 4,
       17, "192.168.1.7", "8.8.8.8", 5353, 53},
      // Frames that carry no transport layer or no network layer at all.
      {"ipv4_later_fragment", 1,
       cat({ethernet(0x0800), ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2), 0x0010)}), true, false, 4,
       0, "10.0.0.1", "10.0.0.2"},
      {"ipv4_icmp", 1, cat({ethernet(0x0800), ipv4("10.0.0.1", "10.0.0.2", 1, Bytes(8, 0))}), true,
       false, 4, 0, "10.0.0.1", "10.0.0.2"},
      {"ipv6_later_fragment", 1,
       cat({ethernet(0x86DD), ipv6("::1", "::2", 44, cat({fragmentHeader(6, 0x0100), tcp(1, 2)}))}),
       true, false, 6, 0, "::1", "::2"},
      // Data offset of 60 bytes over a 20-byte segment, and one below the 20-byte minimum.
      {"tcp_offset_past_end", 1,
       cat({ethernet(0x0800), ipv4("10.0.0.1", "10.0.0.2", 6, withOffset(tcp(1, 2), 15))}), true,
       false, 4, 0, "10.0.0.1", "10.0.0.2"},
      {"tcp_offset_too_small", 1,
       cat({ethernet(0x0800), ipv4("10.0.0.1", "10.0.0.2", 6, withOffset(tcp(1, 2, 40), 4))}), true,
       false, 4, 0, "10.0.0.1", "10.0.0.2"},
      {"arp", 1, cat({ethernet(0x0806), Bytes(28, 0)}), false, false},
      {"ethernet_wrong_ip_version", 1, cat({ethernet(0x0800), Bytes(40, 0x60)}), false, false},
      {"wifi_protected", 105, cat({wifi(0, 0x41), llcSnap(0x0800), tcp4}), false, false},
      {"wifi_null_data", 105, cat({wifi(4, 0x01), llcSnap(0x0800), tcp4}), false, false},
      {"wifi_management", 105, cat({Bytes{0x80, 0}, Bytes(60, 0)}), false, false},
      {"unknown_link_type", 113, cat({ethernet(0x0800), tcp4}), false, false},
  };
}

// Decodes from a heap buffer of exactly the frame's size, so any read past the end is caught by
// AddressSanitizer.
bool decodeExact(int linkType, const Bytes& frame, size_t length, DecodedPacket& out) {
  // Length 0 goes in as a null pointer, so the decoder has to test the length before it touches
  // the data. length must not exceed frame.size(), or the copy below would itself overrun.
  auto buffer = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
  std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length), buffer.get());
  return decodePacket(linkType, length == 0 ? nullptr : buffer.get(), length, out);
}

TEST(PacketDecoder, DecodesEveryLinkAndNetworkForm) {
  for (const auto& c : frameCases()) {
    SCOPED_TRACE(c.name);
    DecodedPacket p;
    // The return value follows the network layer alone: ipv4_icmp expects true although it has no
    // transport.
    EXPECT_EQ(decodeExact(c.linkType, c.frame, c.frame.size(), p), c.network);
    EXPECT_EQ(p.hasNetwork, c.network);
    EXPECT_EQ(p.hasTransport, c.transport);
    if (c.network) {
      EXPECT_EQ(p.ipVersion, c.version);
      EXPECT_EQ(p.src, frames::ipBytes(c.src));
      EXPECT_EQ(p.dst, frames::ipBytes(c.dst));
    }
    if (c.transport) {
      EXPECT_EQ(p.protocol, c.protocol);
      EXPECT_EQ(p.srcPort, c.sport);
      EXPECT_EQ(p.dstPort, c.dport);
    }
  }
}

TEST(PacketDecoder, EveryTruncationDecodesSafelyAndNeverInventsPorts) {
  for (const auto& c : frameCases()) {
    SCOPED_TRACE(c.name);
    // The bound is inclusive, so the last pass decodes the whole frame and the first one nothing
    // at all.
    for (size_t len = 0; len <= c.frame.size(); ++len) {
      DecodedPacket p;
      decodeExact(c.linkType, c.frame, len, p);
      if (p.hasTransport) {
        // Whatever a prefix yields must agree with the whole frame.
        ASSERT_TRUE(c.transport) << "length " << len;
        EXPECT_EQ(p.srcPort, c.sport) << "length " << len;
        EXPECT_EQ(p.dstPort, c.dport) << "length " << len;
      }
      if (p.hasNetwork) {
        ASSERT_TRUE(c.network) << "length " << len;
        EXPECT_EQ(p.src, frames::ipBytes(c.src)) << "length " << len;
      }
    }
  }
}

TEST(PacketDecoder, TransportNeedsItsWholeHeader) {
  using namespace frames;
  // A frame snapped inside the TCP header (fewer than 20 bytes of it) has no transport layer.
  const Bytes frame = cat({ethernet(0x0800), ipv4("10.0.0.1", "10.0.0.2", 6, tcp(1, 2))});
  DecodedPacket p;
  // 14 bytes of Ethernet, 20 of IPv4 and 19 of TCP make 53, one byte short; the second call adds
  // it.
  decodeExact(1, frame, 14 + 20 + 19, p);
  EXPECT_TRUE(p.hasNetwork);
  EXPECT_FALSE(p.hasTransport);
  decodeExact(1, frame, 14 + 20 + 20, p);
  EXPECT_TRUE(p.hasTransport);
  // A UDP header needs 8 bytes.
  const Bytes u = cat({ethernet(0x0800), ipv4("10.0.0.1", "10.0.0.2", 17, udp(1, 2))});
  // p still says hasTransport from the call before, so the check below also needs decodePacket to
  // clear an old result.
  decodeExact(1, u, 14 + 20 + 7, p);
  EXPECT_FALSE(p.hasTransport);
}

TEST(PacketDecoder, CorruptedFramesNeverCrash) {
  // The fixed seed repeats the same damage from run to run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const auto cases = frameCases();
  for (int round = 0; round < 20000; ++round) {
    const auto& c = cases[rng() % cases.size()];
    Bytes frame = c.frame;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) frame[rng() % frame.size()] = static_cast<uint8_t>(rng());
    const size_t len = rng() % (frame.size() + 1);
    DecodedPacket p;
    decodeExact(c.linkType, frame, len, p);
    // Damage can alter ports, addresses or the protocol itself, so the row's values no longer
    // apply; what remains is that a reported transport must be TCP or UDP.
    if (p.hasTransport) {
      EXPECT_TRUE(p.protocol == 6 || p.protocol == 17);
    }
  }
  for (int round = 0; round < 5000; ++round) {
    // Lengths run from 0 to 199. Pure noise has no expected result, so this loop fails only
    // through a crash or a sanitizer report.
    Bytes frame(rng() % 200);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    DecodedPacket p;
    decodeExact(round % 2 ? 1 : 105, frame, frame.size(), p);
  }
}

}  // namespace
