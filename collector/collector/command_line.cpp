/*
 * Turns the argument words into an Options value, or into the text and exit status to stop with.
 * parseCommandLine walks the words from left to right, splits each into a name and an optional
 * value, and stores the result over the defaults, so a repeated option keeps its last value. The
 * first bad word ends the walk through failure(), which puts the error line before the usage text.
 */
#include "collector/collector/command_line.h"

#include <fmt/format.h>

#include <cmath>

#include "common/gofmt.h"
#include "common/text.h"

namespace sondrel::collector {
namespace {

ParseOutcome failure(std::string_view program, const std::string& error) {
  return {std::nullopt, 2, error + "\n" + usageText(program)};
}

// The reason a number text is refused, in the words of the number parser.
std::string numberError(const std::string& parserMessage) {
  return parserMessage.ends_with("value out of range") ? "value out of range" : "parse error";
}

}  // namespace

std::string usageText(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -debug\n"
      "    \tEnable debug mode for detailed logs\n"
      "  -displayname string\n"
      "    \tpelorin displayname (default \"discovery_display_name\")\n"
      "  -interval float\n"
      "    \tdiscovery capture interval (default 10)\n",
      program);
}

ParseOutcome parseCommandLine(std::span<const std::string> args, std::string_view program) {
  Options o;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // The length test also covers a lone "-", which ends the options like a plain word, and makes
    // reading s[1] valid.
    if (s.size() < 2 || s[0] != '-') break;  // first non-option word: the rest is ignored
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, "bad flag syntax: " + s);
    }
    ++i;
    std::optional<std::string> value;
    // Only the first "=" splits: "displayname=a=b" gives the value "a=b", and "interval=" gives an
    // empty value, not a missing one.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "debug") {
      if (value) {
        auto b = common::parseBool(*value);
        if (!b) {
          return failure(program, fmt::format("invalid boolean value {} for -debug: parse error",
                                              common::goQuote(*value)));
        }
        o.debug = *b;
      } else {
        // The next word is not consumed here: "-debug false" turns debug on, then "false" ends the
        // options.
        o.debug = true;
      }
      continue;
    }
    if (name != "displayname" && name != "interval") {
      if (name == "help" || name == "h") return {std::nullopt, 0, usageText(program)};
      return failure(program, "flag provided but not defined: -" + name);
    }
    // The next word is taken even if it starts with a dash: "-interval -debug" tries to read
    // "-debug" as the number.
    if (!value && i < args.size()) value = args[i++];
    if (!value) return failure(program, "flag needs an argument: -" + name);
    if (name == "displayname") {
      o.displayname = *value;
      continue;
    }
    auto v = common::parseFloat(*value);
    if (!v) {
      return failure(program, fmt::format("invalid value {} for flag -interval: {}",
                                          common::goQuote(*value), numberError(v.error())));
    }
    // A zero, negative or non-finite interval would divide every bandwidth by nothing.
    if (!std::isfinite(*v) || *v <= 0 || *v > kMaxInterval) {
      return failure(program,
                     fmt::format("invalid value {} for flag -interval: must be a number of seconds "
                                 "above 0 and at most {}",
                                 common::goQuote(*value), kMaxInterval));
    }
    o.interval = *v;
  }
  return {o, 0, ""};
}

}  // namespace sondrel::collector
