#pragma once
// File helpers for the files the agent shares with the collector.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis::evaluation {
struct Thresholds;
}

namespace ardentis::discovery {

/// Creates or truncates `filename` (mode 0666 before the umask) and writes each line followed by
/// a line feed. Stops at the first error and returns it ("open <file>: <reason>" and the like).
std::expected<void, std::string> writeToFile(const std::string& filename,
                                             const std::vector<std::string>& lines);

/// Writes one Thresholds object with four-space indentation and no trailing newline, creating or
/// truncating the file (mode 0666 before the umask).
std::expected<void, std::string> writeThresholdFile(const std::string& filename,
                                                    const evaluation::Thresholds& thresholds);

/// Creates or truncates `filename` with `mode` (before the umask) and writes `content`.
std::expected<void, std::string> writeWholeFile(const std::string& filename,
                                                std::string_view content, unsigned mode);

}  // namespace ardentis::discovery
