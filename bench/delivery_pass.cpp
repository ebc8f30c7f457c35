// One evaluation pass of 250 processes handed to two integrators through the real notifier and
// delivery engine, then the post rate to one fast integrator. Driven by bench/delivery_bench.sh,
// which runs the integrators (nginx answering at once, a Python server answering after 5 s) and
// the wrk anchor.
//
// Usage: delivery_pass FAST_END_POINT FAST_LOG SLOW_END_POINT SLOW_LOG
// Each log gets one line per request received; the program counts them to see when every post
// has arrived. Prints "key<TAB>value" lines on standard output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ardentis/agent.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/delivery/engine.h"
#include "ardentis/discovery/ingest.h"
#include "ardentis/log/logger.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/registration.h"
#include "ardentis/service/initstart.h"
#include "ardentis/service/runtime.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "common/clock.h"

namespace fs = std::filesystem;
using namespace ardentis;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Counts newlines, so a line still being written is left out until it is complete. A file that
// can't be opened counts as 0.
size_t lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Linux lists one entry per thread in this folder, the calling thread included.
int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Resident, proportional and unique set sizes of this process, in kB.
std::string memory() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char* k : {"Rss:", "Pss:", "Private_Clean:", "Private_Dirty:"}) {
      // Matches only at the start of the line, and the colon in each key keeps out longer names
      // such as Pss_Dirty. The unique size is the sum of the two Private lines, which are printed
      // separately.
      if (line.rfind(k, 0) == 0) out += line + "; ";
    }
  }
  return out;
}

// Builds the metrics document with one set of system figures and the given number of processes,
// named proc0, proc1 and so on. They differ only in name, and each carries five figures: CPU, RSS,
// swap, read latency and write latency.
std::string metricsFile(int processes) {
  std::ostringstream o;
  o << R"({"systemMetrics":{"CPU":{"cpupercent":12.5},"Memory":{"usedPercent":40},)"
    << R"("loadavg5min":{"LoadAvg5min":0.5},"FileSystems":[{"mountpoint":"/","usedpercent":55}]},)"
    << R"("processMetrics":[)";
  for (int i = 0; i < processes; ++i) {
    o << (i ? "," : "") << R"({"name":"proc)" << i
      << R"(","CPUPercent":12.5,"meminfo":{"RSS":2097152},"Swap":1,)"
      << R"("IOStats":{"readLatencyAvg":0.5,"writeLatencyAvg":0.7}})";
  }
  o << "]}";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FAST_END_POINT FAST_LOG SLOW_END_POINT SLOW_LOG\n", argv[0]);
    return 2;
  }
  const std::string fastEP = argv[1], fastLog = argv[2], slowEP = argv[3], slowLog = argv[4];
  char tmpl[] = "/tmp/ardentis-delivery-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so the path is read from tmpl only after this
  // call.
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;

  Logger logger;  // no sink: the figures are what counts here
  common::SystemClock clock;
  if (!service::createDir(dir.string())) return 1;
  registration::OutboundSettings outbound;
  outbound.installDir = dir;
  outbound.localHostname = "bench-host";
  service::AgentRuntime runtime(
      logger, clock, service::AgentOptions{.installDir = dir.string(), .outbound = outbound});
  Agent& agent = runtime.agent();
  // The names below are references into the runtime's agent, so changes made through them reach
  // the same store, settings and engine that the pass uses.
  store::Store& store = agent.store;
  settings::SettingsHolder& holder = agent.settings;
  crypto::KeyHolder& key = agent.keyEncryption;
  delivery::Engine& engine = agent.delivery;
  evaluation::Dispatcher& notifier = agent.dispatcher;
  service::ensureBuckets(store);
  // The key has to be there before addEndPoint, which encrypts each record with it.
  if (!service::ensureEncryptionKey(store, key, logger)) return 1;
  agent.outbound.client.set(
      std::make_shared<const registration::Client>(registration::ClientOptions{}));
  holder.update([](settings::Settings& s) {
    s.thisName = "bench";
    s.integratorEndPoint = "integrators";
    s.thisWebserver = "127.0.0.1:1";  // nobody: the uploads fail at once
  });
  // Stores an integrator's record encrypted, under its name. The result is false if either the
  // encryption or the write fails, and the program then ends before it measures anything.
  auto addEndPoint = [&](const std::string& name, const std::string& ep) {
    auto enc = crypto::encrypt(notify::endPointRecord(name, ep, "bench-token"), key.get());
    return enc && store.createKey("discovery", "jwt", name, *enc);
  };
  if (!addEndPoint("fast", fastEP) || !addEndPoint("slow", slowEP)) return 1;
  // Each temporary stream closes at the end of its statement, so both files are complete on disk
  // before the pass reads them.
  std::ofstream(dir / "data" / "sondrel.json") << metricsFile(250);
  std::ofstream(dir / "data" / "alerts.json") << "{}";

  // --- one pass, two integrators ---------------------------------------------------------------
  constexpr size_t kPosts = 250 * 5 + 4;
  // Taken once the runtime exists, so threads it has already started belong to the baseline and
  // not to the growth during the pass.
  const int threadsBefore = threads();
  int threadsMax = threadsBefore;
  const auto start = SteadyClock::now();
  auto s = holder.get();
  discovery::discoveryDataFile(agent, *s, s->thisName, "http://");
  // Covers the hand-off call alone; the arrival of the posts is timed by the loop below, from the
  // same start.
  const double passSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // A value of -1 means not all posts have arrived. It is printed as -1.000 if the 90 seconds run
  // out first.
  double fastDone = -1, slowDone = -1;
  while (SteadyClock::now() - start < std::chrono::seconds(90)) {
    threadsMax = std::max(threadsMax, threads());
    // Read before the logs are counted, so the time spent counting is not added to this round's
    // figure.
    const double t = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // Complete means 1254 lines: five figures for each of 250 processes plus four for the system.
    // Once a time is set, that log is no longer read in this loop.
    if (fastDone < 0 && lines(fastLog) >= kPosts) fastDone = t;
    if (slowDone < 0 && lines(slowLog) >= kPosts) slowDone = t;
    if (fastDone >= 0 && slowDone >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A log line shows that a request arrived, not that its answer came back, so the engine gets up
  // to 60 more seconds to settle before its counters are read.
  engine.waitIdle(std::chrono::seconds(60));
  const auto pass = engine.stats();
  const auto& integ = pass.kinds[static_cast<size_t>(delivery::Kind::integrator)];
  std::printf("delivery_pass_posts_per_integrator\t%zu\n", kPosts);
  std::printf("delivery_pass_handoff_s\t%.3f\n", passSeconds);
  std::printf("delivery_pass_fast_all_s\t%.3f\n", fastDone);
  std::printf("delivery_pass_slow_all_s\t%.3f\n", slowDone);
  std::printf("delivery_pass_fast_received\t%zu\n", lines(fastLog));
  std::printf("delivery_pass_slow_received\t%zu\n", lines(slowLog));
  std::printf("delivery_pass_answered\t%llu\n", static_cast<unsigned long long>(integ.answered));
  std::printf("delivery_pass_dropped\t%llu\n", static_cast<unsigned long long>(integ.dropped));
  std::printf("delivery_pass_threads_before\t%d\n", threadsBefore);
  std::printf("delivery_pass_threads_max\t%d\n", threadsMax);
  std::fprintf(stderr, "memory after the pass: %s\n", memory().c_str());

  // --- post rate to one fast integrator -------------------------------------------------------
  (void)store.deleteKey("discovery", "jwt", "slow");
  evaluation::IntegratorPost post;
  post.thresholdCritical = "90.00";
  post.thresholdMajor = "80.00";
  post.thresholdMinor = "70.00";
  post.item = "nginx";
  post.metric = "cpu";
  post.epoch = clock.nowMillis();
  post.status = "OK";
  post.since = post.epoch;
  post.resultStatusChange = "status_has_not_changed";
  post.value = 12.5;
  post.msg = "process nginx uses 12.500 % of cpu";
  constexpr int kRatePosts = 20000;
  // The log already holds the lines of the first pass, so the rate run counts from here.
  const size_t before = lines(fastLog);
  const auto rateStart = SteadyClock::now();
  // The same post is sent each time, so the run measures delivery and not the making of new
  // content.
  for (int i = 0; i < kRatePosts; ++i) notifier.dataSent2Integrator(post);
  // The wait is inside the timed span, so the rate covers delivery as well as queueing. For
  // example, 20000 posts in 8 s give 2500.0 per second.
  engine.waitIdle(std::chrono::seconds(300));
  const double rateSeconds = std::chrono::duration<double>(SteadyClock::now() - rateStart).count();
  const auto after = engine.stats().kinds[static_cast<size_t>(delivery::Kind::integrator)];
  std::printf("delivery_rate_posts\t%d\n", kRatePosts);
  std::printf("delivery_rate_received\t%zu\n", lines(fastLog) - before);
  std::printf("delivery_rate_per_s\t%.1f\n", kRatePosts / rateSeconds);
  std::printf("delivery_rate_failed\t%llu\n",
              static_cast<unsigned long long>(after.failed + after.dropped));
  std::fprintf(stderr, "memory after the rate run: %s\n", memory().c_str());
  // The body the rate run posted, for the anchor.
  std::ofstream(dir.parent_path() / (dir.filename().string() + ".body"))
      << notify::integratorBody(post, *holder.get(), "bench-host");
  // The body file lies beside the temporary folder, not in it, so it survives the clean-up below
  // and the caller can read it.
  std::printf("delivery_body_file\t%s.body\n", dir.string().c_str());
  // The engine stops before its installation folder is deleted.
  engine.stop();
  std::error_code ec;
  // With an error code passed in, a failed removal doesn't throw, and the program still returns 0.
  fs::remove_all(dir, ec);
  return 0;
}
