#pragma once
// The agent's levelled logger: logfmt lines "time=... level=... msg=..." to standard error, to a
// size-rotating file, or nowhere. Shared by every task; each entry is written as a whole line.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ardentis {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

std::string_view levelName(Level level);

/// Where finished lines go. Implementations need not be thread-safe: the logger serialises calls.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

/// Formats one line (with its trailing newline) as the logger writes it. `localTime` is the entry
/// time; the offset is taken from the process's time zone.
std::string formatLogLine(std::chrono::system_clock::time_point when, Level level,
                          std::string_view msg);

/// Appends `value` unquoted when it only holds letters, digits and "-._/@^+", quoted otherwise.
void appendLogValue(std::string& out, std::string_view value);

class Logger {
 public:
  /// Standard error, level info.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  /// Takes the level whose name matches the lower-cased text; any other text changes nothing.
  /// Returns whether it matched.
  bool setLevelFromName(std::string_view name);
  bool enabled(Level level) const { return level <= this->level(); }

  /// Replaces the output. nullptr switches the output off.
  void setSink(std::unique_ptr<LogSink> sink);
  void toStderr();
  void off() { setSink(nullptr); }

  void log(Level level, std::string_view msg);

  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error)) log(Level::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warning)) log(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info)) log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) log(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Trace)) log(Level::Trace, fmt::format(f, std::forward<Args>(args)...));
  }
  /// Writes the line and ends the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
    fatalText(fmt::format(f, std::forward<Args>(args)...));
  }
  [[noreturn]] void fatalText(std::string_view msg);

 private:
  std::atomic<Level> level_{Level::Info};
  std::mutex mu_;
  std::unique_ptr<LogSink> sink_;
};

}  // namespace ardentis
