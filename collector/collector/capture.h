#pragma once
// Live packet capture through libpcap and the per-connection byte accounting fed by it.
//
// The connection table is built once before the capture threads start and is only read while they
// run; each entry owns an atomic byte counter, so several capture threads (the same connection seen
// on two interfaces) add to it without a lock. The per-packet path decodes the frame, builds a
// binary key and does one or two probes of an open-addressing hash table: nothing is allocated or
// formatted per packet.
#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "collector/collector/packet_decoder.h"

namespace sondrel::collector {

/// One direction of a connection: (source address, source port, destination address, destination
/// port). For a socket the source is its local end.
struct FlowKey {
  IpBytes srcIp{};
  IpBytes dstIp{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;

  bool operator==(const FlowKey&) const = default;
};
static_assert(sizeof(FlowKey) == 36, "FlowKey must have no padding: it is hashed and compared raw");

/// Hash of the key's 36 bytes (multiply-fold mixing of five loads).
uint64_t hashFlowKey(const FlowKey& key) noexcept;

/// Fixed set of connections, each with an atomic byte counter. Build with add() before the capture
/// threads start; afterwards only find()/addBytes() are called, from any number of threads.
class FlowTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit FlowTable(size_t expectedEntries = 0);
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  /// Adds a key and returns its entry index; a key that is already present keeps its index.
  /// Only before seal().
  uint32_t add(const FlowKey& key);
  /// Also files every entry under its reversed key (unless that key is an entry of its own), so a
  /// frame is accounted with one probe whichever way it travels. Call once, after the last add().
  void seal();
  /// Index of a key, or kNone.
  uint32_t find(const FlowKey& key) const noexcept;
  /// Number of entries.
  size_t size() const noexcept { return count_; }

  void addBytes(uint32_t entry, uint64_t bytes) noexcept {
    counters_[entry].bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  uint64_t bytes(uint32_t entry) const noexcept {
    return counters_[entry].bytes.load(std::memory_order_relaxed);
  }

  /// Accounts one captured frame: when its captured bytes decode to addresses and ports, its
  /// length on the wire goes to the connection whose local end sent it, else to the one whose
  /// local end received it. The wire length, not the captured one: with segmentation offload the
  /// tap sees frames of up to 64 KiB (before segmentation on send, after coalescing on receive),
  /// of which the snapshot keeps only the first bytes. Returns the entry credited, or kNone.
  uint32_t accountFrame(int linkType, const uint8_t* data, size_t capturedLength,
                        size_t wireLength) noexcept;

 private:
  // Probing touches only these 8-byte slots (a 32-bit hash tag and the entry index); the full key
  // is compared only when the tag matches, so a miss never leaves the compact slot array.
  struct Slot {
    uint32_t tag = 0;
    uint32_t key = kNone;  // index into keys_
  };
  // Packed, not padded to a cache line each: the table's cache footprint matters more on the
  // per-packet path than the rare case of two interfaces crediting neighbouring entries at once.
  struct Counter {
    std::atomic<uint64_t> bytes{0};
  };

  void grow();
  uint32_t findKey(const FlowKey& key) const noexcept;
  void insertKey(const FlowKey& key, uint32_t entry);

  std::vector<Slot> slots_;
  std::vector<FlowKey> keys_;       // every filed key: entries' own keys first, then reversed ones
  std::vector<uint32_t> keyEntry_;  // entry of each filed key
  bool sealed_ = false;
  size_t mask_ = 0;
  size_t count_ = 0;
  size_t counterCapacity_ = 0;
  std::unique_ptr<Counter[]> counters_;
};

/// Snapshot length of a live capture: the headers only. Each frame counts with its length on the
/// wire and nothing reads its payload, so a frame needs no more than its addresses and ports: 192
/// bytes hold Ethernet with two VLAN tags (22), IPv6 with 64 bytes of extension headers (104) and a
/// TCP header with every option (60); IPv4 with options and 802.11 need less.
inline constexpr int kSnapLength = 192;
/// Read timeout: how long the kernel lets captured frames wait in a ring block before handing it
/// over (immediate mode stays off, so a busy interface is read a block at a time). It also bounds
/// how long a quiet interface's ring lasts: a block is handed over at least this often, so a
/// 64 MiB ring of 256 blocks holds 25 seconds of a slow interface while the capture threads
/// have not started yet (the socket table is read after the capture opened).
inline constexpr int kCaptureTimeoutMillis = 100;
/// Largest capture ring of one interface (see captureBufferBytes).
inline constexpr int64_t kMaxCaptureBufferBytes = int64_t{64} << 20;

/// Ring buffer of a live capture for a window of `intervalSeconds`: room for the snapshots of the
/// whole window at 10 Gbit/s of full-size Ethernet frames, kept between libpcap's own 2 MiB and
/// kMaxCaptureBufferBytes. Frames the reader has no room for are dropped by the kernel and lost to
/// the figures, and the reader shares the processors with the traffic it measures.
int captureBufferBytes(double intervalSeconds);

/// Packet counters of one live capture at its end (pcap_stats): frames the kernel handed to the
/// capture, frames it dropped for want of room in the ring, and frames the interface dropped.
struct CaptureStats {
  std::string name;
  uint64_t received = 0;
  uint64_t dropped = 0;
  uint64_t ifdropped = 0;
};

/// The counters of every capture as the side file data/capture_stats.json holds them:
/// {"interfaces":[{"name":"eth0","received":123,"dropped":4,"ifdropped":0}]}, compact, in capture
/// order, with a line end.
std::string encodeCaptureStats(const std::vector<CaptureStats>& captures);

/// Owner of one pcap_t. Move-only; the destructor closes the handle.
class PcapHandle {
 public:
  PcapHandle() = default;
  explicit PcapHandle(pcap_t* handle) noexcept : handle_(handle) {}
  PcapHandle(PcapHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  PcapHandle& operator=(PcapHandle&& other) noexcept;
  PcapHandle(const PcapHandle&) = delete;
  PcapHandle& operator=(const PcapHandle&) = delete;
  ~PcapHandle() { close(); }

  /// A live capture through pcap_create and pcap_activate, immediate mode off, with a ring of
  /// `bufferBytes` (0: libpcap's default). cap_net_raw is raised for the activation alone, which
  /// opens the capture socket. The error is libpcap's text, as pcap_open_live words it.
  static std::expected<PcapHandle, std::string> openLive(const std::string& device, int snapLength,
                                                         bool promiscuous, int timeoutMillis,
                                                         int bufferBytes = 0);
  /// pcap_open_offline on a capture file.
  static std::expected<PcapHandle, std::string> openOffline(const std::string& path);

  int datalink() const noexcept { return pcap_datalink(handle_); }
  /// pcap_stats of a live capture, counted from its activation; the error is libpcap's text.
  std::expected<CaptureStats, std::string> stats() const;
  pcap_t* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void close() noexcept;

 private:
  pcap_t* handle_ = nullptr;
};

/// Names of the devices libpcap offers (pcap_findalldevs), in its order; the error is libpcap's
/// text.
std::expected<std::vector<std::string>, std::string> listCaptureDevices();

struct CaptureCounts {
  uint64_t packets = 0;  // frames read
  uint64_t matched = 0;  // frames credited to a connection
};

/// Reads frames from the handle until the deadline passes or its stream ends, crediting them to
/// `table`: every frame stamped before the deadline, including those the kernel hands over within
/// a grace of the read timeout after it. Waits on the handle's selectable descriptor (at most
/// 10 ms at a time) when no frame is ready.
CaptureCounts runCapture(PcapHandle& handle, int linkType, FlowTable& table,
                         std::chrono::steady_clock::time_point deadline);

/// Reads a whole capture file (no deadline) into the table: the offline counterpart used by the
/// benchmark and tests.
CaptureCounts runOfflineCapture(PcapHandle& handle, int linkType, FlowTable& table);

}  // namespace sondrel::collector
