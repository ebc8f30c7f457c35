/*
 * Registers the agent's periodic work with its two cron schedulers and records, in the store, the
 * identifiers of the discovery and automatic-threshold jobs. gocronTask does the start-up pass: it
 * empties that record, then adds the jobs one after another, where a failed step is logged and the
 * next one still runs. The two add functions serve both the start and a settings push, and the
 * origin they are given selects the name in the log lines and, for thresholds, the job body. The
 * jobs outlive the function that added them, so they capture a plain pointer to the agent and own
 * copies of everything else they need. Cron expressions are fixed when a job is added, while the
 * settings a job body reads are fetched at each firing.
 */
#include "ardentis/discovery/jobs.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "ardentis/discovery/cron.h"
#include "ardentis/discovery/discovery.h"
#include "ardentis/evaluation/evaluation.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/backup.h"
#include "ardentis/store/store.h"

namespace ardentis::discovery {
namespace {

constexpr const char* kDiscoveryDB = "discovery";
constexpr const char* kCronBucket = "cron";

// Returns string literals, so the job closures can keep the bare pointer for as long as they live.
const char* originName(JobOrigin origin) {
  return origin == JobOrigin::Start ? "gocronTask" : "handleSetSetting";
}

// Waits `d`, or less when the task is asked to stop.
void pauseFor(std::stop_token stop, std::chrono::milliseconds d) {
  // A zero or negative pause returns at once, which lets a caller run the start-up sequence
  // without waiting.
  if (d <= std::chrono::milliseconds::zero()) return;
  // The mutex and condition are local, so nothing ever notifies them. The predicate is constantly
  // false, so a spurious wake-up does not end the wait; only the time limit or the stop token
  // does. The "any" variant is needed because it is the one whose wait accepts a stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// The window start for a range; nullopt for a range that is not one of the five offered.
std::optional<int64_t> knownRangeStart(const common::Clock& clock, int64_t rangeHours) {
  // Nullopt, rather than some default start, lets the caller tell an unlisted range apart and keep
  // the value it already has.
  if (!evaluation::isThresholdRange(rangeHours)) return std::nullopt;
  return evaluation::thresholdWindowStart(clock, rangeHours, 0);
}

}  // namespace

// The match is exact, including case. In the hour field a step counts from 0, so "4H" fires at 0,
// 4, 8, 12, 16 and 20 and "8H" at 0, 8 and 16: the times follow the clock, not the moment the job
// was added.
std::string cronSpecOf(std::string_view code) {
  if (code == "1MIN") return "* * * * *";
  if (code == "5MIN") return "*/5 * * * *";
  if (code == "10MIN") return "*/10 * * * *";
  if (code == "30MIN") return "*/30 * * * *";
  if (code == "1H") return "*/60 * * * *";
  if (code == "4H") return "0 */4 * * *";
  if (code == "8H") return "0 */8 * * *";
  if (code == "1D") return "0 0 * * *";
  return "";
}

std::expected<int, std::string> addDiscoveryJob(Agent& agent, const std::string& spec,
                                                JobOrigin origin) {
  Agent* a = &agent;
  const char* who = originName(origin);
  // The expression is captured by value because the reference parameter may be gone when the job
  // fires. The scheduler's answer, identifier or error, goes back to the caller unchanged.
  return agent.myCronDiscovery.addFunc(spec, [a, spec, who] {
    a->logger.debug("{} - [discovery] [Job] Execute monitor with cron {}", who, spec);
    std::string status = a->discovery.execDiscovery();
    a->logger.trace("{} - [discovery] [Job] finish with status {}", who, status);
  });
}

std::expected<int, std::string> addAutoThresholdJob(Agent& agent, JobOrigin origin) {
  Agent* a = &agent;
  if (origin == JobOrigin::Start) {
    return agent.myCron.addFunc(kAutoThresholdSpec, [a] {
      // One settings snapshot serves the whole firing, so a change made meanwhile takes effect at
      // the next one.
      auto s = a->settings.get();
      evaluation::autoProcessThresholdJob(evaluation::contextOf(*a),
                                          settings::evaluationSettings(*s));
    });
  }
  // The job a push adds keeps the start of its previous run when the range is not one of the
  // offered ones (initially the whole history).
  auto lastStart = std::make_shared<std::atomic<int64_t>>(0);
  // The closure shares ownership of lastStart, so the value survives the return of this function
  // and carries over from one firing to the next. A newly added job begins again at 0.
  return agent.myCron.addFunc(kAutoThresholdSpec, [a, lastStart] {
    a->logger.debug("handleSetSetting - [Job] [autoProcessThreshold] Execute job every day at 2AM");
    auto s = a->settings.get();
    // With an offered range the start moves forward at each firing. If the range then becomes an
    // unlisted one, the last start stays in place and the window grows by a day each night.
    if (auto start = knownRangeStart(a->clock, s->thisDiscoPAutoThresholdRange)) {
      lastStart->store(*start);
    }
    auto es = settings::evaluationSettings(*s);
    auto st = evaluation::updateAllThreshold(
        evaluation::contextOf(*a), "process", lastStart->load(), s->thisDiscoPAutoThreshCri,
        s->thisDiscoPAutoThreshMaj, s->thisDiscoPAutoThreshMin, es.procAuto);
    if (!st) a->logger.error("handleSetSetting [Job] - compute with error {}", st.error().message);
  });
}

void gocronTask(Agent& agent, const JobBodies& bodies, std::stop_token stop,
                std::chrono::milliseconds pause) {
  Logger& log = agent.logger;
  log.info("gocronTask - initializing.");
  TimeTrack timing(log, "==> gocronTask");
  Agent* a = &agent;
  // A settings push arriving while the jobs are being added would have its job identifiers
  // wiped with the bucket, or its jobs doubled: it waits until the record is rebuilt.
  std::unique_lock change(agent.settings.changeMutex());
  // Read once the change lock is held, so the decisions below rest on the same settings from the
  // first step to the last.
  auto s = agent.settings.get();
  store::Store& st = agent.store;

  // 1. Identifiers of an earlier process never survive: the record is emptied first.
  if (auto del = st.deleteBucket(kDiscoveryDB, kCronBucket); !del) {
    // A failed delete skips the creation as well. Neither failure stops the start-up: the jobs are
    // still added, and each key written later reports its own error.
    log.error("gocronTask - [discovery] Failed to delete cron bucket with err {}",
              del.error().message);
  } else if (auto cr = st.createBucket(kDiscoveryDB, kCronBucket); !cr) {
    log.error("gocronTask - [discovery] Failed to create cron bucket with err {}",
              cr.error().message);
  }

  // 2. The discovery job, only while scheduled runs are on.
  if (s->thisState == "true") {
    // Reached only when thisState is exactly "true". An unknown schedule code arrives here as an
    // empty expression and ends in the error branch, without a key in the record.
    auto id = addDiscoveryJob(agent, cronSpecOf(s->thisSched), JobOrigin::Start);
    if (!id) {
      log.error("gocronTask - [discovery] [Job] Failed: cron job not created with error: {}!",
                id.error());
    } else {
      log.debug("gocronTask - [discovery] [Job] Success: cron job created (cronID {})", *id);
      // The identifier is kept as decimal text, 3 as "3". A failed write is only logged; the job
      // itself stays scheduled.
      if (auto put =
              st.createKey(kDiscoveryDB, kCronBucket, kCronDiscoveryKey, std::to_string(*id));
          !put) {
        log.error(
            "gocronTask - [discovery] [Job] Failed: cron job key/value not created with error: "
            "{}!",
            put.error().message);
      } else {
        log.debug("gocronTask - [discovery] [Job] Success: cron job key/value created !");
      }
    }
  }
  // The change lock is held through the pauses too, so a push can wait for the whole sequence:
  // three pauses, or four when the threshold job is added.
  pauseFor(stop, pause);

  // 3. Store backups every backupInterval hours (fixed into the expression now).
  const int64_t backupInterval = s->backupInterval;
  // The step restarts at midnight. An interval of 6 fires at 0, 6, 12 and 18; an interval of 5
  // fires at 0, 5, 10, 15 and 20, with only four hours before the next midnight run.
  auto backup =
      agent.myCron.addFunc(fmt::format("0 */{} * * *", backupInterval), [a, backupInterval] {
        a->logger.debug(
            "gocronTask - [Job] [auto-backup KV] Execute job backupLocalKVStore every {} hour",
            backupInterval);
        // The retention is read at firing, so changing it needs no new job, unlike the interval
        // above.
        store::backupLocalKVStore(a->store, a->settings.get()->nbDaysBackup);
      });
  if (!backup) {
    log.error(
        "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created "
        "with error: {}!",
        backup.error());
  } else {
    log.debug(
        "gocronTask - [Job] [auto-backup KV] Success: cron job backupLocalKVStore created "
        "(cronID {})",
        *backup);
  }

  // 4. The host's minute samples.
  auto collect = bodies.collectMetricsPeriodically;
  // The body was copied out of bodies first: that parameter is a reference, possibly to the
  // temporary of the default argument, and would dangle by the time the job fires.
  auto sample = agent.myCron.addFunc("* * * * *", [a, collect] {
    a->logger.debug("gocronTask - [Job] [collect sys metrics] Execute job every minutes");
    if (collect) collect(*a);
  });
  if (!sample) {
    log.error(
        "gocronTask - [Job] [collect sys metrics] Failed: cron job not created with error: {}!",
        sample.error());
  } else {
    log.debug("gocronTask - [Job] [collect sys metrics] Success: cron job created (cronID {})",
              *sample);
  }

  // 5. Purge of the host samples.
  pauseFor(stop, pause);
  auto purgeSys = bodies.purgeSysMetrics;
  auto sysPurge = agent.myCron.addFunc("0 1 * * *", [a, purgeSys] {
    a->logger.debug("gocronTask - [Job] [purging sys metrics] Execute job every hour");
    if (purgeSys) purgeSys(*a, a->settings.get()->nbDaysBackup);
  });
  if (!sysPurge) {
    log.error(
        "gocronTask - [Job] [purging sys metrics] Failed: cron job not created with error: {}!",
        sysPurge.error());
  } else {
    log.debug("gocronTask - [Job] [purging sys metrics] Success: cron job created (cronID {})",
              *sysPurge);
  }

  // 6. Purge of the discovery history (processes, then the host).
  pauseFor(stop, pause);
  // Fires an hour after the nightly threshold job, which therefore starts on the history as it was
  // before this purge.
  auto history = agent.myCron.addFunc("0 3 * * *", [a] {
    evaluation::purgeDiscoveryJob(evaluation::contextOf(*a), a->settings.get()->nbDaysBackup);
  });
  if (!history) {
    log.error(
        "gocronTask - [Job] [purging KV store files] Failed: cron job not created with error: {}!",
        history.error());
  } else {
    log.debug("gocronTask - [Job] [purging KV store files] Success: cron job created (cronID {})",
              *history);
  }

  // 7. Nightly automatic thresholds, while any automatic switch is on.
  if (s->anyAutoThreshold()) {
    pauseFor(stop, pause);
    auto id = addAutoThresholdJob(agent, JobOrigin::Start);
    if (!id) {
      log.error(
          "gocronTask - [Job] [autoProcessThreshold] Failed: cron job not created with error: {}!",
          id.error());
    } else {
      log.debug("gocronTask - [Job] [autoProcessThreshold] Success: cron job created (cronID {})",
                *id);
      if (auto put =
              st.createKey(kDiscoveryDB, kCronBucket, kCronAutoThresholdKey, std::to_string(*id));
          !put) {
        log.error(
            "gocronTask - [Job] [autoProcessThreshold] Failed: cron job key/value not created with "
            "error: {}!",
            put.error().message);
      } else {
        log.debug(
            "gocronTask - [Job] [autoProcessThreshold] Success: cron job key/value created !");
      }
    }
  } else {
    log.debug("gocronTask - [Job] [autoProcessThreshold]: to update the 'discovery' KV store");
    // The bucket was normally emptied at the start, so this matters when that step failed: an
    // identifier left by an earlier process would otherwise pass for a current job.
    if (auto del = st.deleteKey(kDiscoveryDB, kCronBucket, kCronAutoThresholdKey); !del) {
      log.error(
          "gocronTask - [Job] [autoProcessThreshold]: could not delete KV cron job with error: {}!",
          del.error().message);
    } else {
      log.debug("gocronTask - [Job] [autoProcessThreshold]: delete KV cron job");
    }
  }
  // Logged even when steps above failed; the error lines tell which jobs are absent.
  log.info("gocronTask - initialized");
}

}  // namespace ardentis::discovery
