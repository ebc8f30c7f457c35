// Per-packet accounting throughput: decoding and connection lookup over a recorded capture file of
// a million frames, beside a bare pcap_next_ex loop over the same file (the floor any accounting
// can reach). The "ratio" counter is accounting time / bare-loop time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "collector/collector/capture.h"

namespace {

using namespace sondrel::collector;
using Bytes = std::vector<uint8_t>;

constexpr int kPackets = 1'000'000;
constexpr int kConnections = 1024;

// Appends in network byte order, high byte first: 0x8100 becomes 81 00.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Both addresses take 16 bytes; an IPv4 one sits in the last four, which is why frame skips the
// first 12 when v6 is false.
struct Conn {
  IpBytes local{}, remote{};
  uint16_t lport = 0, rport = 0;
  bool v6 = false;
};

// Builds one Ethernet frame from the link layer up, with the transport part made first because the
// IP header needs its length. The direction swaps addresses and ports together; the MAC addresses
// stay the same, and checksums are not computed.
Bytes frame(const Conn& c, bool outgoing, bool vlan, size_t payload, bool udp) {
  const IpBytes& src = outgoing ? c.local : c.remote;
  const IpBytes& dst = outgoing ? c.remote : c.local;
  const uint16_t sport = outgoing ? c.lport : c.rport;
  const uint16_t dport = outgoing ? c.rport : c.lport;
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  if (vlan) {
    // The VLAN tag goes between the MAC addresses and the EtherType: the tag type, then VLAN 100.
    put16(b, 0x8100);
    put16(b, 100);
  }
  Bytes l4;
  put16(l4, sport);
  put16(l4, dport);
  if (udp) {
    // The UDP length includes its own 8-byte header, so 1400 bytes of payload give 1408.
    put16(l4, static_cast<uint16_t>(8 + payload));
    put16(l4, 0);
  } else {
    // Sequence and acknowledgement numbers. With the 4 bytes of ports, the 2 below and the closing
    // 18, the header comes to 32 bytes, which is what the 8 in 0x80 declares in 4-byte words.
    l4.insert(l4.end(), 8, 0);
    l4.push_back(0x80);  // 32-byte header with timestamps
    l4.push_back(0x18);
    l4.insert(l4.end(), 18, 1);
  }
  l4.resize(l4.size() + payload, 0x55);
  const uint8_t proto = udp ? 17 : 6;
  if (!c.v6) {
    put16(b, 0x0800);
    b.push_back(0x45);
    b.push_back(0);
    // The IPv4 length counts its own 20-byte header: TCP with 1400 bytes of payload gives 20 + 32
    // + 1400 = 1452.
    put16(b, static_cast<uint16_t>(20 + l4.size()));
    b.insert(b.end(), {0, 0, 0x40, 0, 64, proto, 0, 0});
    b.insert(b.end(), src.begin() + 12, src.end());
    b.insert(b.end(), dst.begin() + 12, dst.end());
  } else {
    put16(b, 0x86DD);
    b.insert(b.end(), {0x60, 0, 0, 0});
    // The IPv6 length leaves out the fixed 40-byte header, so the same TCP segment gives 1432
    // here.
    put16(b, static_cast<uint16_t>(l4.size()));
    b.push_back(proto);
    b.push_back(64);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
  }
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

struct Recording {
  std::string path;
  std::vector<Conn> conns;
  std::vector<Bytes> inMemory;  // the first frames, for the in-memory benchmark
};

// Builds the capture file once: 80% of frames belong to known connections (both directions),
// the rest to unknown ones; a tenth carry a VLAN tag and a quarter of connections are IPv6.
const Recording& recording() {
  static const Recording rec = [] {
    Recording r;
    // A fixed seed, so that runs of the same build measure the same sequence of frames.
    std::mt19937 rng(7);
    auto v4 = [&](uint32_t a) {
      IpBytes ip{};
      // The IPv4-mapped form, ::ffff:a.b.c.d, with the address in bytes 12 to 15.
      ip[10] = ip[11] = 0xff;
      ip[12] = static_cast<uint8_t>(a >> 24);
      ip[13] = static_cast<uint8_t>(a >> 16);
      ip[14] = static_cast<uint8_t>(a >> 8);
      ip[15] = static_cast<uint8_t>(a);
      return ip;
    };
    auto v6 = [&](uint32_t a) {
      IpBytes ip{};
      ip[0] = 0xfd;
      ip[1] = 0x00;
      for (int i = 12; i < 16; ++i) ip[i] = static_cast<uint8_t>(a >> (8 * (15 - i)));
      return ip;
    };
    // Derives a connection from its index alone. Index 7, for example, is IPv6 (7 % 4 is 3), with
    // local port 30007 and remote port 5432 (7 % 3 is not 0). The local address is fixed for each
    // IP version, and the index sets the remote one.
    auto makeConn = [&](uint32_t i) {
      Conn c;
      c.v6 = i % 4 == 3;
      c.local = c.v6 ? v6(0x0a000005) : v4(0x0a000005);
      c.remote = c.v6 ? v6(0x0a010000 + i) : v4(0x0a010000 + i);
      c.lport = static_cast<uint16_t>(30000 + i);
      c.rport = static_cast<uint16_t>(i % 3 == 0 ? 443 : 5432);
      return c;
    };
    for (int i = 0; i < kConnections; ++i) r.conns.push_back(makeConn(static_cast<uint32_t>(i)));
    r.path = (std::filesystem::temp_directory_path() /
              ("decoder_bench_" + std::to_string(::getpid()) + ".pcap"))
                 .string();
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 1600);
    pcap_dumper_t* dumper = pcap_dump_open(dead, r.path.c_str());
    for (int n = 0; n < kPackets; ++n) {
      const bool known = rng() % 10 < 8;
      // Unknown connections use indexes 1024 to 5119, past the known ones, so their remote
      // addresses and local ports never match an entry in the table.
      const Conn c = known ? r.conns[rng() % kConnections]
                           : makeConn(static_cast<uint32_t>(kConnections + rng() % 4096));
      const size_t payload = (rng() % 4 == 0) ? 1400 : rng() % 200;
      Bytes f = frame(c, rng() % 2 == 0, rng() % 10 == 0, payload, rng() % 5 == 0);
      pcap_pkthdr h{};
      h.len = static_cast<bpf_u_int32>(f.size());
      // The largest frame is 1490 bytes (12 + 4 + 2 + 40 + 32 + 1400), so the limit of 1600 cuts
      // none of them short.
      h.caplen = std::min<bpf_u_int32>(h.len, 1600);
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.data());
      // The frame is moved away only after pcap_dump has written it. The count of 65536 must stay
      // a power of two and no larger than kPackets, because the in-memory benchmark wraps its
      // index with a mask.
      if (r.inMemory.size() < 65536) r.inMemory.push_back(std::move(f));
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    std::atexit([] { std::filesystem::remove(recording().path); });
    return r;
  }();
  return rec;
}

// Enters the known connections with the local end as source, and seals the table after the last
// one, before a benchmark uses it.
void fillTable(FlowTable& table) {
  for (const Conn& c : recording().conns) {
    FlowKey k;
    k.srcIp = c.local;
    k.dstIp = c.remote;
    k.srcPort = c.lport;
    k.dstPort = c.rport;
    table.add(k);
  }
  table.seal();
}

uint64_t bareLoop(const std::string& path) {
  auto handle = PcapHandle::openOffline(path);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  uint64_t n = 0;
  // pcap_next_ex returns 1 for each packet and another value at the end of the file, which ends
  // the loop.
  while (pcap_next_ex(handle->get(), &h, &data) == 1) {
    benchmark::DoNotOptimize(data);
    ++n;
  }
  return n;
}

// Opens the file anew for each pass, as bareLoop does, so both timings include the same opening
// and reading. The table is not reset between passes.
uint64_t accountingLoop(const std::string& path, FlowTable& table) {
  auto handle = PcapHandle::openOffline(path);
  return runOfflineCapture(*handle, handle->datalink(), table).packets;
}

void BM_BarePcapNextEx(benchmark::State& state) {
  // Fetched before the timed loop, because the first call to recording writes the whole capture
  // file.
  const auto& rec = recording();
  uint64_t packets = 0;
  for (auto _ : state) packets += bareLoop(rec.path);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_BarePcapNextEx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcapAccounting(benchmark::State& state) {
  const auto& rec = recording();
  FlowTable table(kConnections);
  fillTable(table);
  uint64_t packets = 0;
  for (auto _ : state) packets += accountingLoop(rec.path, table);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_PcapAccounting)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of the calling thread only, so time spent waiting or preempted is not counted.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both loops in alternating order, several rounds each; on a busy machine the fastest round of
// each loop is the steadiest estimate of its own cost. "ratio" compares the fastest wall times,
// "cpu_ratio" the fastest CPU times of this thread.
void BM_AccountingOverBareRatio(benchmark::State& state) {
  const auto& rec = recording();
  FlowTable table(kConnections);
  fillTable(table);
  constexpr int kRounds = 5;
  // Starting values far above a real round, so the first measurement replaces them.
  double bare = 1e9, accounting = 1e9, bareCpu = 1e9, accountingCpu = 1e9;
  // Runs one loop and lowers the caller's two minimums if this round was faster. Wall and CPU
  // minimums are kept apart and may come from different rounds.
  auto measure = [&](bool account, double& wall, double& cpu) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpuSeconds();
    if (account) {
      accountingLoop(rec.path, table);
    } else {
      bareLoop(rec.path);
    }
    cpu = std::min(cpu, threadCpuSeconds() - c0);
    wall = std::min(wall,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Even rounds run the bare loop first and odd rounds the accounting, so neither gains from
      // its place in the order. The second call takes the opposite loop along with that loop's
      // minimums.
      const bool accountFirst = round % 2 == 1;
      measure(accountFirst, accountFirst ? accounting : bare,
              accountFirst ? accountingCpu : bareCpu);
      measure(!accountFirst, accountFirst ? bare : accounting,
              accountFirst ? bareCpu : accountingCpu);
    }
  }
  // With a fastest bare round of 0.10 s and an accounting round of 0.15 s, the ratio is 1.5 and
  // bare_pps is 10,000,000.
  state.counters["ratio"] = accounting / bare;
  state.counters["cpu_ratio"] = accountingCpu / bareCpu;
  state.counters["bare_pps"] = kPackets / bare;
  state.counters["accounting_pps"] = kPackets / accounting;
}
// One iteration is enough, since the function repeats its own rounds and keeps the fastest.
BENCHMARK(BM_AccountingOverBareRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Decoding and lookup alone, frames already in memory.
void BM_DecodeAndLookupInMemory(benchmark::State& state) {
  const auto& rec = recording();
  FlowTable table(kConnections);
  fillTable(table);
  size_t i = 0;
  for (auto _ : state) {
    // The mask works as a modulo because the size is a power of two: index 65536 wraps to frame 0.
    const Bytes& f = rec.inMemory[i++ & (rec.inMemory.size() - 1)];
    benchmark::DoNotOptimize(table.accountFrame(kLinkTypeEthernet, f.data(), f.size(), f.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndLookupInMemory);

}  // namespace
