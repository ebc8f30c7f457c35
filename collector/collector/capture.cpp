#include "collector/collector/capture.h"

#include <poll.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "collector/collector/privileges.h"
#include "common/json_writer.h"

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

namespace {
inline uint32_t tagOf(uint64_t hash) noexcept { return static_cast<uint32_t>(hash >> 32); }
}  // namespace

FlowTable::FlowTable(size_t expectedEntries) {
  // Room for every entry's own and reversed key at most half full: probe sequences stay short,
  // and the 8-byte slots stay small.
  const size_t capacity = std::bit_ceil(std::max<size_t>(32, expectedEntries * 4));
  slots_.resize(capacity);
  mask_ = capacity - 1;
  keys_.reserve(expectedEntries * 2);
  keyEntry_.reserve(expectedEntries * 2);
  counterCapacity_ = std::max<size_t>(8, expectedEntries);
  counters_ = std::make_unique<Counter[]>(counterCapacity_);
}

uint32_t FlowTable::findKey(const FlowKey& key) const noexcept {
  const uint64_t h = hashFlowKey(key);
  const uint32_t tag = tagOf(h);
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot s = slots_[i];
    if (s.key == kNone) return kNone;
    if (s.tag == tag && std::memcmp(&keys_[s.key], &key, sizeof key) == 0) return s.key;
  }
}

uint32_t FlowTable::find(const FlowKey& key) const noexcept {
  const uint32_t k = findKey(key);
  return k == kNone ? kNone : keyEntry_[k];
}

void FlowTable::insertKey(const FlowKey& key, uint32_t entry) {
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const auto index = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  keyEntry_.push_back(entry);
  const uint64_t h = hashFlowKey(key);
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    if (slots_[i].key == kNone) {
      slots_[i] = Slot{tagOf(h), index};
      return;
    }
  }
}

uint32_t FlowTable::add(const FlowKey& key) {
  if (const uint32_t found = find(key); found != kNone) return found;
  if (count_ == counterCapacity_) {
    // Only happens while building, before any thread reads the counters.
    auto bigger = std::make_unique<Counter[]>(counterCapacity_ * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i].bytes.store(counters_[i].bytes.load());
    counters_ = std::move(bigger);
    counterCapacity_ *= 2;
  }
  const auto entry = static_cast<uint32_t>(count_++);
  insertKey(key, entry);
  return entry;
}

void FlowTable::seal() {
  if (sealed_) return;
  // Before sealing, key i is entry i's own key. Own keys win over reversed ones: a frame between
  // two local sockets goes to the sender's entry, as with a forward-then-reverse look-up.
  const size_t own = keys_.size();
  for (size_t i = 0; i < own; ++i) {
    FlowKey reversed;
    reversed.srcIp = keys_[i].dstIp;
    reversed.dstIp = keys_[i].srcIp;
    reversed.srcPort = keys_[i].dstPort;
    reversed.dstPort = keys_[i].srcPort;
    if (findKey(reversed) == kNone) insertKey(reversed, keyEntry_[i]);
  }
  sealed_ = true;
}

void FlowTable::grow() {
  slots_.assign(slots_.size() * 2, Slot{});
  mask_ = slots_.size() - 1;
  for (uint32_t index = 0; index < keys_.size(); ++index) {
    const uint64_t h = hashFlowKey(keys_[index]);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == kNone) {
        slots_[i] = Slot{tagOf(h), index};
        break;
      }
    }
  }
}

uint32_t FlowTable::accountFrame(int linkType, const uint8_t* data, size_t capturedLength,
                                 size_t wireLength) noexcept {
  DecodedPacket packet;
  if (!decodePacket(linkType, data, capturedLength, packet) || !packet.hasTransport) return kNone;
  FlowKey key;
  key.srcIp = packet.src;
  key.dstIp = packet.dst;
  key.srcPort = packet.srcPort;
  key.dstPort = packet.dstPort;
  uint32_t entry = find(key);
  if (entry == kNone && !sealed_) {
    std::swap(key.srcIp, key.dstIp);
    std::swap(key.srcPort, key.dstPort);
    entry = find(key);
  }
  if (entry == kNone) return kNone;
  addBytes(entry, wireLength);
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

int captureBufferBytes(double intervalSeconds) {
  // 10 Gbit/s of 1,514-byte frames (plus preamble, start delimiter and gap on the wire, 24 bytes)
  // is 812,744 frames a second; each takes its snapshot plus about 96 bytes of ring frame header,
  // link-layer address and alignment.
  constexpr double kFramesPerSecond = 10e9 / ((1514 + 24) * 8);
  constexpr double kBytesPerFrame = kSnapLength + 96;
  constexpr int64_t kLibpcapDefault = int64_t{2} << 20;
  const double seconds = intervalSeconds > 0 ? intervalSeconds : 0;
  const double wanted = seconds * kFramesPerSecond * kBytesPerFrame;
  if (!(wanted < static_cast<double>(kMaxCaptureBufferBytes)))
    return static_cast<int>(kMaxCaptureBufferBytes);
  return static_cast<int>(std::max(kLibpcapDefault, static_cast<int64_t>(wanted)));
}

std::expected<PcapHandle, std::string> PcapHandle::openLive(const std::string& device,
                                                            int snapLength, bool promiscuous,
                                                            int timeoutMillis, int bufferBytes) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapHandle handle(pcap_create(device.c_str(), errbuf));
  if (!handle) return std::unexpected(std::string(errbuf));
  pcap_t* p = handle.get();
  pcap_set_snaplen(p, snapLength);
  pcap_set_promisc(p, promiscuous ? 1 : 0);
  pcap_set_timeout(p, timeoutMillis);
  pcap_set_immediate_mode(p, 0);
  if (bufferBytes > 0) pcap_set_buffer_size(p, bufferBytes);
  const int status = [&] {
    RaisedCapabilities raw({CAP_NET_RAW});
    return pcap_activate(p);
  }();
  if (status < 0) {
    // The texts pcap_open_live gives for the same failures.
    const std::string detail = pcap_geterr(p);
    if (status == PCAP_ERROR) return std::unexpected(device + ": " + detail);
    std::string text = device + ": " + pcap_statustostr(status);
    if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
        status == PCAP_ERROR_PROMISC_PERM_DENIED) {
      text += " (" + detail + ")";
    }
    return std::unexpected(text);
  }
  // The kernel copies into the ring as much of a frame as the socket filter returns, the whole
  // frame without one: each 64 KiB frame of segmentation offload would take 64 KiB of the ring.
  // The empty filter accepts every frame and returns the snapshot length.
  bpf_program headersOnly{};
  if (pcap_compile(p, &headersOnly, "", 1, PCAP_NETMASK_UNKNOWN) == 0) {
    pcap_setfilter(p, &headersOnly);
    pcap_freecode(&headersOnly);
  }
  return handle;
}

std::string encodeCaptureStats(const std::vector<CaptureStats>& captures) {
  common::JsonWriter w;
  w.beginObject().key("interfaces").beginArray();
  for (const auto& c : captures) {
    w.beginObject().key("name").value(c.name);
    w.key("received").value(c.received).key("dropped").value(c.dropped);
    w.key("ifdropped").value(c.ifdropped).endObject();
  }
  w.endArray().endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

std::expected<CaptureStats, std::string> PcapHandle::stats() const {
  pcap_stat ps{};
  if (handle_ == nullptr || pcap_stats(handle_, &ps) != 0)
    return std::unexpected(handle_ == nullptr ? std::string("no capture") : pcap_geterr(handle_));
  CaptureStats out;
  out.received = ps.ps_recv;
  out.dropped = ps.ps_drop;
  out.ifdropped = ps.ps_ifdrop;
  return out;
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
  // The window ends at the deadline by the frames' own time stamps: frames that arrived before it
  // but still wait in a ring block that the kernel hands over only at its timeout are read during
  // a short grace after the deadline and counted, later ones are not.
  const auto wallDeadline = system_clock::now() + (deadline - steady_clock::now());
  const auto graceEnd = deadline + milliseconds(kCaptureTimeoutMillis + 50);
  const int64_t deadlineMicros =
      duration_cast<microseconds>(wallDeadline.time_since_epoch()).count();
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= graceEnd) break;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int r = pcap_next_ex(p, &header, &data);
    if (r == 1) {
      const int64_t stamp = int64_t{header->ts.tv_sec} * 1000000 + header->ts.tv_usec;
      if (stamp >= deadlineMicros) break;  // the window is over
      ++counts.packets;
      if (table.accountFrame(linkType, data, header->caplen, header->len) != FlowTable::kNone)
        ++counts.matched;
      continue;
    }
    if (r != 0) break;  // end of stream or a read error: this handle is done
    if (pollable) {
      const auto left = duration_cast<milliseconds>(graceEnd - now).count();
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
    if (table.accountFrame(linkType, data, header->caplen, header->len) != FlowTable::kNone)
      ++counts.matched;
  }
  return counts;
}

}  // namespace sondrel::collector
