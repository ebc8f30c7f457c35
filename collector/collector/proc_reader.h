#pragma once
// Readers of the per-process files under the proc root (/proc/<pid>/...), shared by the process
// and network steps. Every reader takes the root so tests can point it at a fixture tree; errors
// are texts in the form the run prints them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/output/records.h"
#include "common/procfs.h"

namespace sondrel::collector::proc {

template <typename T>
using Result = std::expected<T, std::string>;

/// Go-style text of an errno value ("no such file or directory").
using common::procfs::errnoText;

/// Every numeric entry of the root, ascending.
Result<std::vector<int32_t>> listPids(const std::filesystem::path& procRoot);

/// The kernel's command name of a process ("Name:" of its status file). When it is 15 characters or
/// longer (the kernel cuts it at 15), the base name of the first command-line word replaces it if
/// that base name begins with the cut name.
Result<std::string> readProcessName(const std::filesystem::path& procRoot, int32_t pid);

/// Target of the process's executable link; empty when unreadable.
std::string readExePath(const std::filesystem::path& procRoot, int32_t pid);

/// Lifetime CPU share in percent of one CPU: 100 x (user + system + block-I/O wait seconds) /
/// seconds since the process started. 0 when it cannot be read or no time has passed.
double readLifetimeCpuPercent(const std::filesystem::path& procRoot, int32_t pid);

/// Resident and virtual size in bytes from the statm file (pages x page size).
Result<output::MemoryInfoStat> readMemoryInfo(const std::filesystem::path& procRoot, int32_t pid);

/// Swapped-out size in whole MiB from "VmSwap:" (0 when there is no such line). Errors:
/// "failed to read %s: %w", "failed to parse VmSwap value: %w".
Result<uint64_t> GetProcessSwapUsage(const std::filesystem::path& procRoot, int32_t pid);

/// I/O accounting counters of the io file.
struct IoCounters {
  uint64_t rchar = 0;  // bytes through read calls
  uint64_t wchar = 0;  // bytes through write calls
  uint64_t syscr = 0;  // read calls
  uint64_t syscw = 0;  // write calls
};
Result<IoCounters> readIoCounters(const std::filesystem::path& procRoot, int32_t pid);

/// Real, effective, saved and filesystem user ids ("Uid:" of the status file).
std::optional<std::vector<int32_t>> readUids(const std::filesystem::path& procRoot, int32_t pid);

/// Base name of a path the way Go's filepath.Base gives it ("." for an empty text).
std::string baseName(std::string_view path);

}  // namespace sondrel::collector::proc
