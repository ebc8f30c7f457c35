#pragma once
// data/sondrel.json: the run's records in their exact file form (two-space indentation, no line end
// after the closing brace), and the writer that puts them on disk.
#include <filesystem>
#include <string>

#include "collector/output/records.h"
#include "common/error.h"

namespace sondrel::output {

/// The file's bytes. Fails like Go's encoder on a value JSON cannot carry (NaN, infinity):
/// "json: unsupported value: NaN".
common::Result<std::string> marshalCombinedMetrics(const CombinedMetrics& metrics);

/// Writes already-encoded bytes: create or truncate (0666 before the umask), one write, close.
/// Bytes beyond common::kMaxCollectorOutputBytes are refused before the file is touched.
/// Errors: "failed to create file: %w", "failed to write data to file: %w".
common::Result<void> writeBytesToFile(const std::string& bytes,
                                      const std::filesystem::path& filename);

/// Marshals and writes; a marshalling failure ("failed to marshal data: %w") writes nothing.
common::Result<void> WriteDataToFile(const CombinedMetrics& data,
                                     const std::filesystem::path& filename);

}  // namespace sondrel::output
