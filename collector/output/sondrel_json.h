#pragma once
// data/sondrel.json: the run's records in their exact file form (two-space indentation, no line end
// after the closing brace), and the writer that puts them on disk.
#include <expected>
#include <filesystem>
#include <string>

#include "collector/output/records.h"
#include "common/error.h"

namespace sondrel::output {

/// The file's bytes. Fails like Go's encoder on a value JSON cannot carry (NaN, infinity):
/// "json: unsupported value: NaN".
common::Result<std::string> marshalCombinedMetrics(const CombinedMetrics& metrics);

/// Why writing an output file failed: while opening it (`opening`), or while writing or closing
/// it; `message` names the operation and the file ("open <path>: ...", "write <path>: ...").
struct OwnFileError {
  bool opening = false;
  std::string message;
};
/// Writes bytes into an output file in place: created (0666 before the umask) or truncated, but
/// only a regular file of the effective user, never through a symbolic link.
std::expected<void, OwnFileError> writeOwnFile(const std::string& bytes,
                                               const std::filesystem::path& filename);

/// Writes already-encoded bytes with writeOwnFile: create or truncate (0666 before the umask), one
/// write, close. Bytes beyond common::kMaxCollectorOutputBytes are refused before the file is
/// touched. Errors: "failed to create file: %w", "failed to write data to file: %w".
common::Result<void> writeBytesToFile(const std::string& bytes,
                                      const std::filesystem::path& filename);

/// Marshals and writes; a marshalling failure ("failed to marshal data: %w") writes nothing.
common::Result<void> WriteDataToFile(const CombinedMetrics& data,
                                     const std::filesystem::path& filename);

}  // namespace sondrel::output
