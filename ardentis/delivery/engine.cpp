#include "ardentis/delivery/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "ardentis/log/logger.h"
#include "common/unique_fd.h"

extern char** environ;

namespace ardentis::delivery {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitTimeout = 99;
// A killed script whose outputs are still held open (a descendant that left the process group)
// is given up on after this long.
constexpr auto kKilledScriptLinger = 2s;
// Idle easy handles kept for reuse.
constexpr size_t kIdleHandles = 256;
// Reads of one script stream per turn of the loop: a child that writes without pause must not
// keep the engine from its other work.
constexpr int kReadsPerTurn = 16;

constexpr const char* kNoStartTls =
    "the SMTP server does not offer STARTTLS: login refused over an unencrypted connection";

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Item {
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() {
    closeFd(pidFd);
    closeFd(out);
    closeFd(err);
  }

  Kind kind = Kind::integrator;
  std::string dest;
  size_t bytes = 0;
  Job job;
  std::optional<ScriptJob> script;
  int attempts = 0;
  int retries = 0;
  std::chrono::milliseconds retryWait{0};
  bool clearText = false;               // SMTP: this attempt goes without TLS (no STARTTLS offered)
  Status finalStatus = Status::failed;  // for items ended before they ran

  // A running transfer.
  CURL* easy = nullptr;
  std::unique_ptr<Attempt> attempt;

  // A running script.
  pid_t pid = -1;
  int pidFd = -1, out = -1, err = -1;  // closed by the destructor
  bool exited = false;
  bool killed = false;
  bool timedOut = false;
  bool waitFailed = false;
  int waitStatus = 0;
  int waitErrno = 0;
  SteadyClock::time_point deadline;
  SteadyClock::time_point killedAt;
  ScriptResult result;
};
using ItemPtr = std::unique_ptr<Item>;

struct Destination {
  Kind kind = Kind::integrator;
  int cap = 1;
  int active = 0;
  std::deque<ItemPtr> queue;
  uint64_t dropsUnreported = 0;
  SteadyClock::time_point firstUnreported;
};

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
  curl_easy_reset(c);
  if (auto r = configureConnection(c, options, a); !r) return r;
  curl_easy_setopt(c, CURLOPT_URL, mail.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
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
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, a.recipients);
  a.upload = mail.message;
  a.uploadPos = 0;
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &a);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  return {};
}

// Reads what a script stream holds now, keeping up to `limit` bytes. Closes the stream at its end.
void readSome(int& fd, std::string& kept, uint64_t& cut, size_t limit) {
  char buf[65536];
  for (int i = 0; fd >= 0 && i < kReadsPerTurn; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = limit - std::min(limit, kept.size());
      const size_t keep = std::min(room, static_cast<size_t>(n));
      kept.append(buf, keep);
      cut += static_cast<size_t>(n) - keep;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);  // end of the stream, or an error that ends it
  }
}

int inFlightLimit(int wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  // Leave most descriptors to the server, the store, the log and the collector.
  const auto quarter = static_cast<long long>(rl.rlim_cur / 4);
  return static_cast<int>(std::clamp<long long>(quarter, 16, wanted));
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::integrator:
      return "integrator";
    case Kind::slack:
      return "slack";
    case Kind::teams:
      return "teams";
    case Kind::pagerDuty:
      return "pagerduty";
    case Kind::email:
      return "email";
    case Kind::webserver:
      return "webserver";
    case Kind::check:
      return "check";
    case Kind::script:
      return "script";
  }
  return "unknown";
}

struct Engine::Impl {
  Impl(Logger& logger, Options options)
      : log(logger), opt(std::move(options)), maxInFlight(inFlightLimit(opt.maxInFlight)) {
    globalInit();
    multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opt.connectionCache);
    thread = std::thread([this] { loop(); });
    threadId = thread.get_id();
  }

  ~Impl() {
    stop();
    for (CURL* e : idleEasy) curl_easy_cleanup(e);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // --- any thread ---------------------------------------------------------------------------

  void enqueue(ItemPtr p) {
    bool refused = false;
    {
      std::lock_guard lock(mu);
      kinds[static_cast<size_t>(p->kind)].submitted++;
      if (stopRequested || multi == nullptr) {
        kinds[static_cast<size_t>(p->kind)].cancelled++;
        refused = true;
      } else {
        ++unfinished;
        auto [it, made] = dests.try_emplace(p->dest);
        if (made) {
          it->second.kind = p->kind;
          it->second.cap = p->kind == Kind::script ? std::max(1, opt.scriptsAtOnce)
                                                   : std::max(1, opt.perDestination);
        }
        pending++;
        pendingBytes += p->bytes;
        it->second.queue.push_back(std::move(p));
        enforceLimits();
      }
    }
    if (refused) {
      // Nothing runs any more: the caller learns it at once, on its own thread.
      p->finalStatus = Status::cancelled;
      callDone(*p, notRun(*p));
      return;
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (!stopRequested) {
        stopRequested = true;
        graceEnd = SteadyClock::now() + opt.stopGrace;
      }
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
    if (std::this_thread::get_id() == threadId) return;  // from a callback: the loop ends itself
    std::lock_guard join(joinMu);
    if (thread.joinable()) thread.join();
  }

  void reportDrops(bool onlyOld) {
    std::vector<std::pair<std::string, uint64_t>> report;
    {
      std::lock_guard lock(mu);
      const auto now = SteadyClock::now();
      for (auto& [key, d] : dests) {
        if (d.dropsUnreported == 0) continue;
        if (onlyOld && now - d.firstUnreported < opt.dropReportDelay) continue;
        report.emplace_back(key, d.dropsUnreported);
        d.dropsUnreported = 0;
      }
    }
    for (const auto& [key, count] : report) {
      log.error(
          "delivery - [{}] {} undelivered items dropped: the delivery queues are full (limit {} "
          "items or {} bytes); the oldest of the longest queue go first",
          key, count, opt.maxPending, opt.maxPendingBytes);
    }
  }

  // --- with `mu` held -----------------------------------------------------------------------

  // Beyond the limits, the oldest queued items of the destination with the longest queue go.
  void enforceLimits() {
    while (pending > opt.maxPending || pendingBytes > opt.maxPendingBytes) {
      Destination* victim = nullptr;
      size_t longest = 0;
      for (auto& [key, d] : dests) {
        if (d.queue.size() > longest) {
          longest = d.queue.size();
          victim = &d;
        }
      }
      if (victim == nullptr) return;  // only retries waiting on their timers are left
      ItemPtr old = std::move(victim->queue.front());
      victim->queue.pop_front();
      pending--;
      pendingBytes -= old->bytes;
      kinds[static_cast<size_t>(old->kind)].dropped++;
      if (victim->dropsUnreported++ == 0) victim->firstUnreported = SteadyClock::now();
      old->finalStatus = Status::dropped;
      toFinish.push_back(std::move(old));
    }
  }

  // --- engine thread ------------------------------------------------------------------------

  void loop() {
    auto lastDropCheck = SteadyClock::now();
    for (;;) {
      std::vector<ItemPtr> start;
      std::vector<ItemPtr> finish;
      bool finishNow = false;
      const auto now = SteadyClock::now();
      auto wakeAt = now + 1s;
      {
        std::lock_guard lock(mu);
        // Retries whose wait is over go to the front of their queue: they were started first.
        while (!waiting.empty() && waiting.begin()->first <= now) {
          ItemPtr p = std::move(waiting.begin()->second);
          waiting.erase(waiting.begin());
          auto [it, made] = dests.try_emplace(p->dest);
          if (made) {
            it->second.kind = p->kind;
            it->second.cap = std::max(1, opt.perDestination);
          }
          it->second.queue.push_front(std::move(p));
        }
        if (!waiting.empty()) wakeAt = std::min(wakeAt, waiting.begin()->first);
        // One item per destination per round, so that no destination takes every slot at once.
        bool progress = true;
        while (progress && static_cast<int>(inFlight) < maxInFlight) {
          progress = false;
          for (auto& [key, d] : dests) {
            if (static_cast<int>(inFlight) >= maxInFlight) break;
            if (d.active >= d.cap || d.queue.empty()) continue;
            ItemPtr p = std::move(d.queue.front());
            d.queue.pop_front();
            d.active++;
            pending--;
            pendingBytes -= p->bytes;
            inFlight++;
            start.push_back(std::move(p));
            progress = true;
          }
        }
        finish.swap(toFinish);
        for (auto it = dests.begin(); it != dests.end();) {
          const Destination& d = it->second;
          if (d.active == 0 && d.queue.empty() && d.dropsUnreported == 0)
            it = dests.erase(it);
          else
            ++it;
        }
        if (stopRequested) {
          if (now >= graceEnd || unfinished == finish.size())
            finishNow = true;
          else
            wakeAt = std::min(wakeAt, graceEnd);
        }
      }
      for (auto& p : finish) {
        Outcome o = notRun(*p);
        finished(std::move(p), std::move(o));
      }
      if (finishNow) {
        for (auto& p : start) abandon(std::move(p));
        cancelAll();
        return;
      }
      for (auto& p : start) begin(std::move(p));

      int running = 0;
      curl_multi_perform(multi, &running);
      ended = 0;
      readTransfers();
      serviceScripts(SteadyClock::now(), wakeAt);
      // What ended freed slots: the next round starts what waits for them without sleeping.
      if (ended > 0) wakeAt = SteadyClock::now();
      {
        // Retries scheduled by the transfers that just ended (their slots are free now too).
        std::lock_guard lock(mu);
        if (!waiting.empty()) wakeAt = std::min(wakeAt, waiting.begin()->first);
      }

      if (SteadyClock::now() - lastDropCheck >= 1s) {
        lastDropCheck = SteadyClock::now();
        reportDrops(true);
      }

      std::vector<curl_waitfd> fds;
      for (const auto& s : scripts) {
        if (s->out >= 0) fds.push_back({s->out, CURL_WAIT_POLLIN, 0});
        if (s->err >= 0) fds.push_back({s->err, CURL_WAIT_POLLIN, 0});
        if (!s->exited && s->pidFd >= 0) fds.push_back({s->pidFd, CURL_WAIT_POLLIN, 0});
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - SteadyClock::now());
      const int timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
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
    if (++p->attempts > 1) {
      std::lock_guard lock(mu);
      kinds[static_cast<size_t>(p->kind)].retried++;
    }
    CURL* e = takeEasy();
    if (e == nullptr)
      return failRun(std::move(p), {CURLE_FAILED_INIT, "cannot create a curl handle"});
    p->attempt = std::make_unique<Attempt>();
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
    transfers.emplace(e, std::move(p));
  }

  void readTransfers() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      const CURLcode rc = m->data.result;
      curl_multi_remove_handle(multi, e);
      auto it = transfers.find(e);
      if (it == transfers.end()) continue;
      ItemPtr p = std::move(it->second);
      transfers.erase(it);
      p->easy = nullptr;
      transferDone(std::move(p), e, rc);
    }
  }

  void transferDone(ItemPtr p, CURL* e, CURLcode rc) {
    const bool isMail = std::holds_alternative<SmtpMail>(p->job.transfer);
    if (rc == CURLE_OK) {
      Outcome o;
      o.status = Status::answered;
      o.attempts = p->attempts;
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
      p->attempts--;
      return startTransfer(std::move(p));
    }
    p->clearText = false;
    {
      std::lock_guard lock(mu);
      if (p->attempts <= p->retries && !stopRequested) {
        // Another attempt after the wait, on a timer; the slot is free meanwhile.
        auto d = dests.find(p->dest);
        if (d != dests.end()) d->second.active--;
        inFlight--;
        pending++;
        pendingBytes += p->bytes;
        const auto due = SteadyClock::now() + p->retryWait;
        waiting.emplace(due, std::move(p));
        return;
      }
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
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return scriptNotStarted(std::move(p), errno);
    common::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return scriptNotStarted(std::move(p), errno);
    common::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The engine's sockets (libcurl does not mark them close-on-exec) stay out of the child: a
    // script that lives long must not keep a peer's connection open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group (the time limit kills grandchildren too), a clean signal mask and default
    // dispositions: the agent's own signal handling must not leak into the child.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : job.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return scriptNotStarted(std::move(p), rc);
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
    p->pid = pid;
    p->result.pid = pid;
    p->out = outRead.release();
    p->err = errRead.release();
    p->pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    p->deadline = SteadyClock::now() + job.timeout;
    p->attempts = 1;
    scripts.push_back(std::move(p));
  }

  void scriptNotStarted(ItemPtr p, int err) {
    const ScriptJob& job = *p->script;
    log.error("runCommand - [{}] [{}] Failed Start: fork/exec {}: {}", job.title, job.label,
              job.argv.front(), std::strerror(err));
    log.trace("runCommand - [{}] [{}] Failed default exitCode: {}", job.title, job.label, 1);
    finished(std::move(p), Outcome{});
  }

  void reap(Item& s, int flags) {
    for (;;) {
      const pid_t r = ::waitpid(s.pid, &s.waitStatus, flags);
      if (r == s.pid) {
        s.exited = true;
        return;
      }
      if (r == 0) return;
      if (errno == EINTR) continue;
      s.waitFailed = true;
      s.waitErrno = errno;
      s.exited = true;
      return;
    }
  }

  void serviceScripts(SteadyClock::time_point now, SteadyClock::time_point& wakeAt) {
    for (size_t i = 0; i < scripts.size();) {
      Item& s = *scripts[i];
      readSome(s.out, s.result.stdoutText, s.result.stdoutCut, opt.outputLimit);
      readSome(s.err, s.result.stderrText, s.result.stderrCut, opt.outputLimit);
      if (!s.exited) reap(s, WNOHANG);
      const bool streamsOpen = s.out >= 0 || s.err >= 0;
      if (!s.killed && now >= s.deadline && (!s.exited || streamsOpen)) {
        ::kill(-s.pid, SIGKILL);
        s.killed = true;
        s.timedOut = true;
        s.killedAt = now;
        log.error(
            "runCommand - [{}] [{}] [pid: {}] timeout occured. Consider changing the timeout value",
            s.script->title, s.script->label, s.pid);
      }
      if (s.killed && streamsOpen && now - s.killedAt >= kKilledScriptLinger) {
        // A descendant outside the group still holds the outputs: stop listening.
        closeFd(s.out);
        closeFd(s.err);
      }
      if (s.exited && s.out < 0 && s.err < 0) {
        ItemPtr done = std::move(scripts[i]);
        scripts[i] = std::move(scripts.back());
        scripts.pop_back();
        scriptEnded(std::move(done));
        continue;
      }
      if (!s.killed) wakeAt = std::min(wakeAt, s.deadline);
      if (s.killed) wakeAt = std::min(wakeAt, s.killedAt + kKilledScriptLinger);
      if (!s.exited && s.pidFd < 0) wakeAt = std::min(wakeAt, now + 50ms);
      ++i;
    }
  }

  void scriptEnded(ItemPtr p) {
    Item& s = *p;
    const ScriptJob& job = *s.script;
    ScriptResult& r = s.result;
    const long long limitSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count();
    if (s.timedOut) {
      r.exitCode = kExitTimeout;
    } else if (s.waitFailed) {
      log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", job.title,
                job.label, s.pid, limitSeconds);
      log.error("runCommand - [{}] [{}] [pid: {}] Failed Wait: wait: {}", job.title, job.label,
                s.pid, std::strerror(s.waitErrno));
      r.exitCode = 1;
    } else if (WIFEXITED(s.waitStatus) && WEXITSTATUS(s.waitStatus) == 0) {
      log.debug("runCommand - [{}] [{}] [pid: {}] Success Wait", job.title, job.label, s.pid);
      r.exitCode = 0;
    } else {
      log.debug("runCommand - [{}] [{}] [pid: {}] Success Start with timeout {} s.", job.title,
                job.label, s.pid, limitSeconds);
      r.exitCode = WIFEXITED(s.waitStatus) ? WEXITSTATUS(s.waitStatus) : -1;
    }
    if (r.stdoutCut > 0 || r.stderrCut > 0) {
      log.warning(
          "runCommand - [{}] [{}] [pid: {}] output cut: {} bytes of stdout and {} bytes of stderr "
          "beyond the first {} bytes of each were dropped",
          job.title, job.label, s.pid, r.stdoutCut, r.stderrCut, opt.outputLimit);
    }
    log.trace("runCommand - [{}] [{}] [pid: {}] stdout: {}, stderr: {}, exitCode: {}", job.title,
              job.label, s.pid, r.stdoutText, r.stderrText, r.exitCode);
    Outcome o;
    o.status = Status::answered;
    o.attempts = 1;
    finished(std::move(p), std::move(o));
  }

  // --- endings ------------------------------------------------------------------------------

  Outcome notRun(const Item& p) {
    Outcome o;
    o.status = p.finalStatus;
    o.attempts = p.attempts;
    o.error.text = p.finalStatus == Status::dropped ? "dropped: the delivery queues are full"
                                                    : "cancelled: the delivery engine has stopped";
    return o;
  }

  void callDone(Item& p, Outcome o) {
    try {
      if (p.script) {
        ScriptResult r = std::move(p.result);
        if (o.status == Status::cancelled) r.cancelled = true;
        if (o.status != Status::answered && r.exitCode == 0) r.exitCode = 1;
        if (p.script->done) p.script->done(std::move(r));
      } else if (p.job.done) {
        p.job.done(std::move(o));
      }
    } catch (...) {
      // A callback that throws must not end the engine: its own delivery is over anyway.
    }
  }

  // Ends an item that held a slot (or, for dropped items, that no longer counts anywhere).
  void finished(ItemPtr p, Outcome o) {
    ++ended;
    {
      std::lock_guard lock(mu);
      if (p->finalStatus != Status::dropped) {
        auto d = dests.find(p->dest);
        if (d != dests.end() && d->second.active > 0) d->second.active--;
        if (inFlight > 0) inFlight--;
        auto& k = kinds[static_cast<size_t>(p->kind)];
        if (o.status == Status::answered) k.answered++;
        if (o.status == Status::failed) k.failed++;
        if (o.status == Status::cancelled) k.cancelled++;
      }
    }
    callDone(*p, std::move(o));
    p.reset();
    std::lock_guard lock(mu);
    if (--unfinished == 0) idle.notify_all();
  }

  // An item taken for a start when the stop came: it never ran.
  void abandon(ItemPtr p) {
    p->finalStatus = Status::cancelled;
    cancelled.push_back(std::move(p));
  }

  void cancelAll() {
    std::vector<ItemPtr> running;
    for (auto& [e, p] : transfers) {
      curl_multi_remove_handle(multi, e);
      giveEasy(e);
      p->attempt.reset();
      running.push_back(std::move(p));
    }
    transfers.clear();
    for (auto& s : scripts) {
      ::kill(-s->pid, SIGKILL);
      if (!s->exited) reap(*s, 0);
      closeFd(s->out);
      closeFd(s->err);
      running.push_back(std::move(s));
    }
    scripts.clear();
    std::vector<ItemPtr> queued = std::move(cancelled);
    std::vector<ItemPtr> dropped;
    std::map<std::string, std::pair<uint64_t, uint64_t>> perDest;  // in flight, queued
    {
      std::lock_guard lock(mu);
      stopped = true;
      for (auto& [key, d] : dests) {
        for (auto& p : d.queue) queued.push_back(std::move(p));
        d.queue.clear();
      }
      for (auto& [due, p] : waiting) queued.push_back(std::move(p));
      waiting.clear();
      dropped.swap(toFinish);
      pending = 0;
      pendingBytes = 0;
      inFlight = 0;
      for (auto& p : running) {
        perDest[p->dest].first++;
        kinds[static_cast<size_t>(p->kind)].cancelled++;
      }
      for (auto& p : queued) {
        perDest[p->dest].second++;
        kinds[static_cast<size_t>(p->kind)].cancelled++;
      }
    }
    if (!running.empty() || !queued.empty()) {
      log.warning(
          "delivery - stopped: {} deliveries in flight cancelled after the {} ms grace period, {} "
          "queued never sent",
          running.size(), opt.stopGrace.count(), queued.size());
      for (const auto& [key, n] : perDest)
        log.info("delivery - [{}] stopped with {} in flight and {} queued", key, n.first, n.second);
    }
    auto end = [this](ItemPtr p, Status status) {
      p->finalStatus = status;
      Outcome o = notRun(*p);
      callDone(*p, std::move(o));
      p.reset();
      std::lock_guard lock(mu);
      if (--unfinished == 0) idle.notify_all();
    };
    for (auto& p : running) end(std::move(p), Status::cancelled);
    for (auto& p : queued) end(std::move(p), Status::cancelled);
    for (auto& p : dropped) end(std::move(p), Status::dropped);
    {
      std::lock_guard lock(mu);
      dests.clear();
    }
    reportDrops(false);
  }

  Logger& log;
  const Options opt;
  const int maxInFlight;
  CURLM* multi = nullptr;
  std::thread thread;
  std::thread::id threadId;
  std::mutex joinMu;

  mutable std::mutex mu;
  std::condition_variable idle;
  std::map<std::string, Destination> dests;
  std::multimap<SteadyClock::time_point, ItemPtr> waiting;
  std::vector<ItemPtr> toFinish;  // dropped items, ended on the engine thread
  uint64_t pending = 0;
  uint64_t pendingBytes = 0;
  uint64_t inFlight = 0;
  uint64_t unfinished = 0;  // submitted items whose callback has not run yet
  std::array<KindStats, kKindCount> kinds{};
  bool stopRequested = false;
  bool stopped = false;
  SteadyClock::time_point graceEnd;

  // Engine thread only.
  size_t ended = 0;  // items ended in the current round
  std::unordered_map<CURL*, ItemPtr> transfers;
  std::vector<ItemPtr> scripts;
  std::vector<ItemPtr> cancelled;
  std::vector<CURL*> idleEasy;
};

Engine::Engine(Logger& logger, Options options)
    : impl_(std::make_unique<Impl>(logger, std::move(options))) {}

Engine::~Engine() = default;

void Engine::submit(Job job) {
  auto p = std::make_unique<Item>();
  p->kind = job.kind;
  p->dest = job.destination;
  p->bytes = sizeOf(job);
  p->retries = std::max(0, job.retries);
  p->retryWait = job.retryWait;
  if (const auto* r = std::get_if<Request>(&job.transfer)) {
    if (r->retries) p->retries = std::max(0, *r->retries);
    if (r->retryWait) p->retryWait = *r->retryWait;
  }
  p->job = std::move(job);
  impl_->enqueue(std::move(p));
}

void Engine::run(ScriptJob job) {
  auto p = std::make_unique<Item>();
  p->kind = Kind::script;
  p->dest = "script";
  p->bytes = 512;
  for (const auto& a : job.argv) p->bytes += a.size() + 8;
  p->script = std::move(job);
  impl_->enqueue(std::move(p));
}

Outcome Engine::perform(Job job) {
  if (std::this_thread::get_id() == impl_->threadId) {
    Outcome o;
    o.error.text = "a delivery cannot wait for another on the delivery thread";
    return o;
  }
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  job.done = [promise, user = std::move(job.done)](Outcome o) {
    if (user) user(o);
    promise->set_value(std::move(o));
  };
  submit(std::move(job));
  return future.get();
}

void Engine::reportDrops() { impl_->reportDrops(false); }

bool Engine::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->idle.wait_for(lock, limit, [this] { return impl_->unfinished == 0; });
}

void Engine::stop() { impl_->stop(); }

Stats Engine::stats() const {
  std::lock_guard lock(impl_->mu);
  Stats s;
  s.kinds = impl_->kinds;
  s.queued = impl_->pending;
  s.queuedBytes = impl_->pendingBytes;
  s.inFlight = impl_->inFlight;
  s.destinations = impl_->dests.size();
  return s;
}

DeliveryStats Engine::deliveryStats() const {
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

}  // namespace ardentis::delivery
