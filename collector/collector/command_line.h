#pragma once
// The collector's command line: --displayname, --interval, --debug, each with one or two dashes,
// the value after "=" or as the next word (booleans need none). Parsing stops at the first word
// that is not an option; "--" ends the options too.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sondrel::collector {

struct Options {
  std::string displayname = "discovery_display_name";
  double interval = 10;  // seconds
  bool debug = false;
};

/// Longest accepted capture interval. The agent stops any run after 300 seconds, so a longer
/// window can never complete; this bound also keeps the deadline arithmetic finite.
inline constexpr double kMaxInterval = 86400;

struct ParseOutcome {
  std::optional<Options> options;  // set when the run goes on
  int exitStatus = 0;              // 2 for a bad command line, 0 for a help request
  std::string message;             // for standard error: the error line (if any) and the usage
};

/// `args` excludes the program name.
ParseOutcome parseCommandLine(std::span<const std::string> args, std::string_view program);

std::string usageText(std::string_view program);

}  // namespace sondrel::collector
