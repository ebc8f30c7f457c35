#pragma once
// The watched-process and watched-port lists (data/process_list.txt, data/port_list.txt).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace sondrel::config {

using Tags = std::vector<std::string>;
/// Process name (exact, case included) -> tags.
using ProcessList = std::map<std::string, Tags>;
/// Port number -> tags. Keys are whatever signed integer the file held (not range-checked).
using PortList = std::map<int64_t, Tags>;

/// Longest accepted line, line end excluded; a longer line makes the whole file unreadable.
inline constexpr size_t kMaxLineLength = 65535;

/// Reads a process list. A missing file gives an empty list and no error; any other open or read
/// error (a line over kMaxLineLength included) is returned.
common::Result<ProcessList> LoadProcessList(const std::filesystem::path& filename);
/// Reads a port list with the same rules; lines whose key is not a decimal integer are skipped.
common::Result<PortList> LoadPortList(const std::filesystem::path& filename);

/// The built-in process list (41 distinct names, no tags).
ProcessList DefaultProcessList();
/// Local ports of the host's TCP sockets (IPv4 and IPv6) in LISTEN or ESTABLISHED state, no tags;
/// empty when the tables cannot be read.
PortList DefaultPortList(const std::filesystem::path& procRoot = "/proc");

struct Config {
  ProcessList processes;
  PortList ports;
  /// Why a list file that is there was not used ("open data/process_list.txt: refused: a symbolic
  /// link"), one text per file; a missing or empty file is no error.
  std::vector<std::string> errors;
};

/// Reads <dataDir>/process_list.txt and <dataDir>/port_list.txt, each replaced by its default on
/// an error or when empty. Only a regular file of the effective user is read, never one reached
/// through a symbolic link. Never fails.
Config LoadConfig(const std::filesystem::path& dataDir = "data",
                  const std::filesystem::path& procRoot = "/proc");

}  // namespace sondrel::config
