/*
 * Runs parseCommandLine over a table of argument lists, compares each result with what its row
 * expects, and then pins the help text built by usageText. A row ends in one of three ways:
 * options are filled in and the run goes on, help was asked for and the exit status is 0, or the
 * arguments are wrong and the status is 2. In the last two cases options is empty and the message
 * holds the usage text. The table takes that text from usageText itself, so only the second test
 * spells out its wording.
 */
#include "collector/collector/command_line.h"

#include <gtest/gtest.h>

using namespace sondrel::collector;

namespace {

// Which fields count depends on status: displayname, interval and debug are compared when it is 0,
// errorLine when it is 2. Other rows fill them with values that nothing reads.
struct Case {
  std::vector<std::string> args;
  int status;               // 0 with options, 2 error, -1 help (0 without options)
  std::string displayname;  // expected when the run goes on
  double interval;
  bool debug;
  std::string errorLine;  // expected first line of the message on error
};

TEST(ParseCommandLine, Table) {
  const std::string dn = "discovery_display_name";
  // A repeated flag takes its last value: debug=false followed by debug=T gives true. An empty
  // displayname is kept and does not turn into the default. 1e999 already fails as out of range,
  // whereas inf and nan get as far as the check for above 0 and at most 86400.
  const Case cases[] = {
      {{}, 0, dn, 10, false, ""},
      {{"--displayname=web-01", "--interval=10.00"}, 0, "web-01", 10, false, ""},
      {{"-interval", "2.5", "-displayname", "a b"}, 0, "a b", 2.5, false, ""},
      {{"--interval", "3"}, 0, dn, 3, false, ""},
      {{"-debug"}, 0, dn, 10, true, ""},
      {{"--debug=false", "--debug=T"}, 0, dn, 10, true, ""},
      {{"-debug=0"}, 0, dn, 10, false, ""},
      // A boolean takes no next word: "false" is the first non-option and stops parsing.
      {{"-debug", "false", "--interval=abc"}, 0, dn, 10, true, ""},
      {{"extra", "--bogus"}, 0, dn, 10, false, ""},
      {{"--interval=4", "--", "--bogus"}, 0, dn, 4, false, ""},
      {{"-", "--bogus"}, 0, dn, 10, false, ""},
      {{"--displayname="}, 0, "", 10, false, ""},
      {{"--interval=1e1"}, 0, dn, 10, false, ""},
      {{"--bogus"}, 2, "", 0, false, "flag provided but not defined: -bogus"},
      {{"-interval"}, 2, "", 0, false, "flag needs an argument: -interval"},
      {{"--displayname"}, 2, "", 0, false, "flag needs an argument: -displayname"},
      {{"--interval=abc"},
       2,
       "",
       0,
       false,
       "invalid value \"abc\" for flag -interval: parse error"},
      {{"--interval", "1e999"},
       2,
       "",
       0,
       false,
       "invalid value \"1e999\" for flag -interval: value out of range"},
      {{"--interval=0"},
       2,
       "",
       0,
       false,
       "invalid value \"0\" for flag -interval: must be a number of seconds above 0 and at most "
       "86400"},
      {{"--interval=-3"},
       2,
       "",
       0,
       false,
       "invalid value \"-3\" for flag -interval: must be a number of seconds above 0 and at most "
       "86400"},
      {{"--interval=nan"},
       2,
       "",
       0,
       false,
       "invalid value \"nan\" for flag -interval: must be a number of seconds above 0 and at most "
       "86400"},
      {{"--interval=inf"},
       2,
       "",
       0,
       false,
       "invalid value \"inf\" for flag -interval: must be a number of seconds above 0 and at most "
       "86400"},
      {{"--interval=100000"},
       2,
       "",
       0,
       false,
       "invalid value \"100000\" for flag -interval: must be a number of seconds above 0 and at "
       "most 86400"},
      {{"--debug=maybe"},
       2,
       "",
       0,
       false,
       "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---interval=1"}, 2, "", 0, false, "bad flag syntax: ---interval=1"},
      {{"-=1"}, 2, "", 0, false, "bad flag syntax: -=1"},
      {{"--displayname=x", "--Interval=1"},
       2,
       "",
       0,
       false,
       "flag provided but not defined: -Interval"},
      {{"-h"}, -1, "", 0, false, ""},
      {{"--help"}, -1, "", 0, false, ""},
  };
  for (auto& c : cases) {
    std::string label;
    // Brackets keep the word borders visible in a failure: [--interval][3] and [--interval=3] are
    // different inputs.
    for (auto& a : c.args) label += "[" + a + "]";
    auto r = parseCommandLine(c.args, "sondrel");
    if (c.status == 0) {
      // Must be an assertion, because the lines below dereference options; a failure here also
      // ends the remaining rows.
      ASSERT_TRUE(r.options) << label << " " << r.message;
      EXPECT_EQ(r.options->displayname, c.displayname) << label;
      EXPECT_EQ(r.options->interval, c.interval) << label;
      EXPECT_EQ(r.options->debug, c.debug) << label;
      continue;
    }
    ASSERT_FALSE(r.options) << label;
    // Help shares exit status 0 with a normal run, so a caller can tell them apart only by the
    // empty options.
    if (c.status == -1) {
      EXPECT_EQ(r.exitStatus, 0) << label;
      EXPECT_EQ(r.message, usageText("sondrel")) << label;
      continue;
    }
    EXPECT_EQ(r.exitStatus, 2) << label;
    EXPECT_EQ(r.message, c.errorLine + "\n" + usageText("sondrel")) << label;
  }
}

TEST(UsageText, ListsTheThreeOptions) {
  // The program name goes in as given, path included.
  EXPECT_EQ(usageText("./sondrel"),
            "Usage of ./sondrel:\n"
            "  -debug\n"
            "    \tEnable debug mode for detailed logs\n"
            "  -displayname string\n"
            "    \tpelorin displayname (default \"discovery_display_name\")\n"
            "  -interval float\n"
            "    \tdiscovery capture interval (default 10)\n");
}

}  // namespace
