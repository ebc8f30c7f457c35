#include "collector/collector/packet_decoder.h"

namespace sondrel::collector {
namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
// A frame with more stacked VLAN tags (or IPv6 extension headers) than this is treated as
// malformed; real traffic carries one or two.
constexpr int kMaxVlanTags = 8;
constexpr int kMaxIpv6ExtensionHeaders = 8;

inline uint16_t be16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}

inline bool isVlanType(uint16_t t) noexcept { return t == 0x8100 || t == 0x88A8 || t == 0x9100; }

// LLC header with a SNAP extension: DSAP 0xAA, SSAP 0xAA, control 0x03 (UI), a 3-byte OUI and the
// EtherType of the payload. Returns the EtherType, or 0 when the bytes are no LLC/SNAP header.
inline uint16_t llcSnapType(const uint8_t* p, size_t length) noexcept {
  if (length < 8 || p[0] != 0xAA || p[1] != 0xAA || p[2] != 0x03) return 0;
  return be16(p + 6);
}

void decodeTransport(uint8_t protocol, const uint8_t* p, size_t length,
                     DecodedPacket& out) noexcept {
  if (protocol == kProtoTcp) {
    if (length < 20) return;
    const size_t dataOffset = static_cast<size_t>(p[12] >> 4) * 4;
    if (dataOffset < 20 || dataOffset > length) return;
  } else if (protocol == kProtoUdp) {
    if (length < 8) return;
  } else {
    return;
  }
  out.protocol = protocol;
  out.srcPort = be16(p);
  out.dstPort = be16(p + 2);
  out.hasTransport = true;
}

bool decodeIpv4(const uint8_t* p, size_t length, DecodedPacket& out) noexcept {
  if (length < 20 || (p[0] >> 4) != 4) return false;
  const size_t headerLength = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (headerLength < 20 || headerLength > length) return false;
  const size_t total = be16(p + 2);
  if (total != 0 && total < headerLength) return false;
  // A total length of 0 is what segmentation offload leaves in captured outgoing packets; the
  // captured bytes are then all there is. A larger total than captured means a snapped frame.
  const size_t end = (total == 0 || total > length) ? length : total;
  mapIpv4(p + 12, out.src);
  mapIpv4(p + 16, out.dst);
  out.ipVersion = 4;
  out.hasNetwork = true;
  // Only the first fragment carries the transport header.
  if ((be16(p + 6) & 0x1FFF) != 0) return true;
  decodeTransport(p[9], p + headerLength, end - headerLength, out);
  return true;
}

bool decodeIpv6(const uint8_t* p, size_t length, DecodedPacket& out) noexcept {
  if (length < 40 || (p[0] >> 4) != 6) return false;
  std::memcpy(out.src.data(), p + 8, 16);
  std::memcpy(out.dst.data(), p + 24, 16);
  out.ipVersion = 6;
  out.hasNetwork = true;
  const size_t payload = be16(p + 4);
  const size_t end = (payload == 0 || 40 + payload > length) ? length : 40 + payload;
  uint8_t next = p[6];
  size_t off = 40;
  for (int i = 0; i < kMaxIpv6ExtensionHeaders; ++i) {
    switch (next) {
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60: {  // destination options
        if (off + 2 > end) return true;
        const size_t len = (static_cast<size_t>(p[off + 1]) + 1) * 8;
        next = p[off];
        off += len;
        break;
      }
      case 44: {  // fragment
        if (off + 8 > end) return true;
        if ((be16(p + off + 2) & 0xFFF8) != 0) return true;
        next = p[off];
        off += 8;
        break;
      }
      case 51: {  // authentication header
        if (off + 2 > end) return true;
        const size_t len = (static_cast<size_t>(p[off + 1]) + 2) * 4;
        next = p[off];
        off += len;
        break;
      }
      default:
        if (off > end) return true;
        decodeTransport(next, p + off, end - off, out);
        return true;
    }
    if (off > end) return true;
  }
  return true;
}

bool decodeEthernet(const uint8_t* p, size_t length, DecodedPacket& out) noexcept {
  if (length < 14) return false;
  uint16_t type = be16(p + 12);
  size_t off = 14;
  for (int tags = 0; isVlanType(type); ++tags) {
    if (tags == kMaxVlanTags || off + 4 > length) return false;
    type = be16(p + off + 2);
    off += 4;
  }
  if (type <= 1500) {  // IEEE 802.3 length field: an LLC header follows
    type = llcSnapType(p + off, length - off);
    if (type == 0) return false;
    off += 8;
  }
  return decodeNetwork(type, p + off, length - off, out);
}

bool decodeIeee80211(const uint8_t* p, size_t length, DecodedPacket& out) noexcept {
  if (length < 24) return false;
  const uint8_t fc0 = p[0];
  const uint8_t flags = p[1];
  if ((fc0 & 0x03) != 0) return false;         // protocol version 0 only
  if (((fc0 >> 2) & 0x03) != 2) return false;  // data frames only
  const uint8_t subtype = fc0 >> 4;
  if ((subtype & 0x04) != 0) return false;  // null-data subtypes carry no payload
  if ((flags & 0x40) != 0) return false;    // protected: the payload is encrypted
  size_t off = 24;
  if ((flags & 0x03) == 0x03) off += 6;  // to-DS and from-DS: a fourth address
  if ((subtype & 0x08) != 0) {           // QoS data: QoS control field
    if (off + 2 > length) return false;
    if ((p[off] & 0x80) != 0) return false;  // A-MSDU aggregate, not a single LLC payload
    off += 2;
    if ((flags & 0x80) != 0) off += 4;  // +HTC: HT control field
  }
  if (off > length) return false;
  const uint16_t type = llcSnapType(p + off, length - off);
  if (type == 0) return false;
  off += 8;
  return decodeNetwork(type, p + off, length - off, out);
}

}  // namespace

bool decodeNetwork(uint16_t etherType, const uint8_t* data, size_t length,
                   DecodedPacket& out) noexcept {
  out.hasNetwork = false;
  out.hasTransport = false;
  if (etherType == kEtherTypeIpv4) return decodeIpv4(data, length, out);
  if (etherType == kEtherTypeIpv6) return decodeIpv6(data, length, out);
  return false;
}

bool decodePacket(int linkType, const uint8_t* data, size_t length, DecodedPacket& out) noexcept {
  out.hasNetwork = false;
  out.hasTransport = false;
  if (data == nullptr) return false;
  if (linkType == kLinkTypeEthernet) return decodeEthernet(data, length, out);
  if (linkType == kLinkTypeIeee80211) return decodeIeee80211(data, length, out);
  return false;
}

}  // namespace sondrel::collector
