/*
 * Turns a level and a message into one logfmt line and hands it to the current sink, which is
 * standard error until another is set. The line is built before the logger's mutex is taken, and
 * the mutex then covers both the sink's write and its replacement, so a sink is not swapped out in
 * the middle of a line.
 */
#include "ardentis/log/logger.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/gofmt.h"
#include "common/text.h"

namespace ardentis {
namespace {

class StderrSink final : public LogSink {
 public:
  void write(std::string_view line) override {
    // One write call per line keeps concurrent processes' lines whole too.
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      // Gives up on the rest of the line, so an unusable standard error cannot keep the caller in
      // this loop.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

// Bytes from 0x80 up match none of these ranges, so text outside ASCII gets quoted.
bool plainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string_view levelName(Level level) {
  // Indexed by the numeric value of Level, so the order here must follow the enum.
  static constexpr std::array<std::string_view, 7> names = {"panic", "fatal", "error", "warning",
                                                            "info",  "debug", "trace"};
  return names[static_cast<size_t>(level)];
}

void appendLogValue(std::string& out, std::string_view v) {
  bool plain = true;
  for (unsigned char c : v) {
    if (!plainChar(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(v);
    return;
  }
  out += common::goQuote(v, common::HighBytes::AsIs);
}

std::string formatLogLine(std::chrono::system_clock::time_point when, Level level,
                          std::string_view msg) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Rounds down for times before 1970 too: -1 ms gives second -1 and 999 ms, keeping millis within
  // 0 to 999.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  char zone[32];
  if (off == 0) {
    snprintf(zone, sizeof zone, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first: -12600 seconds becomes "-03:30".
    long a = off < 0 ? -off : off;
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  }
  char full[128];
  snprintf(full, sizeof full, "%.*s.%03d%s", static_cast<int>(n), stamp, millis, zone);

  std::string line;
  line.reserve(msg.size() + 64);
  line += "time=";
  appendLogValue(line, full);
  line += " level=";
  line += levelName(level);
  if (!msg.empty()) {
    line += " msg=";
    appendLogValue(line, msg);
  }
  line.push_back('\n');
  return line;
}

Logger::Logger() : sink_(std::make_unique<StderrSink>()) {}
Logger::~Logger() = default;

bool Logger::setLevelFromName(std::string_view name) {
  std::string lower = common::toLower(name);
  for (int i = 0; i <= static_cast<int>(Level::Trace); ++i) {
    if (levelName(static_cast<Level>(i)) == lower) {
      setLevel(static_cast<Level>(i));
      return true;
    }
  }
  return false;
}

void Logger::setSink(std::unique_ptr<LogSink> sink) {
  std::lock_guard lock(mu_);
  // The old sink is destroyed under the lock, so its destructor must not log through this logger.
  sink_ = std::move(sink);
}

void Logger::toStderr() { setSink(std::make_unique<StderrSink>()); }

void Logger::log(Level level, std::string_view msg) {
  if (!enabled(level)) return;
  std::string line = formatLogLine(std::chrono::system_clock::now(), level, msg);
  std::lock_guard lock(mu_);
  if (sink_) sink_->write(line);
}

// _Exit runs no destructors and flushes no streams, hence the explicit flush. The process ends
// even if the level suppresses the line.
void Logger::fatalText(std::string_view msg) {
  log(Level::Fatal, msg);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace ardentis
