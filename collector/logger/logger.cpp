/*
 * Appends timestamped lines to a log file through one raw descriptor, which the object owns from a
 * successful open until a later open replaces it or the object is destroyed. A line is written
 * only when debug is on, a descriptor is held and the last open did not fail; otherwise the
 * message is dropped silently. Trouble with the log is printed to the caller's stream and not
 * returned.
 */
#include "collector/logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/io.h"
#include "common/procfs.h"

namespace sondrel::logger {

RunLog::~RunLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RunLog::initializeLogFile(std::FILE* out) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    fmt::print(out, "Error getting current working directory: {}\n", ec.message());
    return;
  }
  initializeLogFileIn(cwd, out);
}

void RunLog::initializeLogFileIn(const std::filesystem::path& baseDir, std::FILE* out) {
  auto path = baseDir / "log" / "sondrel.log";
  // Appended to only when it is the run user's own regular file, never through a link.
  auto fd = common::openOwnFileForWriting(path.string(), O_APPEND, 0644);
  if (!fd) {
    openError_ = fd.error();
    fmt::print(out, "Error opening log file: {}\n", *openError_);
    return;
  }
  // The old descriptor is closed only once the new one is in hand. After a failed reopen it stays
  // held, but openError_ keeps LogMessage from writing to it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd->release();
  openError_.reset();
}

void RunLog::LogMessage(std::string_view message, std::string_view category, std::FILE* out) {
  if (!debug_ || fd_ < 0 || openError_) return;
  std::string line = fmt::format("[{}] [{}] {}\n", localTimestamp('-'), category, message);
  // One write per line so lines of concurrent runs never interleave inside a line.
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n < 0) {
    const int savedErrno = errno;
    fmt::print(out, "Error writing to log file: {}\n", common::procfs::errnoText(savedErrno));
  } else if (static_cast<size_t>(n) != line.size()) {
    fmt::print(out, "Error writing to log file: short write\n");
  }
}

std::string localTimestamp(char sep) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as 2024 and
  // 01.
  return fmt::format("{:04}{}{:02}{}{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, sep, tm.tm_mon + 1,
                     sep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace sondrel::logger
