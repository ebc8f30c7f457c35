/*
 * Builds network frames byte by byte, so that tests control each header field. Every builder
 * returns one layer as a byte vector: transport bytes are passed as the payload of an IP builder,
 * and cat() puts the link header in front. Lengths are derived from the payload, while checksums
 * stay zero. Addresses and multi-byte fields are in network order.
 */
#pragma once
// Builders of crafted frames for the decoder and accounting tests.
#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "collector/collector/packet_decoder.h"

namespace frames {

using Bytes = std::vector<uint8_t>;

// High byte first, as network headers require: 0x0800 is appended as 08 00.
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes v4(const char* text) {
  Bytes b(4);
  inet_pton(AF_INET, text, b.data());
  return b;
}

inline Bytes v6(const char* text) {
  Bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

/// 16-byte form the decoder reports for a text address (IPv4 in mapped form).
inline sondrel::collector::IpBytes ipBytes(const char* text) {
  sondrel::collector::IpBytes out{};
  // IPv4 is tried first, and text that does not parse as IPv4 is taken as IPv6.
  uint8_t four[4];
  if (inet_pton(AF_INET, text, four) == 1) {
    sondrel::collector::mapIpv4(four, out);
  } else {
    inet_pton(AF_INET6, text, out.data());
  }
  return out;
}

inline Bytes tcp(uint16_t sport, uint16_t dport, size_t payload = 0, int optionWords = 0) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i));  // seq, ack
  // The upper four bits hold the header length in 32-bit words. Two option words give 7, stored as
  // 0x70, for a 28-byte header. The field ends at 15, so optionWords may be at most 10.
  b.push_back(static_cast<uint8_t>((5 + optionWords) << 4));
  b.push_back(0x18);  // PSH ACK
  put16(b, 65535);
  put16(b, 0);
  put16(b, 0);
  for (int i = 0; i < optionWords * 4; ++i) b.push_back(1);  // NOPs
  b.resize(b.size() + payload, 0x61);
  return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport, size_t payload = 0) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  // The UDP length includes its own 8-byte header: a payload of 10 gives 18.
  put16(b, static_cast<uint16_t>(8 + payload));
  put16(b, 0);
  b.resize(b.size() + payload, 0x62);
  return b;
}

inline Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& payload,
                  uint16_t fragField = 0, int optionWords = 0) {
  Bytes b;
  // Version 4 sits in the upper half and the header length in words in the lower, so a header
  // without options starts with 0x45. More than 10 option words would spill into the version.
  b.push_back(static_cast<uint8_t>(0x40 | (5 + optionWords)));
  b.push_back(0);
  put16(b, static_cast<uint16_t>(20 + optionWords * 4 + payload.size()));
  put16(b, 0x1234);
  // Written unchanged, so the caller supplies the flags and the fragment offset together.
  put16(b, fragField);
  b.push_back(64);
  b.push_back(proto);
  put16(b, 0);
  auto s = v4(src), d = v4(dst);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  for (int i = 0; i < optionWords * 4; ++i) b.push_back(1);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

/// IPv6 header; `extensions` are already-encoded extension headers, `firstNext` the protocol
/// number of the first header after the fixed one.
inline Bytes ipv6(const char* src, const char* dst, uint8_t firstNext, const Bytes& rest) {
  Bytes b = {0x60, 0, 0, 0};
  // Unlike the IPv4 total length, this leaves out the fixed 40-byte header but includes any
  // extension headers in rest.
  put16(b, static_cast<uint16_t>(rest.size()));
  b.push_back(firstNext);
  b.push_back(64);
  auto s = v6(src), d = v6(dst);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

/// An 8-byte hop-by-hop / destination-options style header.
inline Bytes optionsHeader(uint8_t next) { return {next, 0, 1, 4, 0, 0, 0, 0}; }
// offsetField is the raw field, with the offset in the upper 13 bits and the more-fragments flag
// in the lowest. A value of 1 is a first fragment with others to follow.
inline Bytes fragmentHeader(uint8_t next, uint16_t offsetField) {
  Bytes b = {next, 0};
  put16(b, offsetField);
  b.insert(b.end(), {0, 0, 0, 1});
  return b;
}

// Each VLAN tag goes before the real type. ethernet(0x0800, {0x8100}) ends in 81 00 00 64 08 00
// and is 18 bytes long instead of 14.
inline Bytes ethernet(uint16_t type, std::initializer_list<uint16_t> vlanTypes = {}) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  for (uint16_t t : vlanTypes) {
    put16(b, t);
    put16(b, 0x0064);  // TCI: VLAN 100
  }
  put16(b, type);
  return b;
}

inline Bytes llcSnap(uint16_t type) {
  Bytes b = {0xAA, 0xAA, 0x03, 0, 0, 0};
  put16(b, type);
  return b;
}

/// IEEE 802.11 data frame header. subtype 0 = data, 8 = QoS data; flags as in the frame control.
inline Bytes wifi(uint8_t subtype, uint8_t flags) {
  Bytes b;
  // Type 2, data, goes into bits 2 and 3 and the subtype into the upper four: subtype 8 gives
  // 0x88.
  b.push_back(static_cast<uint8_t>((subtype << 4) | (2 << 2)));
  b.push_back(flags);
  put16(b, 0);                                                        // duration
  for (int i = 0; i < 18; ++i) b.push_back(static_cast<uint8_t>(i));  // three addresses
  put16(b, 0x0010);                                                   // sequence control
  // The fourth address is present only when both direction bits, to and from the distribution
  // system, are set.
  if ((flags & 3) == 3) b.resize(b.size() + 6, 0x77);                 // fourth address
  // QoS subtypes add two control bytes, and flag 0x80 then adds four more. Subtype 8 with flags
  // 0x83 makes 24 + 6 + 2 + 4 = 36 bytes.
  if (subtype & 8) {
    b.push_back(0x00);
    b.push_back(0x00);
    if (flags & 0x80) b.resize(b.size() + 4, 0);
  }
  return b;
}

}  // namespace frames
