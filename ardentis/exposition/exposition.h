#pragma once
// The agent's metrics in the Prometheus text exposition format (0.0.4) or OpenMetrics 1.0 text:
// a small writer of the two formats, and the agent's families written from what it holds in
// memory (the last run, the last collector output) and in the store (statuses, learned
// thresholds). Nothing here starts a collector or reads /proc beyond the agent's own process.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis {
namespace store {
class Store;
}
namespace discovery {
class LastRun;
}
namespace delivery {
class StatsSource;
}
namespace evaluation {
struct EvaluationSettings;
}
}  // namespace ardentis

namespace ardentis::exposition {

enum class Format { Text004, OpenMetrics };

/// OpenMetrics when the Accept header names application/openmetrics-text (with a q above 0),
/// the 0.0.4 text otherwise.
Format negotiate(std::string_view accept);
/// "text/plain; version=0.0.4; charset=utf-8" or
/// "application/openmetrics-text; version=1.0.0; charset=utf-8".
std::string_view contentType(Format format);

enum class Type { Counter, Gauge, Info };

struct Label {
  std::string_view name;
  std::string_view value;
};

/// Writes metric families one after the other. A family's HELP and TYPE lines are written with
/// its first sample, so a family without samples leaves no trace. Label values are escaped for the
/// format and made valid UTF-8 (each ill-formed byte becomes U+FFFD). Not thread-safe.
class Writer {
 public:
  explicit Writer(Format format);

  /// Starts a family. `name` is the base name: a counter's samples get "_total" and an info
  /// family's "_info" appended (in both formats the sample names are the same). `unit`, when
  /// given, must end the name; OpenMetrics gets a UNIT line for it.
  Writer& family(std::string_view name, std::string_view help, Type type,
                 std::string_view unit = {});
  Writer& sample(std::initializer_list<Label> labels, double value);
  Writer& sample(const std::vector<Label>& labels, double value);
  Writer& sampleInt(std::initializer_list<Label> labels, uint64_t value);

  /// The whole text (OpenMetrics ends with "# EOF").
  std::string finish();

 private:
  void header();
  void labelsAndName(const Label* begin, const Label* end);

  Format format_;
  std::string out_;
  std::string name_;  // sample name of the current family
  std::string pendingHeader_;
};

/// Number text as both formats read it: NaN, +Inf, -Inf, a whole number below 1e15 as an integer,
/// otherwise the shortest decimal that reads back to the same double.
std::string formatNumber(double v);

/// The agent's own process figures (the standard process_* set).
struct SelfProcess {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTimeSeconds = 0;
};
/// Reads /proc/self/stat, counts /proc/self/fd and asks getrlimit. Fields that cannot be read are
/// 0 (nullopt when the stat file cannot be read at all).
std::optional<SelfProcess> readSelfProcess();

/// Everything one scrape shows. Pointers may be null: their families are left out.
struct Sources {
  std::string_view version;
  double uptimeSeconds = 0;
  std::optional<SelfProcess> self;
  const discovery::LastRun* lastRun = nullptr;
  /// Statuses and learned thresholds of the watched processes ("process" database).
  store::Store* store = nullptr;
  /// Fixed thresholds and automatic switches in force (one settings snapshot).
  const evaluation::EvaluationSettings* settings = nullptr;
  const delivery::StatsSource* deliveries = nullptr;
};

/// The agent's families, all named ardentis_*.
std::string writeAgentMetrics(const Sources& sources, Format format);

/// Serves concurrent scrapes from one rendering: a caller that arrives while a text of its format
/// is being written waits for that text and shares it, so eight scrapers at once cost one
/// rendering, not eight. Nothing is kept once the rendering is handed out: the next caller
/// renders anew and sees current figures. Thread-safe.
class SharedRendering {
 public:
  using Text = std::shared_ptr<const std::string>;
  /// The text `write` renders, or the one a concurrent caller's `write` is rendering now. An
  /// exception of `write` reaches every caller that shares it.
  Text render(Format format, const std::function<std::string()>& write);
  /// Callers served from another caller's rendering, in all.
  uint64_t shared() const { return shared_.load(); }

 private:
  std::mutex mu_;
  std::array<std::shared_future<Text>, 2> running_;  // by Format; invalid when none runs
  std::atomic<uint64_t> shared_{0};
};

}  // namespace ardentis::exposition
