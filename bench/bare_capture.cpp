// The reference the collector's capture is measured beside (bench/line_rate_bench.py): a bare
// pcap_next_ex loop that only adds up wire lengths, on a handle opened with the collector's own
// settings (snapshot, ring, timeout, immediate mode off). Usage: bare_capture <interface>
// <seconds>. Prints "capturing" once the handle is active, then "bytes <n> packets <n> dropped
// <n>".
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "collector/collector/capture.h"

int main(int argc, char** argv) {
  using namespace sondrel::collector;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_capture <interface> <seconds>\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  auto handle = PcapHandle::openLive(argv[1], kSnapLength, true, kCaptureTimeoutMillis,
                                     captureBufferBytes(seconds));
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  std::printf("capturing\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  uint64_t bytes = 0, packets = 0;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (std::chrono::steady_clock::now() < deadline) {
    const int r = pcap_next_ex(handle->get(), &header, &data);
    if (r < 0) break;
    if (r == 1) {
      bytes += header->len;
      ++packets;
    }
  }
  auto stats = handle->stats();
  std::printf("bytes %llu packets %llu dropped %llu\n", static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(stats ? stats->dropped : 0));
  return 0;
}
