#pragma once
// File helpers for the files the agent shares with the collector. Every file is replaced whole
// (temporary file, fsync, rename), so the collector never reads a torn one.
#include <expected>
#include <string>
#include <vector>

namespace ardentis::evaluation {
struct Thresholds;
}

namespace ardentis::discovery {

/// Replaces `filename` (mode 0666 before the umask) with each line followed by a line feed.
/// Returns the first error ("open <file>.tmp-...: <reason>" and the like); the old file stays.
std::expected<void, std::string> writeToFile(const std::string& filename,
                                             const std::vector<std::string>& lines);

/// Replaces the file (mode 0666 before the umask) with one Thresholds object, four-space
/// indentation and no trailing newline.
std::expected<void, std::string> writeThresholdFile(const std::string& filename,
                                                    const evaluation::Thresholds& thresholds);

}  // namespace ardentis::discovery
