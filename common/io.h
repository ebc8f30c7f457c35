#pragma once
// Whole-file reads and writes for files the programs depend on later, and bounded capture of
// what a child process prints.
//
// readFile never blocks on a FIFO or a device, refuses anything but a regular file and stops at a
// size limit, so a file planted or grown by someone else cannot hang or swamp the reader.
// writeFileAtomic writes a temporary file next to the target, syncs it and renames it into place:
// a crash, a full disk or a kill part way leaves the old file (or none), never a torn one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"

namespace common {

struct ReadOptions {
  /// Largest accepted file; a larger one is an error naming both sizes.
  size_t maxBytes = size_t{64} << 20;
  /// Refuse a symbolic link at the path itself (the folders above it may be links).
  bool noFollow = false;
  /// Refuse a file whose owner is not the effective user: a file planted by someone else (a hard
  /// link to their file included) is never taken for one of ours.
  bool ownedByEffectiveUser = false;
};

/// The whole content of the regular file at `path`. Errors are texts in the form the logs show:
/// "open <path>: no such file or directory", "open <path>: not a regular file",
/// "open <path>: refused: a symbolic link", "open <path>: refused: owned by uid <n>, not by the run
/// user (uid <m>)", "read <path>: file too large (<n> bytes, limit <m>)", "read <path>: <reason>".
std::expected<std::string, std::string> readFile(const std::string& path,
                                                 const ReadOptions& options = {});

/// readFile, with a missing file given as nullopt rather than an error.
std::expected<std::optional<std::string>, std::string> readFileIfPresent(
    const std::string& path, const ReadOptions& options = {});

/// Replaces `path` with `data` atomically: a new file "<path>.tmp-<random>" in the same folder,
/// created with `mode` (before the umask), written, fsynced, renamed over `path`, and the folder
/// fsynced. A symbolic link at `path` is replaced, never followed. On any failure the temporary
/// file is removed and `path` is left as it was. Errors: "open <tmp>: <reason>",
/// "write <tmp>: <reason>", "fsync <tmp>: <reason>", "rename <tmp>: <reason>".
std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view data,
                                                 mode_t mode);

/// Opens `path` for writing in place (`flags` adds O_TRUNC or O_APPEND; the file is created with
/// `mode` before the umask when missing) only when it is a regular file of the effective user and
/// not a symbolic link; nothing is truncated before that is checked. Errors as readFile's.
std::expected<UniqueFd, std::string> openOwnFileForWriting(const std::string& path, int flags,
                                                           mode_t mode);

/// Copies the regular file `from` to `to` atomically (as writeFileAtomic), in pieces, without
/// holding the whole file in memory.
std::expected<void, std::string> copyFileAtomic(const std::string& from, const std::string& to,
                                                mode_t mode);

/// The first `limit` bytes of a stream; what comes after is counted and dropped.
class BoundedCapture {
 public:
  static constexpr size_t kDefaultLimit = size_t{64} << 10;

  explicit BoundedCapture(size_t limit = kDefaultLimit) : limit_(limit) {}

  void append(std::string_view bytes);
  /// What was kept (at most `limit` bytes).
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }
  /// Bytes seen beyond the limit.
  uint64_t dropped() const { return dropped_; }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  std::string text_;
  uint64_t dropped_ = 0;
};

enum class DrainResult {
  open,    // nothing more to read now (EAGAIN): poll and call again
  closed,  // end of file, or a read error: the stream is over
};

/// Reads what is available now (up to about a megabyte per call) from the non-blocking
/// descriptor `fd` into `into`.
DrainResult drainInto(int fd, BoundedCapture& into);

/// A kept text for a log line, followed by " [<n> bytes cut]" when bytes were dropped.
std::string withCutNote(std::string_view kept, uint64_t dropped);

}  // namespace common
