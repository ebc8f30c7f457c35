#pragma once
// Decoding of captured frames down to the 4-tuple the bandwidth accounting needs. The per-packet
// path never allocates, never formats and reads no byte outside the captured length: a truncated
// or malformed frame simply decodes to less (no network or no transport layer).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sondrel::collector {

/// libpcap link-layer types the capture accepts.
inline constexpr int kLinkTypeEthernet = 1;
inline constexpr int kLinkTypeIeee80211 = 105;

/// A 16-byte address. IPv4 addresses are held in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), the
/// same form an IPv6 socket uses for IPv4 peers, so both compare equal byte for byte.
using IpBytes = std::array<uint8_t, 16>;

/// Writes the IPv4-mapped form of a 4-byte address.
inline void mapIpv4(const uint8_t* v4, IpBytes& out) noexcept {
  std::memset(out.data(), 0, 10);
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
}

inline bool isIpv4Mapped(const IpBytes& a) noexcept {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

/// What a frame decoded to. Fields past the last decoded layer keep unspecified values.
struct DecodedPacket {
  bool hasNetwork = false;
  bool hasTransport = false;
  uint8_t ipVersion = 0;  // 4 or 6
  uint8_t protocol = 0;   // 6 TCP, 17 UDP when hasTransport
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  IpBytes src{};
  IpBytes dst{};
};

/// Decodes one frame of the given link type. Returns true when a network layer was found (the
/// transport layer is reported through `out.hasTransport`). Unknown link types give false.
bool decodePacket(int linkType, const uint8_t* data, size_t length, DecodedPacket& out) noexcept;

/// The same, starting at the network layer with a known EtherType (0x0800 IPv4, 0x86DD IPv6).
bool decodeNetwork(uint16_t etherType, const uint8_t* data, size_t length,
                   DecodedPacket& out) noexcept;

}  // namespace sondrel::collector
