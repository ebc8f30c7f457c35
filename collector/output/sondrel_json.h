#pragma once
// data/sondrel.json: the run's records in their exact file form (two-space indentation, no line end
// after the closing brace), and the writer that puts them on disk.
#include <filesystem>
#include <string>

#include "collector/collector/error.h"
#include "collector/output/records.h"

namespace sondrel::output {

/// The file's bytes. Fails like Go's encoder on a value JSON cannot carry (NaN, infinity):
/// "json: unsupported value: NaN".
collector::Result<std::string> marshalCombinedMetrics(const CombinedMetrics& metrics);

/// Writes already-encoded bytes: create or truncate (0666 before the umask), one write, close.
/// Errors: "failed to create file: %w", "failed to write data to file: %w".
collector::Result<void> writeBytesToFile(const std::string& bytes,
                                         const std::filesystem::path& filename);

/// Marshals and writes; a marshalling failure ("failed to marshal data: %w") writes nothing.
collector::Result<void> WriteDataToFile(const CombinedMetrics& data,
                                        const std::filesystem::path& filename);

/// Text of an errno value the way the other programs print it ("permission denied").
std::string errnoText(int err);

}  // namespace sondrel::output
