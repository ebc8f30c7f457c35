// The delivery engine under the two loads that used to hurt it. Driven by bench/delivery_stress.sh.
//
//   delivery_stress upload-delay FD_LIMIT WEBSERVER_END_POINT
//     At the descriptor limit FD_LIMIT: three integrators and forty checked end points that take
//     connections and never answer, each given more deliveries than the whole cap; once they hold
//     every slot they may have, one upload of 64 KiB to the webserver. Prints how long it took.
//   delivery_stress memory
//     100,000 posts of 64 KiB each submitted at once to one consumer that never reads: prints the
//     peak resident memory beside the byte bound, and RSS/PSS/USS at the end.
//
// Prints "key<TAB>value" lines on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ardentis/delivery/engine.h"
#include "ardentis/log/logger.h"
#include "common/unique_fd.h"

using namespace ardentis;
using namespace ardentis::delivery;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Takes connections (the kernel completes them) and never reads: a peer that hangs.
struct BlackHole {
  common::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  BlackHole() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd.get(), 4096) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("black hole");
      std::exit(1);
    }
    port = ntohs(a.sin_port);
  }
  std::string endPoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// With the time limits the agent gives them: integrator posts 15 s, checks 10 s.
Job post(Kind kind, const std::string& endPoint, std::string body) {
  Job j;
  j.kind = kind;
  j.destination = std::string(kind == Kind::check ? "check " : "integrator ") + endPoint;
  Request r;
  r.method = "POST";
  r.url = "http://" + endPoint + "/metrics";
  r.body = std::move(body);
  r.timeout = kind == Kind::check ? 10s : 15s;
  j.transfer = std::move(r);
  return j;
}

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

void smaps(const char* prefix) {
  std::ifstream in("/proc/self/smaps_rollup");
  long rss = 0, pss = 0, uss = 0;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string k = line.substr(0, colon);
    const long v = std::atol(line.c_str() + colon + 1);
    if (k == "Rss") rss += v;
    if (k == "Pss") pss += v;
    if (k == "Private_Clean" || k == "Private_Dirty") uss += v;
  }
  std::printf("%s_rss_kb\t%ld\n%s_pss_kb\t%ld\n%s_uss_kb\t%ld\n", prefix, rss, prefix, pss, prefix,
              uss);
}

int uploadDelay(rlim_t limit, const std::string& webserver) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = limit;
  rl.rlim_max = std::max(rl.rlim_max, limit);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  Logger quiet;
  quiet.off();
  std::vector<std::unique_ptr<BlackHole>> holes;
  for (int i = 0; i < 43; ++i) holes.push_back(std::make_unique<BlackHole>());
  Options o;
  o.stopGrace = 0ms;
  Engine e(quiet, o);
  const int cap = e.maxInFlight();
  for (int i = 0; i < 3; ++i)
    for (int n = 0; n < 2 * cap; ++n)
      e.submit(post(Kind::integrator, holes[i]->endPoint(), std::string(512, 'm')));
  for (int i = 3; i < 43; ++i)
    for (int n = 0; n < 64; ++n)
      e.submit(post(Kind::check, holes[i]->endPoint(), std::string(256, 'c')));
  // Until the hanging deliveries hold what they may.
  uint64_t last = 0;
  for (int stable = 0; stable < 20;) {
    std::this_thread::sleep_for(50ms);
    const uint64_t now = e.stats().inFlight;
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  Job up;
  up.kind = Kind::webserver;
  up.destination = "webserver " + webserver;
  Request r;
  r.method = "POST";
  r.url = "http://" + webserver + "/upload";
  r.body = std::string(64 * 1024, 'u');
  up.transfer = std::move(r);
  const auto t0 = SteadyClock::now();
  const Outcome out = e.perform(std::move(up));
  const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::printf("upload_delay_%lu_s\t%.4f\nupload_status_%lu\t%ld\nhanging_in_flight_%lu\t%lu\n",
              static_cast<unsigned long>(limit), s, static_cast<unsigned long>(limit),
              out.httpStatus, static_cast<unsigned long>(limit), static_cast<unsigned long>(last));
  return out.status == Status::answered ? 0 : 1;
}

int memoryBound() {
  Logger quiet;
  quiet.off();
  BlackHole stalled;
  Options o;
  o.stopGrace = 0ms;
  smaps("membound_before");
  {
    Engine e(quiet, o);
    constexpr int kPosts = 100'000;
    for (int i = 0; i < kPosts; ++i)
      e.submit(post(Kind::integrator, stalled.endPoint(), std::string(64 * 1024, 'p')));
    std::this_thread::sleep_for(2s);
    const Stats st = e.stats();
    std::printf("membound_bound_kb\t%zu\n", o.maxPendingBytes / 1024);
    std::printf(
        "membound_dropped\t%lu\n",
        static_cast<unsigned long>(st.kinds[static_cast<size_t>(Kind::integrator)].dropped));
    std::printf("membound_counted_kb\t%lu\n",
                static_cast<unsigned long>((st.queuedBytes + st.inFlightBytes) / 1024));
    smaps("membound_loaded");
  }
  std::printf("membound_peak_rss_kb\t%ld\n", statusKb("VmHWM:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upload-delay" && argc == 4) return uploadDelay(std::stoul(argv[2]), argv[3]);
  if (mode == "memory") return memoryBound();
  std::fprintf(stderr, "usage: delivery_stress upload-delay FD_LIMIT END_POINT | memory\n");
  return 2;
}
