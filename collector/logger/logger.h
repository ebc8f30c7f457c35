#pragma once
// The collector's own run log (log/sondrel.log), written only in debug mode. One object per run,
// created in main and passed to whoever logs.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sondrel::logger {

class RunLog {
 public:
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog();

  void setDebug(bool debug) { debug_ = debug; }
  bool debug() const { return debug_; }

  /// Opens <working directory>/log/sondrel.log for appending (created 0644; the log directory is
  /// not created). Failures print their message to `out` and leave logging off.
  void initializeLogFile(std::FILE* out = stdout);
  /// Same, with an explicit base directory instead of the working directory.
  void initializeLogFileIn(const std::filesystem::path& baseDir, std::FILE* out = stdout);

  /// Writes "[date time] [category] message\n" when debug is on and the file is open.
  void LogMessage(std::string_view message, std::string_view category, std::FILE* out = stdout);

  /// The error of the last failed open, if any.
  const std::optional<std::string>& openError() const { return openError_; }

 private:
  bool debug_ = false;
  int fd_ = -1;
  std::optional<std::string> openError_;
};

/// Local time as "2006-01-02 15:04:05" (log lines) or "2006/01/02 15:04:05" (standard error).
std::string localTimestamp(char dateSeparator);

}  // namespace sondrel::logger
