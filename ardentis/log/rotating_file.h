#pragma once
// Size-rotating log file: the current file (e.g. log/pelorin.log) is appended to until a write
// would make it larger than the size limit; it is then renamed with the rotation time in UTC
// (pelorin-2024-05-01T08-20-30.123.log), optionally gzip-compressed (".gz"), and a fresh file is
// started. Rotated files beyond the backup count or older than the age limit are removed.
//
// Compression and clean-up of rotated files run on a background thread of the writer so that the
// thread writing log lines never waits for zlib; `waitIdle` lets callers (tests, shutdown) wait
// for that work to finish. The destructor finishes pending work before returning.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ardentis/log/logger.h"
#include "common/clock.h"

namespace ardentis {

struct RotatingFileOptions {
  std::string filename;   // path of the current log file; its folder is created (0755) if missing
  int64_t maxSizeMB = 0;  // size limit in megabytes; 0 or less means 100
  int maxBackups = 0;     // rotated files kept; 0 or less means no limit
  int maxAgeDays = 0;     // days a rotated file is kept; 0 or less means no age limit
  bool compress = false;  // gzip rotated files
  const common::Clock* clock = nullptr;  // rotation times and age; nullptr means the system clock
};

/// The largest size limit and age the writer takes. A terabyte of log is as good as no limit,
/// and larger figures would overflow the byte count (megabytes times 2^20) or the age cut-off
/// (days in the clock's nanoseconds).
inline constexpr int64_t kMaxLogSizeMB = int64_t{1} << 20;
inline constexpr int kMaxLogAgeDays = 100 * 366;

/// Brings `maxSizeMB` and `maxAgeDays` of `options` into the writer's range (values above the
/// largest become the largest); one note for each value changed, naming the setting.
std::vector<std::string> clampRotationLimits(RotatingFileOptions& options);

/// A rotated file found next to the current one.
struct RotatedFile {
  std::string path;
  std::chrono::system_clock::time_point rotatedAt;
  bool compressed = false;
};

class RotatingFileSink final : public LogSink {
 public:
  explicit RotatingFileSink(RotatingFileOptions options);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  /// Appends the bytes (one whole log line) to the current file, rotating first when needed.
  /// Thread-safe. A failure to write is reported once on standard error; the line is lost.
  void write(std::string_view line) override;

  /// Rotates now (no-op file creation when nothing has been written yet). Thread-safe.
  std::expected<void, std::string> rotate();

  /// Blocks until the background compression and clean-up work queued so far is done.
  void waitIdle();

  /// Rotated files of this log, newest first.
  std::vector<RotatedFile> rotatedFiles() const;

  int64_t maxBytes() const { return maxBytes_; }

  /// The rotated name for a rotation at `when` (UTC, milliseconds), e.g.
  /// /x/log/pelorin-2024-05-01T08-20-30.123.log for /x/log/pelorin.log.
  static std::string rotatedName(std::string_view filename,
                                 std::chrono::system_clock::time_point when);

 private:
  std::expected<void, std::string> openExistingOrNew(size_t writeLen);
  std::expected<void, std::string> openNew();  // moves an existing file aside first
  void closeFile();
  void requestMill();
  void millLoop(std::stop_token st);
  void millOnce();
  std::chrono::system_clock::time_point now() const;

  RotatingFileOptions opts_;
  int64_t maxBytes_;
  std::string dir_, prefix_, ext_;  // "/x/log", "pelorin-", ".log"

  std::mutex mu_;  // guards the current file
  int fd_ = -1;
  int64_t size_ = 0;
  bool reportedError_ = false;

  std::mutex millMu_;
  std::condition_variable_any millCv_;
  uint64_t millRequested_ = 0;
  uint64_t millDone_ = 0;
  std::jthread millThread_;
};

/// Compresses `src` into `src + ".gz"` with gzip, giving it `src`'s mode, then removes `src`.
/// On failure the partial ".gz" is removed and `src` stays.
std::expected<void, std::string> gzipFile(const std::string& src);

}  // namespace ardentis
