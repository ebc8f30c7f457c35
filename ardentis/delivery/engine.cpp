/*
 * Carries out HTTP requests, mails and script runs on one thread owned by the engine. submit and
 * run wrap a job in an Item and pass it to the scheduler from the calling thread; the loop starts
 * what the scheduler releases, drives curl's multi handle and the child processes, and gives each
 * outcome to the job's callback. Running transfers and scripts are touched by the loop thread
 * alone and need no lock, whereas the stop request is shared under a mutex. A stop leaves running
 * work a grace period, after which cancelAll ends whatever remains and settles the queue.
 */
#include "ardentis/delivery/engine.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "ardentis/delivery/child_process.h"
#include "ardentis/log/logger.h"

namespace ardentis::delivery {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reported in place of the child's own code when the time limit struck.
constexpr int kExitTimeout = 99;
// Idle easy handles kept for reuse.
constexpr size_t kIdleHandles = 64;
// Without pidfds a script's end is checked on a timer that backs off up to this.
constexpr auto kLongestCheck = 1s;

constexpr const char* kNoStartTls =
    "the SMTP server does not offer STARTTLS: login refused over an unencrypted connection";

// One delivery from submission to callback. Whether `script` is set decides its path; `job` then
// stays at its defaults. It moves by unique_ptr between the scheduler and the engine's containers,
// so its address holds and references into it survive the moves.
struct Item final : Work {
  // Frees the payload early. A mail holds an empty Request afterwards, so a shed item is good only
  // for reporting its outcome.
  void shed() override {
    // The callback stays: it still gets the "dropped" outcome.
    job.transfer = Request{};
    job.client.reset();
    if (script) script->argv = {};
  }

  Job job;
  std::optional<ScriptJob> script;
  // Counts the tries started, the first one included, whereas `retries` counts only the extra ones
  // allowed.
  int attempts = 0;
  int retries = 0;
  std::chrono::milliseconds retryWait{0};
  bool clearText = false;  // SMTP: this attempt goes without TLS (no STARTTLS offered)

  // A running transfer.
  CURL* easy = nullptr;
  // Curl holds raw pointers into this while the handle is configured, so the handle is reset
  // through giveEasy before the attempt is freed.
  std::unique_ptr<Attempt> attempt;

  // A running script.
  std::unique_ptr<ChildProcess> child;
  bool killed = false;
  bool timedOut = false;
  SteadyClock::time_point deadline;
  SteadyClock::time_point killedAt;
  SteadyClock::time_point nextCheck;  // without a pidfd
  std::chrono::milliseconds checkEvery{20};
  ScriptResult result;
};
using ItemPtr = std::unique_ptr<Item>;

// The cast is unchecked. It holds because enqueue, the one way into the scheduler here, accepts
// nothing but an Item.
ItemPtr asItem(WorkPtr w) { return ItemPtr(static_cast<Item*>(w.release())); }

// An estimate for the queue's byte limit. The flat 512 makes tiny jobs count as well: an 8-byte
// destination, a 40-byte URL and a 200-byte body without token or headers come to 760.
size_t sizeOf(const Job& job) {
  size_t n = 512 + job.destination.size();
  if (const auto* r = std::get_if<Request>(&job.transfer)) {
    n += r->url.size() + r->body.size() + r->bearerToken.size();
    for (const auto& h : r->headers) n += h.name.size() + h.value.size() + 4;
  } else if (const auto* m = std::get_if<SmtpMail>(&job.transfer)) {
    n += m->url.size() + m->message.size() + m->username.size() + m->password.size();
    for (const auto& t : m->to) n += t.size() + 8;
  }
  return n;
}

// Curl calls this until it returns 0, which ends the message. With 20000 bytes and a 16384-byte
// buffer it gives 16384, then 3616, then 0; taking the minimum keeps the copy within both buffers.
size_t readUpload(char* buf, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = std::min(size * count, a->upload.size() - a->uploadPos);
  std::memcpy(buf, a->upload.data() + a->uploadPos, n);
  a->uploadPos += n;
  return n;
}

std::expected<void, TransportError> configureSmtp(CURL* c, const ClientOptions& options,
                                                  const SmtpMail& mail, bool clearText,
                                                  Attempt& a) {
  // Handles are pooled, so the reset comes first; any option set before it would be lost.
  curl_easy_reset(c);
  if (auto r = configureConnection(c, options, a); !r) return r;
  curl_easy_setopt(c, CURLOPT_URL, mail.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL makes the transfer fail with CURLE_USE_SSL_FAILED when TLS cannot be had,
  // instead of quietly going on without it. transferDone waits for that code to decide on a
  // clear-text run.
  curl_easy_setopt(
      c, CURLOPT_USE_SSL,
      clearText ? static_cast<long>(CURLUSESSL_NONE) : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(mail.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(mail.timeout.count()));
  if (!mail.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, mail.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, mail.password.c_str());
  }
  a.mailFrom = "<" + mail.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, a.mailFrom.c_str());
  for (const auto& to : mail.to) {
    if (!a.append(a.recipients, "<" + to + ">"))
      return std::unexpected(TransportError{CURLE_OUT_OF_MEMORY, "out of memory"});
  }
  // Curl does not copy this list, so it is kept in the attempt, which outlives the transfer.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, a.recipients);
  a.upload = mail.message;
  a.uploadPos = 0;
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &a);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  return {};
}

// An unlimited and an unreadable limit both give 0, so inFlightCap cannot tell them apart.
uint64_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return rl.rlim_cur;
}

Limits limitsOf(const Options& o) {
  Limits l;
  l.maxPending = o.maxPending;
  l.maxBytes = o.maxPendingBytes;
  l.perDestination = o.perDestination;
  l.scriptsAtOnce = o.scriptsAtOnce;
  l.maxInFlight = inFlightCap(o.maxInFlight, descriptorLimit());
  return l;
}

}  // namespace

struct Engine::Impl {
  Impl(Logger& logger, Options options)
      : log(logger), opt(std::move(options)), sched(limitsOf(opt)) {
    globalInit();
    multi = curl_multi_init();
    if (multi != nullptr) {
      // Idle connections count against the descriptors too: never more than the global cap.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                        std::min<long>(opt.connectionCache, sched.limits().maxInFlight));
      // Started last, when every member is initialised, because the loop uses them at once.
      thread = std::thread([this] { loop(); });
      threadId = thread.get_id();
    } else {
      // Without a loop nothing could ever finish an item, so the scheduler is stopped and enqueue
      // settles submissions on the caller's thread.
      sched.stop();
    }
  }

  ~Impl() {
    // The loop must be over before its handles are freed, and the easy handles go before the multi
    // handle.
    stop();
    for (CURL* e : idleEasy) curl_easy_cleanup(e);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // --- any thread ---------------------------------------------------------------------------

  void enqueue(ItemPtr p) {
    // An empty result means the scheduler took the item. It may already be running or gone on the
    // engine thread by the next line, so it is not touched again.
    WorkPtr refused = sched.submit(std::move(p), SteadyClock::now());
    if (refused) {
      // Nothing runs any more: the caller learns it at once, on its own thread.
      ItemPtr item = asItem(std::move(refused));
      callDone(*item, notRun(*item));
      return;
    }
    // The loop may be asleep in curl_multi_poll for up to a second; this is a curl call that
    // another thread may make.
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(stopMu);
      // Only the first stop sets the end of the grace period, so repeated calls do not extend it.
      // The flag is set before the wake-up so that the woken loop sees it.
      if (!stopRequested) {
        stopRequested = true;
        graceEnd = SteadyClock::now() + opt.stopGrace;
      }
    }
    sched.stop();
    if (multi != nullptr) curl_multi_wakeup(multi);
    if (std::this_thread::get_id() == threadId) return;  // from a callback: the loop ends itself
    // Several threads may stop the engine at once, and joining one thread twice is undefined. The
    // second caller waits here and then finds nothing to join.
    std::lock_guard join(joinMu);
    if (thread.joinable()) thread.join();
  }

  void reportDrops(std::chrono::milliseconds olderThan) {
    // One line per destination with a count keeps a flood of dropped items from flooding the log.
    for (const auto& [key, count] : sched.takeDrops(SteadyClock::now(), olderThan)) {
      log.error(
          "delivery - [{}] {} undelivered items dropped: the delivery queues are full (limit {} "
          "items or {} bytes); the oldest of the longest queue go first",
          key, count, opt.maxPending, opt.maxPendingBytes);
    }
  }

  // --- engine thread ------------------------------------------------------------------------

  void loop() {
    auto lastDropCheck = SteadyClock::now();
    for (;;) {
      // A round settles drops, begins new work, checks for a stop, moves transfers and scripts
      // along, and then sleeps until the nearest timer, at most a second.
      const auto now = SteadyClock::now();
      auto wakeAt = now + 1s;
      Scheduler::Round round = sched.next(now);
      if (round.wake) wakeAt = std::min(wakeAt, *round.wake);
      // Dropped items never held a slot, so they bypass finished(), which would report an ended
      // run to the scheduler.
      for (auto& w : round.dropped) {
        ItemPtr p = asItem(std::move(w));
        Outcome o = notRun(*p);
        callDone(*p, std::move(o));
        p.reset();
        sched.callbackDone();
      }
      for (auto& w : round.start) begin(asItem(std::move(w)));

      bool finishNow = false;
      {
        std::lock_guard lock(stopMu);
        if (stopRequested) {
          // Queued work does not hold up a stop: once nothing is running, the loop ends before the
          // grace period is over.
          if (now >= graceEnd || (transfers.empty() && scripts.empty()))
            finishNow = true;
          else
            wakeAt = std::min(wakeAt, graceEnd);
        }
      }
      // Outside the lock, because cancelAll runs callbacks and one of them may call stop(), which
      // takes stopMu.
      if (finishNow) return cancelAll();

      int running = 0;
      curl_multi_perform(multi, &running);
      ended = 0;
      readTransfers();
      // The time is read afresh, as callbacks run by readTransfers may have taken a while.
      serviceScripts(SteadyClock::now(), wakeAt);
      // What ended freed slots (and may have scheduled retries): the next round looks at once.
      if (ended > 0) wakeAt = SteadyClock::now();

      if (SteadyClock::now() - lastDropCheck >= 1s) {
        lastDropCheck = SteadyClock::now();
        reportDrops(opt.dropReportDelay);
      }

      std::vector<curl_waitfd> fds;
      for (const auto& s : scripts) {
        for (int fd : {s->child->stdoutFd(), s->child->stderrFd(), s->child->pidFd()})
          if (fd >= 0) fds.push_back({fd, CURL_WAIT_POLLIN, 0});
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - SteadyClock::now());
      // The cast cuts fractions, so 0.4 ms left would become 0 and the loop would spin until the
      // timer; adding 1 rounds up, and 250.7 ms gives 251. A time well past clamps to 0.
      const int timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
      // Waits for curl's own sockets and the scripts' descriptors together, and returns early on
      // curl_multi_wakeup.
      curl_multi_poll(multi, fds.data(), static_cast<unsigned>(fds.size()), timeout, nullptr);
    }
  }

  CURL* takeEasy() {
    if (!idleEasy.empty()) {
      CURL* e = idleEasy.back();
      idleEasy.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  // The handle must be out of the multi handle by now, since it may be freed here.
  void giveEasy(CURL* e) {
    // Nothing of the finished attempt stays referenced by the handle.
    curl_easy_reset(e);
    if (idleEasy.size() < kIdleHandles)
      idleEasy.push_back(e);
    else
      curl_easy_cleanup(e);
  }

  void begin(ItemPtr p) {
    if (p->script) return startScript(std::move(p));
    startTransfer(std::move(p));
  }

  void startTransfer(ItemPtr p) {
    // The first start is no retry; from the second on, each is counted as one.
    if (++p->attempts > 1) sched.countRetry(p->kind);
    CURL* e = takeEasy();
    if (e == nullptr)
      return failRun(std::move(p), {CURLE_FAILED_INIT, "cannot create a curl handle"});
    p->attempt = std::make_unique<Attempt>();
    // Static, so that the reference below stays valid for jobs without a client of their own.
    static const ClientOptions kDefaults;
    const ClientOptions& options = p->job.client ? *p->job.client : kDefaults;
    std::expected<void, TransportError> made;
    if (const auto* r = std::get_if<Request>(&p->job.transfer))
      made = configureHttp(e, options, *r, *p->attempt);
    else
      made =
          configureSmtp(e, options, std::get<SmtpMail>(p->job.transfer), p->clearText, *p->attempt);
    if (!made) {
      giveEasy(e);
      return failRun(std::move(p), made.error());
    }
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      giveEasy(e);
      return failRun(std::move(p), {CURLE_FAILED_INIT, "cannot start the transfer"});
    }
    p->easy = e;
    // Keyed by the handle, because that is how curl's completion message identifies the transfer.
    transfers.emplace(e, std::move(p));
  }

  void readTransfers() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // Handle and result are copied out first: the message is no longer valid once the handle is
      // removed.
      CURL* e = m->easy_handle;
      const CURLcode rc = m->data.result;
      curl_multi_remove_handle(multi, e);
      auto it = transfers.find(e);
      if (it == transfers.end()) continue;
      // The entry must go before transferDone runs. A clear-text repeat takes the handle just
      // returned to the pool, and a leftover entry under that key would keep the new one out.
      ItemPtr p = std::move(it->second);
      transfers.erase(it);
      p->easy = nullptr;
      transferDone(std::move(p), e, rc);
    }
  }

  void transferDone(ItemPtr p, CURL* e, CURLcode rc) {
    const bool isMail = std::holds_alternative<SmtpMail>(p->job.transfer);
    // A completed transfer is final whatever its HTTP status, so a 500 is not retried here; the
    // retries below are for failed transfers.
    if (rc == CURLE_OK || answeredCut(rc, *p->attempt)) {
      Outcome o;
      o.status = Status::answered;
      o.attempts = p->attempts;
      // Read before giveEasy resets or frees the handle. A mail keeps the default status.
      if (!isMail) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &o.httpStatus);
      o.body = std::move(p->attempt->answer);
      giveEasy(e);
      p->attempt.reset();
      return finished(std::move(p), std::move(o));
    }
    TransportError err{static_cast<int>(rc), p->attempt->errorText(static_cast<int>(rc))};
    giveEasy(e);
    p->attempt.reset();
    if (isMail && rc == CURLE_USE_SSL_FAILED && !p->clearText &&
        std::get<SmtpMail>(p->job.transfer).tls == SmtpMail::Tls::ifOffered) {
      // The server offers no STARTTLS: the same attempt once more in clear text, when allowed.
      if (!std::get<SmtpMail>(p->job.transfer).clearTextAllowed)
        return failRun(std::move(p), {static_cast<int>(rc), kNoStartTls});
      p->clearText = true;
      // The clear-text run belongs to the same attempt: the count drops from 1 to 0 and
      // startTransfer raises it to 1 again, so no allowed retry is spent.
      p->attempts--;
      return startTransfer(std::move(p));
    }
    // A later attempt tries TLS first again.
    p->clearText = false;
    // With 2 retries, attempts 1 and 2 lead to a wait and attempt 3 to the failure.
    if (p->attempts <= p->retries) {
      // Another attempt after the wait, on a timer; the slot is free meanwhile. During the stop's
      // grace period nothing new is tried: the delivery fails with this attempt's error.
      const auto due = SteadyClock::now() + p->retryWait;
      WorkPtr back = sched.retryLater(std::move(p), due);
      if (!back) {
        ++ended;
        return;
      }
      p = asItem(std::move(back));
    }
    failRun(std::move(p), std::move(err));
  }

  void failRun(ItemPtr p, TransportError err) {
    Outcome o;
    o.status = Status::failed;
    o.attempts = p->attempts;
    o.error = std::move(err);
    finished(std::move(p), std::move(o));
  }

  // --- scripts -------------------------------------------------------------------------------

  void startScript(ItemPtr p) {
    ScriptJob& job = *p->script;
    if (job.argv.empty() || job.argv.front().empty()) {
      log.error("runCommand - [{}] [{}] Failed Start: no program to run", job.title, job.label);
      return finished(std::move(p), Outcome{});
    }
    auto child = ChildProcess::start(job.argv, opt.outputLimit);
    if (!child) {
      log.error("runCommand - [{}] [{}] Failed Start: fork/exec {}: {}", job.title, job.label,
                job.argv.front(), std::strerror(child.error()));
      log.trace("runCommand - [{}] [{}] Failed default exitCode: {}", job.title, job.label, 1);
      return finished(std::move(p), Outcome{});
    }
    p->child = std::move(*child);
    p->result.pid = p->child->pid();
    const auto now = SteadyClock::now();
    // The limit runs from the start of the process, so time spent in the queue does not count.
    p->deadline = now + job.timeout;
    p->nextCheck = now + p->checkEvery;
    p->attempts = 1;
    scripts.push_back(std::move(p));
  }

  void serviceScripts(SteadyClock::time_point now, SteadyClock::time_point& wakeAt) {
    for (size_t i = 0; i < scripts.size();) {
      Item& s = *scripts[i];
      ChildProcess& c = *s.child;
      // Outputs are read before the end is checked. If the child ends in between, its pipes still
      // count as open, and the next round collects what it wrote last.
      c.readOutputs();
      const bool over = c.ended();
      // The limit also applies when the script itself has ended but something it started still
      // holds an output open. A script that is over with both outputs closed is not marked late.
      if (!s.killed && now >= s.deadline && (!over || c.outputsOpen())) {
        c.killGroup();
        s.killed = true;
        s.timedOut = true;
        s.killedAt = now;
        log.error(
            "runCommand - [{}] [{}] [pid: {}] timeout occured. Consider changing the timeout value",
            s.script->title, s.script->label, c.pid());
      }
      if (s.killed && c.outputsOpen() && now - s.killedAt >= kKilledScriptLinger) {
        // A descendant outside the group still holds the outputs: stop listening.
        c.closeOutputs();
      }
      // Both conditions are needed: an ended child may have left unread text in a pipe, and closed
      // outputs do not mean the process is gone.
      if (over && !c.outputsOpen()) {
        ItemPtr done = std::move(scripts[i]);
        // The order of scripts does not matter, so the last one fills the gap, and `i` stays put
        // to visit it. `s` and `c` must not be used after scriptEnded, which destroys the item.
        scripts[i] = std::move(scripts.back());
        scripts.pop_back();
        scriptEnded(std::move(done));
        continue;
      }
      // Timers only for what lies ahead: a killed child that sits in an uninterruptible sleep is
      // watched through its pidfd (or a check that backs off), never by a wake-up in the past.
      if (!s.killed) wakeAt = std::min(wakeAt, s.deadline);
      if (s.killed && c.outputsOpen()) wakeAt = std::min(wakeAt, s.killedAt + kKilledScriptLinger);
      if (!over && !c.hasPidFd()) {
        // The interval doubles only when a check falls due, not on rounds woken by other work: the
        // gaps run 20, 40, 80 up to 640 ms, then stay at 1 s.
        if (now >= s.nextCheck) {
          s.checkEvery = std::min<std::chrono::milliseconds>(s.checkEvery * 2, kLongestCheck);
          s.nextCheck = now + s.checkEvery;
        }
        wakeAt = std::min(wakeAt, s.nextCheck);
      }
      ++i;
    }
  }

  void scriptEnded(ItemPtr p) {
    Item& s = *p;
    const ScriptJob& job = *s.script;
    ScriptResult& r = s.result;
    const int pid = s.child->pid();
    // Reaps the child, which would block on one still running; serviceScripts calls this only
    // after ended() said true.
    const ChildExit exit = s.child->release();
    r.stdoutCut = s.child->stdoutText().dropped();
    r.stderrCut = s.child->stderrText().dropped();
    r.stdoutText = s.child->stdoutText().take();
    r.stderrText = s.child->stderrText().take();
    s.child.reset();
    const long long limitSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count();
    // Tested first, because a killed child usually carries -1 from the signal. A child ended by a
    // signal without a timeout reaches the last branch and reports that -1.
    if (s.timedOut) {
      r.exitCode = kExitTimeout;
    } else if (exit.waitFailed) {
      log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", job.title,
                job.label, pid, limitSeconds);
      log.error("runCommand - [{}] [{}] [pid: {}] Failed Wait: wait: {}", job.title, job.label, pid,
                std::strerror(exit.waitErrno));
      r.exitCode = 1;
    } else if (exit.code == 0) {
      log.debug("runCommand - [{}] [{}] [pid: {}] Success Wait", job.title, job.label, pid);
      r.exitCode = 0;
    } else {
      log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", job.title,
                job.label, pid, limitSeconds);
      r.exitCode = exit.code;
    }
    if (r.stdoutCut > 0 || r.stderrCut > 0) {
      log.warning(
          "runCommand - [{}] [{}] [pid: {}] output cut: {} bytes of stdout and {} bytes of stderr "
          "beyond the first {} bytes of each were dropped",
          job.title, job.label, pid, r.stdoutCut, r.stderrCut, opt.outputLimit);
    }
    log.trace("runCommand - [{}] [{}] [pid: {}] stdout: {}, stderr: {}, exitCode: {}", job.title,
              job.label, pid, r.stdoutText, r.stderrText, r.exitCode);
    Outcome o;
    // Any script that ran counts as answered, even after a timeout or with a nonzero code; the
    // code travels in ScriptResult.
    o.status = Status::answered;
    o.attempts = 1;
    finished(std::move(p), std::move(o));
  }

  // --- endings ------------------------------------------------------------------------------

  static Outcome notRun(const Item& p) {
    Outcome o;
    // finalStatus must be set before this is called; anything but dropped is worded as cancelled.
    o.status = p.finalStatus;
    o.attempts = p.attempts;
    o.error.text = p.finalStatus == Status::dropped ? "dropped: the delivery queues are full"
                                                    : "cancelled: the delivery engine has stopped";
    return o;
  }

  // Runs on the engine thread, or on the submitting one for a refused item. On the engine thread a
  // slow callback holds up all other deliveries.
  static void callDone(Item& p, Outcome o) {
    try {
      if (p.script) {
        ScriptResult r = std::move(p.result);
        if (o.status == Status::cancelled) r.cancelled = true;
        // A script that did not run to its end must not look like a success, so a code of 0
        // becomes 1.
        if (o.status != Status::answered && r.exitCode == 0) r.exitCode = 1;
        if (p.script->done) p.script->done(std::move(r));
      } else if (p.job.done) {
        p.job.done(std::move(o));
      }
    } catch (...) {
      // A callback that throws must not end the engine: its own delivery is over anyway.
    }
  }

  // Ends an item that held a slot.
  void finished(ItemPtr p, Outcome o) {
    ++ended;
    // The scheduler hears of the end before the callback runs, and of the callback's end only
    // after the item and all its callback captured are destroyed.
    sched.ended(*p, o.status);
    callDone(*p, std::move(o));
    p.reset();
    sched.callbackDone();
  }

  void cancelAll() {
    // Running items are gathered first and their callbacks run last, when no transfer or child is
    // active any more.
    std::vector<ItemPtr> running;
    for (auto& [e, p] : transfers) {
      curl_multi_remove_handle(multi, e);
      giveEasy(e);
      p->attempt.reset();
      running.push_back(std::move(p));
    }
    transfers.clear();
    for (auto& s : scripts) s->child->killGroup();
    // The killed scripts get one linger, all together, to end; one that cannot (an
    // uninterruptible sleep) is left behind rather than holding up the stop.
    const auto lingerEnd = SteadyClock::now() + kKilledScriptLinger;
    for (auto& s : scripts) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(lingerEnd - SteadyClock::now());
      // Even with no time left, waitEnded checks once, so a script that has already ended is not
      // reported as left behind.
      if (!s->child->waitEnded(std::max(left, 0ms))) {
        log.warning(
            "delivery - [{}] [pid: {}] the killed script has not ended {} ms after the grace "
            "period: left behind",
            s->script->title, s->child->pid(), kKilledScriptLinger.count());
        // Without this, the child's destructor would kill and wait again, up to 2 s for each stuck
        // script.
        s->child->abandon();
      }
      s->child.reset();
      running.push_back(std::move(s));
    }
    scripts.clear();
    auto [queuedWork, droppedWork] = sched.takeRest();
    std::map<std::string, std::pair<uint64_t, uint64_t>> perDest;  // in flight, queued
    for (auto& p : running) {
      perDest[p->dest].first++;
      sched.cancelRunning(*p);
    }
    for (auto& w : queuedWork) perDest[w->dest].second++;
    if (!running.empty() || !queuedWork.empty()) {
      log.warning(
          "delivery - stopped: {} deliveries in flight cancelled after the {} ms grace period, {} "
          "queued never sent",
          running.size(), opt.stopGrace.count(), queuedWork.size());
      for (const auto& [key, n] : perDest)
        log.info("delivery - [{}] stopped with {} in flight and {} queued", key, n.first, n.second);
    }
    auto end = [this](ItemPtr p, Status status) {
      // Set first, because notRun takes both the status and its wording from it.
      p->finalStatus = status;
      Outcome o = notRun(*p);
      callDone(*p, std::move(o));
      p.reset();
      sched.callbackDone();
    };
    for (auto& p : running) end(std::move(p), Status::cancelled);
    for (auto& w : queuedWork) end(asItem(std::move(w)), Status::cancelled);
    // Items pushed out by a full queue keep that outcome, even though the engine is stopping.
    for (auto& w : droppedWork) end(asItem(std::move(w)), Status::dropped);
    // No later round will report drops, so the usual delay is waived.
    reportDrops(0ms);
  }

  Logger& log;
  // Const, so any thread may read it without a lock. It must stay declared before `sched`, whose
  // limits are built from it during construction.
  const Options opt;
  Scheduler sched;
  CURLM* multi = nullptr;
  std::thread thread;
  // A copy for stop() and perform() to compare with, so that they need not touch `thread`, which
  // another caller may be joining.
  std::thread::id threadId;
  std::mutex joinMu;

  std::mutex stopMu;
  bool stopRequested = false;
  // Means nothing until stopRequested is true.
  SteadyClock::time_point graceEnd;

  // Engine thread only.
  size_t ended = 0;  // items ended in the current round
  std::unordered_map<CURL*, ItemPtr> transfers;
  std::vector<ItemPtr> scripts;
  std::vector<CURL*> idleEasy;
};

Engine::Engine(Logger& logger, Options options)
    : impl_(std::make_unique<Impl>(logger, std::move(options))) {}

// Destroying Impl stops the engine and waits for its thread, so this can block for the grace
// period and the scripts' linger.
Engine::~Engine() = default;

void Engine::submit(Job job) {
  auto p = std::make_unique<Item>();
  p->kind = job.kind;
  p->dest = job.destination;
  // Measured before the job is moved into the item, which would leave nothing to count.
  p->bytes = sizeOf(job);
  // The request's own values, then the delivery's, then the client's.
  const ClientOptions defaults;
  const ClientOptions& client = job.client ? *job.client : defaults;
  const auto* r = std::get_if<Request>(&job.transfer);
  int retries = job.retries.value_or(client.retries);
  std::chrono::milliseconds wait = job.retryWait.value_or(client.retryWait);
  // Being set decides, not the value: with 3 from the client and 5 from the delivery, a request
  // that says 0 gets no retries.
  if (r != nullptr && r->retries.has_value()) retries = *r->retries;
  if (r != nullptr && r->retryWait.has_value()) wait = *r->retryWait;
  // A negative number counts as 0, which still leaves the first attempt.
  p->retries = std::max(0, retries);
  p->retryWait = wait;
  p->job = std::move(job);
  impl_->enqueue(std::move(p));
}

void Engine::run(ScriptJob job) {
  auto p = std::make_unique<Item>();
  p->kind = Kind::script;
  // All scripts share this one destination, so drops and stop counts are reported for them
  // together.
  p->dest = "script";
  p->bytes = 512;
  // Counted before the move below: "sh" and "x.sh" give 512 + 10 + 12 = 534.
  for (const auto& a : job.argv) p->bytes += a.size() + 8;
  p->script = std::move(job);
  impl_->enqueue(std::move(p));
}

Outcome Engine::perform(Job job) {
  // Only the engine thread can fulfil the promise, so waiting on it here would block forever.
  if (std::this_thread::get_id() == impl_->threadId) {
    Outcome o;
    o.error.text = "a delivery cannot wait for another on the delivery thread";
    return o;
  }
  // Shared, so that the promise survives until set_value returns, even if the waiting thread wakes
  // and leaves first.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  job.done = [promise, user = std::move(job.done)](Outcome o) {
    // The job's own callback gets a copy and runs first, so it is over by the time perform
    // returns.
    if (user) user(o);
    promise->set_value(std::move(o));
  };
  submit(std::move(job));
  return future.get();
}

void Engine::reportDrops() { impl_->reportDrops(0ms); }

bool Engine::waitIdle(std::chrono::milliseconds limit) { return impl_->sched.waitIdle(limit); }

void Engine::stop() { impl_->stop(); }

Stats Engine::stats() const { return impl_->sched.stats(); }

DeliveryStats Engine::deliveryStats() const {
  // All figures come from one snapshot. Each kind adds four delivery entries, zeros included, and
  // one retry entry with an empty result.
  const Stats s = stats();
  DeliveryStats out;
  for (size_t k = 0; k < kKindCount; ++k) {
    const KindStats& ks = s.kinds[k];
    const std::string kind(kindName(static_cast<Kind>(k)));
    const std::pair<const char*, uint64_t> results[] = {{"answered", ks.answered},
                                                        {"failed", ks.failed},
                                                        {"dropped", ks.dropped},
                                                        {"cancelled", ks.cancelled}};
    for (const auto& [result, count] : results) out.deliveries.push_back({kind, result, count});
    out.retries.push_back({kind, "", ks.retried});
  }
  out.queued = s.queued;
  out.queuedBytes = s.queuedBytes;
  out.inFlight = s.inFlight;
  return out;
}

const Options& Engine::options() const { return impl_->opt; }

// The cap in force, as worked out by inFlightCap from the option and the descriptor limit; it may
// differ from the configured number.
int Engine::maxInFlight() const { return impl_->sched.limits().maxInFlight; }

}  // namespace ardentis::delivery
