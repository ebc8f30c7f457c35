#pragma once
// The asynchronous outbound engine: every delivery that leaves the running agent (integrator
// posts, chat messages, e-mail, webserver uploads, reachability checks) and every script action
// runs here, on one thread driving libcurl's multi interface and the scripts' pipes. Hundreds of
// deliveries in flight cost sockets and buffers, not threads.
//
// Three parts: the scheduler (scheduler.h: queues per destination, fair shares of the global cap,
// bounds, retry timers), the child processes (child_process.h), and this driver, which carries
// out what the scheduler starts - transfers on libcurl's multi interface, scripts as children -
// and tells it what ended. Retries wait on timers, never on a sleeping thread. On stop nothing
// new starts; what is in flight gets a grace period, then is cancelled and counted in the log.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ardentis/delivery/scheduler.h"
#include "ardentis/delivery/stats_source.h"
#include "ardentis/delivery/transfer.h"

namespace ardentis {
class Logger;
}

namespace ardentis::delivery {

/// One e-mail over SMTP.
struct SmtpMail {
  std::string url;  // "smtps://host:port" (TLS from the first byte) or "smtp://host:port"
  enum class Tls {
    implicit,   // smtps://
    required,   // STARTTLS or nothing
    ifOffered,  // STARTTLS when the server offers it, else clear text (see clearTextAllowed)
  } tls = Tls::ifOffered;
  /// Whether, with `ifOffered`, the mail may go in clear text to a server offering no STARTTLS.
  /// When false the delivery fails with "the SMTP server does not offer STARTTLS: login refused
  /// over an unencrypted connection" (and is not retried).
  bool clearTextAllowed = true;
  std::string username;  // empty: no login
  std::string password;
  std::string from;
  std::vector<std::string> to;
  std::string message;  // headers and body, CRLF line ends
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{120'000};  // a whole attempt
};

struct Outcome {
  Status status = Status::failed;
  long httpStatus = 0;
  std::string body;      // the answer body (at most kMaxAnswerBytes: the rest is not read)
  TransportError error;  // the last attempt's failure; a text for every status but answered
  int attempts = 0;
};

/// One HTTP request or e-mail.
struct Job {
  Kind kind = Kind::integrator;
  /// Queue key: jobs with the same key share one queue and one cap ("integrator 10.0.0.5:8443").
  std::string destination;
  /// Connection settings (roots, source address...); nullptr: the defaults.
  std::shared_ptr<const ClientOptions> client;
  std::variant<Request, SmtpMail> transfer;
  /// Further attempts after a transport failure (an answer is never retried), each after
  /// `retryWait` on a timer. An HTTP request's own `retries`/`retryWait` win when set; unset
  /// here, the client's (ClientOptions) apply.
  std::optional<int> retries;
  std::optional<std::chrono::milliseconds> retryWait;
  /// Called exactly once with the outcome, on the engine thread (or on the caller's thread when
  /// the engine has already stopped). Must be short and must not wait for other deliveries.
  std::function<void(Outcome)> done;
};

/// How long a killed script may keep its outputs open, and may take to end at stop.
inline constexpr std::chrono::milliseconds kKilledScriptLinger{2'000};

struct ScriptResult {
  std::string stdoutText;  // at most Options::outputLimit bytes of each stream are kept
  std::string stderrText;
  uint64_t stdoutCut = 0;  // bytes read beyond the limit and dropped
  uint64_t stderrCut = 0;
  /// The exit status (0-255) when the child ended by itself; -1 when a signal ended it; 99 at the
  /// time limit; 1 when it could not be started or waited for.
  int exitCode = 1;
  int pid = -1;
  bool cancelled = false;  // killed because the engine stopped
};

/// One child process (see child_process.h): its outputs read as they come, killed as a group at
/// its time limit, reaped by the engine; one that cannot die is given up on after
/// kKilledScriptLinger.
struct ScriptJob {
  std::string title;  // log label ("process nginx cpu")
  std::string label = "script action";
  std::vector<std::string> argv;  // program (looked up in PATH without a slash) and arguments
  std::chrono::milliseconds timeout{0};
  std::function<void(ScriptResult)> done;  // as Job::done
};

struct Options {
  /// Deliveries waiting for a slot or a retry, over all destinations, and the bytes of those and
  /// of the deliveries in flight.
  size_t maxPending = 50'000;
  size_t maxPendingBytes = size_t{256} << 20;
  /// Concurrent transfers per destination.
  int perDestination = 256;
  /// Concurrent transfers over all destinations; lowered to a quarter of the descriptor limit.
  /// Every destination with work gets an equal share of it, and a sixteenth is kept for the
  /// webserver.
  int maxInFlight = 1024;
  /// Scripts running at once (others wait in their queue).
  int scriptsAtOnce = 32;
  /// Bytes kept of each output stream of a script.
  size_t outputLimit = 64 * 1024;
  /// Time in-flight deliveries get to end once stop is asked for.
  std::chrono::milliseconds stopGrace{5'000};
  /// Drops not yet reported by reportDrops() are logged after at most this long.
  std::chrono::milliseconds dropReportDelay{30'000};
  /// Idle connections kept for reuse, over all destinations.
  long connectionCache = 512;
};

class Engine final : public StatsSource {
 public:
  /// Starts the engine thread. `logger` must outlive the engine.
  explicit Engine(Logger& logger, Options options = {});
  /// stop(), then frees everything.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Queues a delivery; never blocks. Thread-safe.
  void submit(Job job);
  /// Queues a script (destination "script"); never blocks. Thread-safe.
  void run(ScriptJob job);
  /// submit() and wait for the outcome: for callers on a task of their own that must know it
  /// (the collector file uploads). Never call it from a `done` callback.
  Outcome perform(Job job);

  /// Logs, per destination, the deliveries dropped since the last report (once per pass).
  void reportDrops();
  /// Waits until nothing is queued or running, at most `limit`; false on time-out.
  bool waitIdle(std::chrono::milliseconds limit);
  /// Refuses new work (nothing queued or due for a retry starts any more), gives what runs
  /// `stopGrace` to end, cancels the rest (logged with counts), ends the thread. A killed script
  /// that does not end within kKilledScriptLinger is left behind with a log line. Idempotent.
  void stop();

  Stats stats() const;
  /// stats() by kind and result, for the scrape end point.
  DeliveryStats deliveryStats() const override;
  const Options& options() const;
  /// The global cap in force (Options::maxInFlight at the descriptor limit).
  int maxInFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ardentis::delivery
