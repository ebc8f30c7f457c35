/*
 * Turns a cron line into bitsets of allowed minutes, hours, days and months, searches them for the
 * next matching local time, and runs jobs at those times. The search works in civil minutes,
 * counted from 1970-01-01 00:00 local, and next() converts each candidate to real instants, where
 * daylight-saving changes are settled. The scheduler keeps one precomputed firing time per job;
 * its loop thread starts what is due, computes the following time and sleeps. mu_ guards the
 * entries, the runs and the change counter, and is released while the loop sleeps and while stop()
 * joins threads.
 */
#include "ardentis/discovery/cron.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace ardentis {
namespace {

using namespace std::chrono;

// When names is set it must hold max - min + 1 entries, since parseValue reads that many.
struct FieldRange {
  const char* name;
  int min, max;
  const char* const* names;  // optional three-letter names, index = value - min... see lookup
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Accepts a name in any letter case ("FRI" gives 0 + 5 = 5) or plain digits. The result is not
// checked against min and max; parseField does that.
std::expected<int, std::string> parseValue(std::string_view text, const FieldRange& r) {
  if (text.empty()) return std::unexpected(fmt::format("empty value in {} field", r.name));
  if (r.names) {
    std::string lower;
    for (char c : text)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    int count = r.max - r.min + 1;
    for (int i = 0; i < count; ++i) {
      if (lower == r.names[i]) return r.min + i;
    }
  }
  int v = 0;
  for (char c : text) {
    // Testing v before the multiplication bounds the result at 1000 * 10 + 9 = 10009, so long
    // digit strings end in an error instead of an overflow.
    if (c < '0' || c > '9' || v > 1000) {
      return std::unexpected(fmt::format("failed to parse int from {}", text));
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Sets the bits of one field; returns whether the field started with "*" or "?" without a step
// above 1 (the day fields combine differently then).
template <size_t N>
std::expected<bool, std::string> parseField(std::string_view field, const FieldRange& r,
                                            std::bitset<N>& bits) {
  bool star = false;
  size_t pos = 0;
  // The comparison is <= so that a trailing comma is caught: for "1," pos becomes 2, the size, and
  // one more pass finds an empty item.
  while (pos <= field.size()) {
    size_t comma = field.find(',', pos);
    std::string_view part =
        field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? field.size() + 1 : comma + 1;
    if (part.empty()) return std::unexpected(fmt::format("empty list item in {} field", r.name));

    std::string_view rangePart = part, stepPart;
    bool hasStep = false;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      rangePart = part.substr(0, slash);
      stepPart = part.substr(slash + 1);
      hasStep = true;
    }
    int lo, hi, step = 1;
    bool partStar = false;
    if (rangePart == "*" || rangePart == "?") {
      lo = r.min;
      hi = r.max;
      partStar = true;
    } else if (auto dash = rangePart.find('-'); dash != std::string_view::npos) {
      auto a = parseValue(rangePart.substr(0, dash), r);
      if (!a) return std::unexpected(a.error());
      auto b = parseValue(rangePart.substr(dash + 1), r);
      if (!b) return std::unexpected(b.error());
      lo = *a;
      hi = *b;
    } else {
      auto a = parseValue(rangePart, r);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      hi = hasStep ? r.max : *a;  // "N/step" means N to the maximum by step
    }
    if (hasStep) {
      auto s = parseValue(stepPart, FieldRange{r.name, 0, 1000, nullptr});
      if (!s) return std::unexpected(s.error());
      step = *s;
      if (step <= 0) {
        return std::unexpected(fmt::format("step of range should be a positive number: {}", part));
      }
    }
    // These three checks keep every index passed to bits.set() inside the field's range. They also
    // refuse wrapping ranges: "fri-mon" is 5 to 1 and fails as lo > hi.
    if (lo < r.min) {
      return std::unexpected(
          fmt::format("beginning of range ({}) below minimum ({}): {}", lo, r.min, part));
    }
    if (hi > r.max) {
      return std::unexpected(
          fmt::format("end of range ({}) above maximum ({}): {}", hi, r.max, part));
    }
    if (lo > hi) {
      return std::unexpected(
          fmt::format("beginning of range ({}) beyond end of range ({}): {}", lo, hi, part));
    }
    // With minute "5/15", lo is 5 and hi is 59, which sets 5, 20, 35 and 50.
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
    if (partStar && step == 1) star = true;
  }
  return star;
}

// Rounds towards minus infinity, so times before 1970 land in the right minute or day:
// floorDiv(-1, 60) is 0 - 1 = -1, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// UTC offset in seconds of the local zone at instant `t` (seconds since the epoch).
int64_t offsetAt(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm local {};
  localtime_r(&tt, &local);
  return local.tm_gmtoff;
}

// Local wall-clock minute (minutes since 1970-01-01 00:00 local) of instant `t`.
int64_t civilMinuteOf(int64_t t) { return floorDiv(t + offsetAt(t), 60); }

}  // namespace

std::expected<CronExpression, std::string> CronExpression::parse(std::string_view spec) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    size_t start = i;
    while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    if (i > start) fields.push_back(spec.substr(start, i - start));
  }
  if (fields.empty()) return std::unexpected("empty spec string");
  if (fields.size() != 5) {
    return std::unexpected(
        fmt::format("expected exactly 5 fields, found {}: {}", fields.size(), spec));
  }
  CronExpression e;
  e.spec_ = std::string(spec);
  auto minute = parseField(fields[0], {"minute", 0, 59, nullptr}, e.minute_);
  if (!minute) return std::unexpected(minute.error());
  auto hour = parseField(fields[1], {"hour", 0, 23, nullptr}, e.hour_);
  if (!hour) return std::unexpected(hour.error());
  auto dom = parseField(fields[2], {"day of month", 1, 31, nullptr}, e.dom_);
  if (!dom) return std::unexpected(dom.error());
  auto month = parseField(fields[3], {"month", 1, 12, kMonthNames}, e.month_);
  if (!month) return std::unexpected(month.error());
  auto dow = parseField(fields[4], {"day of week", 0, 6, kDayNames}, e.dow_);
  if (!dow) return std::unexpected(dow.error());
  e.domStar_ = *dom;
  e.dowStar_ = *dow;
  e.hourStar_ = e.hour_.all();
  return e;
}

bool CronExpression::dayMatches(int64_t days) const {
  sys_days d{std::chrono::days{days}};
  year_month_day ymd{d};
  bool domOk = dom_.test(static_cast<unsigned>(ymd.day()));
  bool dowOk = dow_.test(weekday{d}.c_encoding());
  // As in classic cron: when either day field is a wildcard both must match, else either may.
  if (domStar_ || dowStar_) return domOk && dowOk;
  return domOk || dowOk;
}

// Returns the first matching civil minute at or after c, c itself included. A mismatch in month,
// day or hour jumps to the start of the next one, and the larger units are then tested again
// because the jump may have crossed their boundary.
std::optional<int64_t> CronExpression::nextCivilMinute(int64_t c) const {
  // Eight years are needed for February 29, which can be that far apart around a century year
  // without a leap day (2096 to 2104).
  const int64_t limit = c + int64_t{8} * 366 * 1440;
  while (c < limit) {
    int64_t days = floorDiv(c, 1440);
    int64_t inDay = c - days * 1440;
    int h = static_cast<int>(inDay / 60), m = static_cast<int>(inDay % 60);
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    if (!month_.test(static_cast<unsigned>(ymd.month()))) {
      // Month arithmetic wraps from December to January without touching the year, so December
      // needs its own case.
      auto next = ymd.month() == December ? (ymd.year() + years{1}) / January / 1d
                                          : ymd.year() / (ymd.month() + months{1}) / 1d;
      c = sys_days{next}.time_since_epoch().count() * 1440;
      continue;
    }
    if (!dayMatches(days)) {
      c = (days + 1) * 1440;
      continue;
    }
    if (!hour_.test(static_cast<size_t>(h))) {
      c = days * 1440 + (h + 1) * 60;
      continue;
    }
    if (!minute_.test(static_cast<size_t>(m))) {
      ++c;
      continue;
    }
    return c;
  }
  return std::nullopt;
}

// Collects instants for successive civil minutes and keeps the earliest one after `after`. Civil
// order is not instant order around a clock change, so the first hit is not final.
std::optional<system_clock::time_point> CronExpression::next(system_clock::time_point after) const {
  const int64_t afterSec =
      floorDiv(duration_cast<milliseconds>(after.time_since_epoch()).count(), 1000);
  // Instants of a wall-clock minute: one normally, two in a repeated hour, none in a skipped one.
  auto instantsOf = [&](int64_t civil, std::vector<int64_t>& out) {
    out.clear();
    const int64_t cs = civil * 60;
    // Reads cs as if it were UTC and looks a day to each side, which is further than any zone
    // offset, to get the offsets in force before and after a nearby change.
    const int64_t before = offsetAt(cs - 86400), afterOff = offsetAt(cs + 86400);
    for (int64_t off : {before, afterOff}) {
      int64_t t = cs - off;
      // Only an offset that maps back to the same civil minute counts. On ordinary days both
      // offsets give the same t, kept once; in a skipped hour neither maps back and out stays
      // empty.
      if (civilMinuteOf(t) == civil && std::find(out.begin(), out.end(), t) == out.end()) {
        out.push_back(t);
      }
    }
    std::sort(out.begin(), out.end());
    if (out.size() > 1 && !hourStar_) out.resize(1);  // named hours fire at the first pass only
    if (out.empty() && !hourStar_ && afterOff > before) {
      // Skipped by a forward change: fire once, at the end of the gap.
      int64_t lo = cs - afterOff, hi = cs - before;
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (offsetAt(mid) == afterOff ? hi : lo) = mid;
      }
      out.push_back(hi);
    }
  };

  // Start three hours back in wall-clock terms so the second pass of a repeated hour is seen.
  int64_t c = civilMinuteOf(afterSec) - 180;
  std::optional<int64_t> best;
  std::vector<int64_t> instants;
  for (int guard = 0; guard < 100000; ++guard) {
    auto cc = nextCivilMinute(c);
    if (!cc) break;
    // Looks four more hours of wall-clock time past the best hit, enough for a later civil minute
    // with an earlier instant to turn up.
    if (best && *cc * 60 > *best + offsetAt(*best) + 4 * 3600) break;
    instantsOf(*cc, instants);
    for (int64_t t : instants) {
      if (system_clock::time_point{seconds{t}} > after && (!best || t < *best)) best = t;
    }
    c = *cc + 1;
  }
  if (!best) return std::nullopt;
  return system_clock::time_point{seconds{*best}};
}

// Keeps a reference, so the clock must outlive the scheduler.
CronScheduler::CronScheduler(const common::Clock& clock) : clock_(clock) {}

CronScheduler::~CronScheduler() { stop(); }

// Parsing comes before the lock and the identifier, so a rejected expression uses up neither. An
// expression that never fires is still accepted, with an empty next time.
std::expected<int, std::string> CronScheduler::addFunc(std::string_view spec,
                                                       std::function<void()> job) {
  auto expr = CronExpression::parse(spec);
  if (!expr) return std::unexpected(expr.error());
  std::lock_guard lock(mu_);
  int id = nextId_++;
  auto next = expr->next(clock_.now());
  entries_.emplace(id, Entry{std::move(*expr), std::move(job), next});
  ++changes_;
  cv_.notify_all();
  return id;
}

// The loop is not woken: at worst it wakes at the removed job's time, finds nothing due and sleeps
// again.
void CronScheduler::remove(int id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::vector<int> CronScheduler::entryIds() const {
  std::lock_guard lock(mu_);
  std::vector<int> ids;
  for (const auto& [id, e] : entries_) ids.push_back(id);
  return ids;
}

// Empty both for an unknown identifier and for a job with no firing ahead.
std::optional<system_clock::time_point> CronScheduler::nextRun(int id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

// stop() leaves thread_ empty, so the scheduler can be started again; a job whose time passed in
// between then fires once.
void CronScheduler::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// Both joins happen without mu_: the loop needs it to leave its wait, and a running job may be
// calling the scheduler. The loop goes first so that no new run is added after runs_ is emptied.
void CronScheduler::stop() {
  std::jthread loopThread;
  {
    std::lock_guard lock(mu_);
    loopThread = std::move(thread_);
  }
  if (loopThread.joinable()) {
    loopThread.request_stop();
    cv_.notify_all();
    loopThread.join();
  }
  std::vector<Run> runs;
  {
    std::lock_guard lock(mu_);
    runs = std::move(runs_);
    runs_.clear();
  }
  runs.clear();  // joins the firings still running
}

// Called with mu_ held. A run sets done only after its job has returned, so joining here does not
// wait for job code.
void CronScheduler::reapFinished() {
  std::erase_if(runs_, [](Run& r) { return r.done->load(); });  // joins threads that are done
}

void CronScheduler::loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    auto now = clock_.now();
    std::optional<system_clock::time_point> earliest;
    for (auto& [id, e] : entries_) {
      if (e.next && *e.next <= now) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread owns a copy of the job, so remove() can erase the entry while it runs.
        runs_.push_back(Run{std::jthread([job = e.job, done] {
                              job();
                              done->store(true);
                            }),
                            done});
        // Counting from now, not from the missed time, makes late firings collapse into one: a
        // minutely job delayed by ten minutes runs once.
        e.next = e.expr.next(now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    reapFinished();
    // Sleep until the next firing, but look at the clock again now and then: a step of the wall
    // clock (or a fake clock in tests) moves without waking us.
    const auto recheck = clock_.recheckInterval();
    auto wait = recheck;
    if (earliest) {
      // The cast drops fractions of a millisecond; adding one avoids waking just short of the
      // firing time (2.7 ms becomes 2, then 3).
      auto until = duration_cast<milliseconds>(*earliest - now) + milliseconds(1);
      wait = std::clamp(until, milliseconds(1), recheck);
    }
    // A job added meanwhile may be due before the time slept for: its addition ends the wait.
    const uint64_t seen = changes_;
    cv_.wait_for(lock, st, wait, [&] { return changes_ != seen; });
  }
}

}  // namespace ardentis
