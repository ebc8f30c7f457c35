#include "collector/collector/capture.h"

#include <poll.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace sondrel::collector {
namespace {

inline uint64_t load64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t mix(uint64_t a, uint64_t b) noexcept {
  const __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kSeed0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kSeed1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kSeed2 = 0x8ebc6af09c88c6e3ULL;

}  // namespace

uint64_t hashFlowKey(const FlowKey& key) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(&key);
  uint32_t tail;
  std::memcpy(&tail, p + 32, sizeof tail);
  const uint64_t a = mix(load64(p) ^ kSeed0, load64(p + 8) ^ kSeed1);
  const uint64_t b = mix(load64(p + 16) ^ kSeed2, load64(p + 24) ^ kSeed0);
  return mix(a ^ kSeed1, b ^ tail ^ kSeed2);
}

FlowTable::FlowTable(size_t expectedEntries) {
  const size_t capacity = std::bit_ceil(std::max<size_t>(16, expectedEntries * 2));
  slots_.resize(capacity);
  mask_ = capacity - 1;
  counterCapacity_ = std::max<size_t>(8, expectedEntries);
  counters_ = std::make_unique<Counter[]>(counterCapacity_);
}

uint32_t FlowTable::find(const FlowKey& key) const noexcept {
  for (size_t i = hashFlowKey(key) & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.entry == kNone) return kNone;
    if (std::memcmp(&s.key, &key, sizeof key) == 0) return s.entry;
  }
}

uint32_t FlowTable::add(const FlowKey& key) {
  if (const uint32_t found = find(key); found != kNone) return found;
  if ((count_ + 1) * 2 > slots_.size()) grow();
  if (count_ == counterCapacity_) {
    // Only happens while building, before any thread reads the counters.
    auto bigger = std::make_unique<Counter[]>(counterCapacity_ * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i].bytes.store(counters_[i].bytes.load());
    counters_ = std::move(bigger);
    counterCapacity_ *= 2;
  }
  const auto entry = static_cast<uint32_t>(count_++);
  for (size_t i = hashFlowKey(key) & mask_;; i = (i + 1) & mask_) {
    if (slots_[i].entry == kNone) {
      slots_[i] = Slot{key, entry};
      return entry;
    }
  }
}

void FlowTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == kNone) continue;
    for (size_t i = hashFlowKey(s.key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].entry == kNone) {
        slots_[i] = s;
        break;
      }
    }
  }
}

uint32_t FlowTable::accountFrame(int linkType, const uint8_t* data,
                                 size_t capturedLength) noexcept {
  DecodedPacket packet;
  if (!decodePacket(linkType, data, capturedLength, packet) || !packet.hasTransport) return kNone;
  FlowKey key;
  key.srcIp = packet.src;
  key.dstIp = packet.dst;
  key.srcPort = packet.srcPort;
  key.dstPort = packet.dstPort;
  uint32_t entry = find(key);
  if (entry == kNone) {
    std::swap(key.srcIp, key.dstIp);
    std::swap(key.srcPort, key.dstPort);
    entry = find(key);
    if (entry == kNone) return kNone;
  }
  addBytes(entry, capturedLength);
  return entry;
}

PcapHandle& PcapHandle::operator=(PcapHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void PcapHandle::close() noexcept {
  if (handle_ != nullptr) {
    pcap_close(handle_);
    handle_ = nullptr;
  }
}

std::expected<PcapHandle, std::string> PcapHandle::openLive(const std::string& device,
                                                            int snapLength, bool promiscuous,
                                                            int timeoutMillis) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p =
      pcap_open_live(device.c_str(), snapLength, promiscuous ? 1 : 0, timeoutMillis, errbuf);
  if (p == nullptr) return std::unexpected(std::string(errbuf));
  return PcapHandle(p);
}

std::expected<PcapHandle, std::string> PcapHandle::openOffline(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) return std::unexpected(std::string(errbuf));
  return PcapHandle(p);
}

std::expected<std::vector<std::string>, std::string> listCaptureDevices() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf) != 0) return std::unexpected(std::string(errbuf));
  std::vector<std::string> names;
  for (pcap_if_t* d = all; d != nullptr; d = d->next) {
    if (d->name != nullptr) names.emplace_back(d->name);
  }
  pcap_freealldevs(all);
  return names;
}

CaptureCounts runCapture(PcapHandle& handle, int linkType, FlowTable& table,
                         std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  CaptureCounts counts;
  pcap_t* p = handle.get();
  if (p == nullptr) return counts;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // Non-blocking reads plus poll() on the selectable descriptor: an idle interface then costs one
  // wake-up per 10 ms instead of a read that could outlast the deadline.
  const bool pollable = pcap_setnonblock(p, 1, errbuf) == 0 && pcap_get_selectable_fd(p) >= 0;
  const int fd = pcap_get_selectable_fd(p);
  while (steady_clock::now() < deadline) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int r = pcap_next_ex(p, &header, &data);
    if (r == 1) {
      ++counts.packets;
      if (table.accountFrame(linkType, data, header->caplen) != FlowTable::kNone) ++counts.matched;
      continue;
    }
    if (r != 0) break;  // end of stream or a read error: this handle is done
    if (pollable) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{fd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left + 1, 10)));
    }
  }
  return counts;
}

CaptureCounts runOfflineCapture(PcapHandle& handle, int linkType, FlowTable& table) {
  CaptureCounts counts;
  pcap_t* p = handle.get();
  if (p == nullptr) return counts;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &header, &data) == 1) {
    ++counts.packets;
    if (table.accountFrame(linkType, data, header->caplen) != FlowTable::kNone) ++counts.matched;
  }
  return counts;
}

}  // namespace sondrel::collector
