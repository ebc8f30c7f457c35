/*
 * Checks how settings travel from the text of a record to the working values the agent runs on. A
 * Configuration holds the record's values as texts; decoding fills it, and loadSettingsAtStart or
 * applyPush turns those texts into typed Settings, with different rules for empty and unreadable
 * input. Table macros run the same checks over every discovery setting, so a row added to the
 * table is covered without a new test. The last tests put SettingsHolder under concurrent readers
 * and writers to show that snapshots stay whole and updates are not lost.
 */
#include "ardentis/settings/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>

#include "ardentis/log/logger.h"
#include "ardentis/settings/push.h"
#include "support/log_capture.h"

namespace ardentis::settings {
namespace {

// Written by hand from the record's key table: every known key in its group order.
constexpr std::string_view kRecordFixture =
    R"({"name":"web-01","ip":"10.0.0.5","port":"8070","state":"true","typeServer":"pelorin",)"
    R"("description":"say \"hi\" \u003cb\u003e\u0026\u003c/b\u003e","location":"","tags":"",)"
    R"("webserver":"","integratorEndPoint":"","logLevel":"info","maxBackups":"5","maxSize":"10",)"
    R"("maxAge":"28","logCompress":"true","nbDaysBackup":"336","backupInterval":"24",)"
    R"("sched":"1MIN","processes":"nginx,mysqld","ports":"80,443","discoCapInterval":"5",)"
    R"("discoCPUGFixedThreshCri":"98","discoCPUGFixedThreshMaj":"96",)"
    R"("discoCPUGFixedThreshMin":"90","discoMEMGFixedThreshCri":"","discoMEMGFixedThreshMaj":"",)"
    R"("discoMEMGFixedThreshMin":"","discoLoadAvg5minGFixedThreshCri":"",)"
    R"("discoLoadAvg5minGFixedThreshMaj":"","discoLoadAvg5minGFixedThreshMin":"",)"
    R"("discoFSGFixedThreshCri":"","discoFSGFixedThreshMaj":"","discoFSGFixedThreshMin":"",)"
    R"("discoFSGMonitored":"/^$","discoPAutoThresholdRange":"","discoPAutoThreshCri":"",)"
    R"("discoPAutoThreshMaj":"","discoPAutoThreshMin":"","discoCPUPAutoThreshold":"true",)"
    R"("discoMEMPAutoThreshold":"","discoSWAPPAutoThreshold":"",)"
    R"("discoIostatReadPAutoThreshold":"","discoIostatWritePAutoThreshold":"",)"
    R"("discoCPUPFixedThreshCri":"","discoCPUPFixedThreshMaj":"","discoCPUPFixedThreshMin":"",)"
    R"("discoMEMPFixedThreshCri":"","discoMEMPFixedThreshMaj":"","discoMEMPFixedThreshMin":"",)"
    R"("discoSWAPPFixedThreshCri":"","discoSWAPPFixedThreshMaj":"",)"
    R"("discoSWAPPFixedThreshMin":"","discoIostatReadPFixedThreshCri":"",)"
    R"("discoIostatReadPFixedThreshMaj":"","discoIostatReadPFixedThreshMin":"",)"
    R"("discoIostatWritePFixedThreshCri":"","discoIostatWritePFixedThreshMaj":"",)"
    R"("discoIostatWritePFixedThreshMin":"999999999999999.00","emailOnF":"","emailOnSC":"",)"
    R"("emailR":"","slackOnF":"","slackOnSC":"","slackChan":"","slackTok":"","teamsOnF":"",)"
    R"("teamsOnSC":"","teamsWH":"","pdOnF":"","pdOnSC":"","pdAPI":"","scriptOnF":"",)"
    R"("scriptOnSC":"","scriptAction":"","scriptActionT":"","notifyStatus":"major",)"
    R"("notifyAfter":"2","smtpEnabled":"","smtpServerName":"","smtpPort":"","smtpUsername":"",)"
    R"("smtpPwd":"pa$1\\x","smtpTLS":"","slackChannel":"","slackToken":"","teamsWebhook":"",)"
    R"("pagerDutyAPIKey":"pd-key"})";

// Builds the same record as the JSON text above, member by member. Whatever is not set here stays
// empty and must appear as "" there, so the two have to be changed together.
Configuration fixtureConfiguration() {
  Configuration c;
  c.name = "web-01";
  c.ip = "10.0.0.5";
  c.port = "8070";
  c.state = "true";
  c.typeServer = "pelorin";
  c.description = "say \"hi\" <b>&</b>";
  c.logLevel = "info";
  c.maxBackups = "5";
  c.maxSize = "10";
  c.maxAge = "28";
  c.logCompress = "true";
  c.nbDaysBackup = "336";
  c.backupInterval = "24";
  c.sched = "1MIN";
  c.processes = "nginx,mysqld";
  c.ports = "80,443";
  c.discoCapInterval = "5";
  c.discoCPUGFixedThreshCri = "98";
  c.discoCPUGFixedThreshMaj = "96";
  c.discoCPUGFixedThreshMin = "90";
  c.discoFSGMonitored = "/^$";
  c.discoCPUPAutoThreshold = "true";
  c.discoIostatWritePFixedThreshMin = "999999999999999.00";
  c.notifyStatus = "major";
  c.notifyAfter = "2";
  c.smtpPwd = "pa$1\\x";
  c.pagerDutyAPIKey = "pd-key";
  return c;
}

// The order of the keys, the empty values and the escapes for "<", ">" and "&" are all part of the
// expected bytes. The count makes a new field fail here until the fixture is extended as well.
TEST(SettingsRecordTest, JsonFormIsByteExact) {
  EXPECT_EQ(fixtureConfiguration().toJson(), kRecordFixture);
  EXPECT_EQ(Configuration::fields().size(), 87u);
}

TEST(SettingsRecordTest, DecodesItsOwnFormBack) {
  Configuration back;
  std::vector<RecordEntry> entries;
  ASSERT_TRUE(decodeConfiguration(kRecordFixture, back, &entries).has_value());
  EXPECT_EQ(back.toJson(), kRecordFixture);
  EXPECT_EQ(back.description, "say \"hi\" <b>&</b>");
  ASSERT_EQ(entries.size(), 87u);
  EXPECT_EQ(entries.front().key, "name");
  // An entry keeps the value as raw JSON text, quotes and escapes included, while the
  // Configuration gets the decoded text.
  EXPECT_EQ(entries.front().rawValue, R"("web-01")");
  EXPECT_EQ(entries.back().key, "pagerDutyAPIKey");
}

// Decoding works on top of what the Configuration already holds. Keys it doesn't know, such as
// "user" and "os", change no value but are still listed among the entries, so a caller can see the
// record as it was sent.
TEST(SettingsRecordTest, DecodeKeepsAbsentValuesAndRecordsKeyOrder) {
  Configuration c;
  c.name = "old";
  c.sched = "5MIN";
  std::vector<RecordEntry> entries;
  auto r = decodeConfiguration(
      R"({"user":"admin","lastUpdate":"2024-05-01 10:15","NAME":"upper","tags":"t1","os":"linux","ip":null})",
      c, &entries);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(c.name, "upper");  // keys match without regard to case
  EXPECT_EQ(c.sched, "5MIN");  // absent: kept
  EXPECT_EQ(c.tags, "t1");
  EXPECT_EQ(c.ip, "");  // null leaves the value as it was
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  // Entries keep the spelling of the record: "NAME" is not folded to "name", although it was
  // matched to that field.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "lastUpdate", "NAME", "tags", "os", "ip"}));
}

// There are two kinds of failure. Text that isn't a complete JSON object leaves the Configuration
// untouched, while a single value of the wrong type still lets the other keys through.
TEST(SettingsRecordTest, DecodeFailures) {
  struct Case {
    std::string text;
    std::string errorPart;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},    {"   ", "unexpected end of JSON input"},
      {"{\"name\":", "parse error"},           {"[1,2]", "cannot unmarshal array"},
      {"\"text\"", "cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    Configuration cfg;
    // A value set beforehand shows that a failed decode doesn't clear the Configuration either.
    cfg.name = "kept";
    auto r = decodeConfiguration(c.text, cfg);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.errorPart), std::string::npos) << c.text << " -> " << r.error();
    EXPECT_EQ(cfg.name, "kept");
  }
  // A member of the wrong type is reported; the others are still decoded.
  Configuration cfg;
  // The number 8070 is refused because record values must be texts. "sched" comes after the bad
  // key and is decoded all the same, so an error result does not mean that nothing was changed.
  auto r = decodeConfiguration(R"({"name":"a","port":8070,"sched":"1H"})", cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("port"), std::string::npos) << r.error();
  EXPECT_EQ(cfg.name, "a");
  EXPECT_EQ(cfg.sched, "1H");
  EXPECT_EQ(cfg.port, "");
}

// These values apply when there is no record at all. They differ from what empty texts in a record
// give: the retention is 168 here but 0 for an empty text, and the capture interval is 0 here but
// 10 for an empty text.
TEST(SettingsLoadTest, DefaultsWithoutRecord) {
  Settings s = defaultSettings();
  EXPECT_FALSE(s.hasRecord);
  EXPECT_EQ(s.logLevel, "info");
  EXPECT_EQ(s.maxBackups, 5);
  EXPECT_EQ(s.maxAge, 28);
  EXPECT_EQ(s.maxSize, 10);
  EXPECT_FALSE(s.logCompress);
  EXPECT_EQ(s.backupInterval, 24);
  EXPECT_EQ(s.nbDaysBackup, 168);
  EXPECT_EQ(s.thisNotifyStatus, "major");
  EXPECT_EQ(s.thisNotifyAfter, 2);
  EXPECT_EQ(s.thisState, "");
  EXPECT_EQ(s.thisDiscoCapInterval, 0);
  EXPECT_FALSE(s.anyAutoThreshold());
  EXPECT_TRUE(s.processList.empty());
}

// One row of the load table: set changes the fixture's Configuration, check looks at the resulting
// Settings.
struct LoadCase {
  const char* name;
  std::function<void(Configuration&)> set;
  std::function<void(const Settings&)> check;
  const char* log;  // part of the expected error line; nullptr: no error line at all
};

TEST(SettingsLoadTest, LoadTable) {
  // Empty and unreadable texts follow separate rules. An empty automatic switch means true, but an
  // unreadable one means false. Number settings with a default take it for an empty text, yet fall
  // to 0 for a bad one: the capture interval gives 10 for "" and 0 for "abc". Most bad texts pass
  // silently at startup; the rows with a log text are the exceptions.
  const LoadCase cases[] = {
      {"empty capture interval", [](Configuration& c) { c.discoCapInterval = ""; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoCapInterval, 10); }, nullptr},
      {"capture interval", [](Configuration& c) { c.discoCapInterval = "5"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoCapInterval, 5); }, nullptr},
      {"bad capture interval", [](Configuration& c) { c.discoCapInterval = "abc"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoCapInterval, 0); }, nullptr},
      {"empty automatic switch", [](Configuration& c) { c.discoSWAPPAutoThreshold = ""; },
       [](const Settings& s) { EXPECT_TRUE(s.thisDiscoSwapPAutoThreshold); }, nullptr},
      {"invalid automatic switch", [](Configuration& c) { c.discoCPUPAutoThreshold = "yes"; },
       [](const Settings& s) { EXPECT_FALSE(s.thisDiscoCpuPAutoThreshold); }, nullptr},
      {"false automatic switch", [](Configuration& c) { c.discoIostatReadPAutoThreshold = "F"; },
       [](const Settings& s) { EXPECT_FALSE(s.thisDiscoIostatReadPAutoThreshold); }, nullptr},
      {"empty notification switch", [](Configuration& c) { c.emailOnF = ""; },
       [](const Settings& s) { EXPECT_FALSE(s.thisEmailOnF); }, nullptr},
      {"true notification switch", [](Configuration& c) { c.slackOnSC = "T"; },
       [](const Settings& s) { EXPECT_TRUE(s.thisSlackOnSC); }, nullptr},
      {"invalid notification switch", [](Configuration& c) { c.pdOnF = "yes"; },
       [](const Settings& s) { EXPECT_FALSE(s.thisPdOnF); },
       "initstart - Please check parameter 'pdOnF': strconv.ParseBool: parsing"},
      {"notifyAfter", [](Configuration& c) { c.notifyAfter = "3"; },
       [](const Settings& s) { EXPECT_EQ(s.thisNotifyAfter, 3); }, nullptr},
      {"empty notifyAfter", [](Configuration& c) { c.notifyAfter = ""; },
       [](const Settings& s) { EXPECT_EQ(s.thisNotifyAfter, 0); },
       "initstart - Please check parameter 'notifyAfter'"},
      {"undefined recipients", [](Configuration& c) { c.emailR = "undefined"; },
       [](const Settings& s) { EXPECT_EQ(s.thisEmailR, ""); }, nullptr},
      {"undefined only in lower case", [](Configuration& c) { c.teamsWH = "Undefined"; },
       [](const Settings& s) { EXPECT_EQ(s.thisTeamsWH, "Undefined"); }, nullptr},
      {"undefined slack token", [](Configuration& c) { c.slackTok = "undefined"; },
       [](const Settings& s) { EXPECT_EQ(s.thisSlackTok, ""); }, nullptr},
      {"script timeout", [](Configuration& c) { c.scriptActionT = "30"; },
       [](const Settings& s) {
         // The timeout is kept both as a number and as its original text.
         EXPECT_EQ(s.thisScriptActionTInt, 30);
         EXPECT_EQ(s.thisScriptActionT, "30");
       },
       nullptr},
      {"empty script timeout", [](Configuration& c) { c.scriptActionT = ""; },
       [](const Settings& s) { EXPECT_EQ(s.thisScriptActionTInt, 0); }, nullptr},
      {"bad script timeout", [](Configuration& c) { c.scriptActionT = "3s"; },
       [](const Settings& s) { EXPECT_EQ(s.thisScriptActionTInt, 0); },
       "initstart - Please check parameter 'script action timeout'"},
      {"bad smtp port is silent", [](Configuration& c) { c.smtpPort = "abc"; },
       [](const Settings& s) { EXPECT_EQ(s.smtpPort, 0); }, nullptr},
      {"smtp port", [](Configuration& c) { c.smtpPort = "587"; },
       [](const Settings& s) { EXPECT_EQ(s.smtpPort, 587); }, nullptr},
      {"empty automatic levels",
       [](Configuration& c) {
         c.discoPAutoThreshCri = "";
         c.discoPAutoThreshMaj = "";
         c.discoPAutoThreshMin = "";
       },
       [](const Settings& s) {
         // Empty texts select the levels 6, 4 and 2. The next row shows that an unreadable text
         // gives 0 instead of these defaults.
         EXPECT_EQ(s.thisDiscoPAutoThreshCri, 6);
         EXPECT_EQ(s.thisDiscoPAutoThreshMaj, 4);
         EXPECT_EQ(s.thisDiscoPAutoThreshMin, 2);
       },
       nullptr},
      {"bad automatic level", [](Configuration& c) { c.discoPAutoThreshMaj = "x"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoPAutoThreshMaj, 0); }, nullptr},
      {"empty backup interval", [](Configuration& c) { c.backupInterval = ""; },
       [](const Settings& s) { EXPECT_EQ(s.backupInterval, 24); }, nullptr},
      {"bad backup interval", [](Configuration& c) { c.backupInterval = "x"; },
       [](const Settings& s) { EXPECT_EQ(s.backupInterval, 0); }, nullptr},
      {"empty backup retention", [](Configuration& c) { c.nbDaysBackup = ""; },
       [](const Settings& s) { EXPECT_EQ(s.nbDaysBackup, 0); }, nullptr},
      {"log compression words", [](Configuration& c) { c.logCompress = "TRUE"; },
       [](const Settings& s) { EXPECT_TRUE(s.logCompress); }, nullptr},
      {"bad log compression is silent", [](Configuration& c) { c.logCompress = "yes"; },
       [](const Settings& s) { EXPECT_FALSE(s.logCompress); }, nullptr},
      {"log level lower-cased", [](Configuration& c) { c.logLevel = "DEBUG"; },
       [](const Settings& s) { EXPECT_EQ(s.logLevel, "debug"); }, nullptr},
      {"two commas in a row", [](Configuration& c) { c.processes = "nginx,,mysqld"; },
       [](const Settings& s) {
         // The empty piece between the commas stays in the list, so positions match the setting as
         // it was typed.
         EXPECT_EQ(s.processList, (std::vector<std::string>{"nginx", "", "mysqld"}));
       },
       nullptr},
      {"no trimming", [](Configuration& c) { c.processes = " nginx, java"; },
       [](const Settings& s) {
         // Spaces are kept as part of the name, so " java" and "java" are different entries.
         EXPECT_EQ(s.processList, (std::vector<std::string>{" nginx", " java"}));
       },
       nullptr},
      {"empty process list", [](Configuration& c) { c.processes = ""; },
       [](const Settings& s) { EXPECT_EQ(s.processList, (std::vector<std::string>{""})); },
       nullptr},
      {"host threshold", [](Configuration& c) { c.discoFSGFixedThreshMaj = "96.5"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoFSGFixedThreshMaj, 96.5); }, nullptr},
      {"bad host threshold", [](Configuration& c) { c.discoMEMGFixedThreshCri = "abc"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoMemGFixedThreshCri, 0); }, nullptr},
      {"process threshold and its integer",
       [](Configuration& c) { c.discoMEMPFixedThreshCri = "999999999999999.00"; },
       [](const Settings& s) {
         // The value lies below 2^53, so a double holds it exactly and its integer copy comes out
         // without rounding.
         EXPECT_EQ(s.thisDiscoMemPFixedThreshCri, 999999999999999.0);
         EXPECT_EQ(s.thisDiscoMemPFixedThreshCriInt64, 999999999999999u);
       },
       nullptr},
      {"fraction dropped", [](Configuration& c) { c.discoSWAPPFixedThreshMin = "12.9"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoSwapPFixedThreshMinInt64, 12u); }, nullptr},
      {"negative threshold as unsigned",
       [](Configuration& c) { c.discoIostatReadPFixedThreshMaj = "-5"; },
       [](const Settings& s) {
         // The double keeps the sign while the unsigned copy stops at 0. Converting a negative
         // double straight to an unsigned integer is undefined in C++ once the truncated value is
         // below zero, so the conversion needs this lower bound.
         EXPECT_EQ(s.thisDiscoIostatReadPFixedThreshMaj, -5);
         EXPECT_EQ(s.thisDiscoIostatReadPFixedThreshMajInt64, 0u);
       },
       nullptr},
      {"automatic range", [](Configuration& c) { c.discoPAutoThresholdRange = "168"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoPAutoThresholdRange, 168); }, nullptr},
      {"bad automatic range", [](Configuration& c) { c.discoPAutoThresholdRange = "1.5"; },
       [](const Settings& s) { EXPECT_EQ(s.thisDiscoPAutoThresholdRange, 0); }, nullptr},
      {"copied texts",
       [](Configuration& c) {
         c.name = "n";
         c.webserver = "10.1.1.1:443";
         c.tags = "prod";
         c.location = "";
         c.integratorEndPoint = "ep";
         c.slackChannel = "#ops";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.thisName, "n");
         EXPECT_EQ(s.thisWebserver, "10.1.1.1:443");
         EXPECT_EQ(s.thisTags, "prod");
         EXPECT_EQ(s.location, "");
         EXPECT_EQ(s.integratorEndPoint, "ep");
         EXPECT_EQ(s.slackChannel, "#ops");
         // Loading from a Configuration marks the settings as coming from a record, unlike
         // defaultSettings, where the flag is false.
         EXPECT_TRUE(s.hasRecord);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts again from the full fixture with its own logger and capture, so neither a
    // changed value nor a log line can leak into the next row.
    Configuration cfg = fixtureConfiguration();
    c.set(cfg);
    Logger logger;
    testsupport::LogCapture log(logger);
    Settings s = loadSettingsAtStart(cfg, {}, logger);
    c.check(s);
    // A null log text is a check of its own: the load must not write any error line, not merely
    // lack one for this key.
    if (c.log == nullptr) {
      EXPECT_FALSE(log.contains("level=error")) << log.joined();
    } else {
      EXPECT_TRUE(log.contains(c.log)) << log.joined();
    }
  }
}

// Two valid texts per kind of discovery setting, and what each one reads as.
template <class T>
struct KindSamples;
// In each kind the base and the sample must read as different values, because samplesIn counts
// matches with the sample. 1.25 and 7.5 are exact in binary, so comparing them with == is
// reliable.
template <>
struct KindSamples<double> {
  static constexpr const char* baseText = "1.25";
  static constexpr const char* sampleText = "7.5";
  static double sample() { return 7.5; }
};
template <>
struct KindSamples<int64_t> {
  static constexpr const char* baseText = "3";
  static constexpr const char* sampleText = "9";
  static int64_t sample() { return 9; }
};
// The base is true so that false can mark the one row that was changed.
template <>
struct KindSamples<bool> {
  static constexpr const char* baseText = "true";
  static constexpr const char* sampleText = "false";
  static bool sample() { return false; }
};
// Text settings are copied as they are, so here the sample text and the sample value are the same.
template <>
struct KindSamples<std::string> {
  static constexpr const char* baseText = "/^base$";
  static constexpr const char* sampleText = "/^sample$";
  static std::string sample() { return "/^sample$"; }
};

// Every discovery setting at its base text.
Configuration discoveryBase() {
  Configuration c;
// The table calls this macro once per row. The key names the Configuration member, the kind picks
// the C++ type and with it the texts, and the dots swallow the columns not needed here.
#define BASE_TEXT(key, member, kind, ...) c.key = KindSamples<setting_kind::kind>::baseText;
  ARDENTIS_DISCOVERY_SETTINGS(BASE_TEXT)
#undef BASE_TEXT
  return c;
}

// How many working discovery values hold their kind's sample.
int samplesIn(const Settings& s) {
  int n = 0;
// Adds 1 for each row whose working value equals its kind's sample. On settings loaded from
// discoveryBase the sum is 0, and changing one row must raise it to exactly 1.
#define COUNT_SAMPLE(key, member, kind, ...) \
  n += s.member == KindSamples<setting_kind::kind>::sample() ? 1 : 0;
  ARDENTIS_DISCOVERY_SETTINGS(COUNT_SAMPLE)
#undef COUNT_SAMPLE
  return n;
}

// One row of the discovery settings table: its sample text is read by the rule of its kind into
// its working value, at start and in a push, and every other working value keeps its base.
template <class T>
void checkRowReachesItsValue(std::string_view key, std::string Configuration::*text,
                             T Settings::*member, Logger& logger) {
  // All calls come from one macro line, so the key in the trace is what tells which row failed.
  SCOPED_TRACE(std::string(key));
  using Samples = KindSamples<T>;
  Configuration c = discoveryBase();
  c.*text = Samples::sampleText;
  const Settings atStart = loadSettingsAtStart(c, {}, logger);
  EXPECT_EQ(atStart.*member, Samples::sample());
  // The value check proves that the text arrived; the count proves that it reached no other
  // setting, as a row wired to two values would.
  EXPECT_EQ(samplesIn(atStart), 1);
  // The push is applied over default settings, not over the base, so the base values counted below
  // must come from the pushed Configuration too.
  const Settings pushed = applyPush(c, defaultSettings(), logger);
  EXPECT_EQ(pushed.*member, Samples::sample());
  EXPECT_EQ(samplesIn(pushed), 1);
  // Looking the key up by name must lead to the same member the table row names.
  EXPECT_EQ(Configuration::findField(key), text);
}

// One row given a text that is not a number or a boolean: the start takes 0 or false without a
// word, the push takes the same and names the key.
template <class T>
void checkRowUnreadable(std::string_view key, std::string Configuration::*text, T Settings::*member,
                        Logger& logger, const testsupport::LogCapture& log) {
  SCOPED_TRACE(std::string(key));
  // A text setting accepts whatever it is given, so it has no unreadable form and its rows are
  // skipped at compile time.
  if constexpr (!std::is_same_v<T, std::string>) {
    // The quotes make the search match the whole key and not a part of a longer one.
    const std::string quoted = "'" + std::string(key) + "'";
    Configuration c = discoveryBase();
    c.*text = "x";
    // T{} is 0 or false. The bases are 1.25, 3 and true, so this result can't be a base value left
    // in place.
    EXPECT_EQ(loadSettingsAtStart(c, {}, logger).*member, T{});
    // The startup load has to be checked before the push runs: both write to the same captured
    // log, and the push adds the line with this key.
    EXPECT_FALSE(log.contains(quoted)) << log.joined();
    EXPECT_EQ(applyPush(c, defaultSettings(), logger).*member, T{});
    EXPECT_TRUE(log.contains("handleSetSetting - Please check parameter " + quoted))
        << log.joined();
  }
}

TEST(DiscoverySettingsTest, EachRowReachesItsOwnWorkingValue) {
  Logger logger;
  testsupport::LogCapture log(logger);
// The kind is passed as an explicit template argument, so a row whose kind doesn't fit the type of
// its Settings member fails to compile.
#define CHECK_ROW(key, member, kind, ...) \
  checkRowReachesItsValue<setting_kind::kind>(#key, &Configuration::key, &Settings::member, logger);
  ARDENTIS_DISCOVERY_SETTINGS(CHECK_ROW)
#undef CHECK_ROW
  EXPECT_FALSE(log.contains("parameter 'disco")) << log.joined();
}

TEST(DiscoverySettingsTest, UnreadableTextsAreSilentAtStartAndNamedInAPush) {
  Logger logger;
  testsupport::LogCapture log(logger);
// The log is shared by all rows, which works because each row searches for its own quoted key.
#define CHECK_UNREADABLE(key, member, kind, ...) \
  checkRowUnreadable<setting_kind::kind>(#key, &Configuration::key, &Settings::member, logger, log);
  ARDENTIS_DISCOVERY_SETTINGS(CHECK_UNREADABLE)
#undef CHECK_UNREADABLE
}

// Checks the two views derived from Settings: systemThresholds for the host file and
// evaluationSettings for the evaluation.
TEST(SettingsLoadTest, ThresholdSectionsFromSettings) {
  Configuration c = fixtureConfiguration();
  c.discoMEMPFixedThreshCri = "500";
  // Turns the automatic mode off for memory alone, so the two switches checked below must differ.
  c.discoMEMPAutoThreshold = "false";
  Logger logger;
  Settings s = loadSettingsAtStart(c, {}, logger);
  auto sys = systemThresholds(s);
  EXPECT_EQ(sys.cpu.critical, 98);
  EXPECT_EQ(sys.cpu.minor, 90);
  // These sections are optional. Load average and file systems are filled for the host, while swap
  // and disk input and output have no host thresholds and stay empty.
  ASSERT_TRUE(sys.loadAvg5min && sys.fs);
  EXPECT_FALSE(sys.swap || sys.iostatRead || sys.iostatWrite);
  EXPECT_EQ(sys.fsMonitored, "/^$");
  auto e = evaluationSettings(s);
  // The evaluation gets the process list as the original comma-separated text, not as the split
  // list.
  EXPECT_EQ(e.processes, "nginx,mysqld");
  EXPECT_TRUE(e.procAuto[0]);   // cpu
  EXPECT_FALSE(e.procAuto[1]);  // mem
  // The arrays are indexed by resource: 0 is cpu, 1 is memory and 4 is disk writes, the last being
  // where the fixture's large discoIostatWritePFixedThreshMin arrives.
  EXPECT_EQ(e.procFixed[1].critical, 500);
  EXPECT_EQ(e.procFixed[4].minor, 999999999999999.0);
  EXPECT_EQ(e.discoCPUGFixed.critical, 98);
  // The fixture leaves this level empty, so the startup default of 4 is what gets passed on.
  EXPECT_EQ(e.discoPAutoThreshMaj, 4);
  EXPECT_EQ(e.notifyAfter, 2);
  EXPECT_EQ(e.name, "web-01");
}

// One writer keeps publishing snapshots whose values all derive from one counter; readers must
// only ever see whole snapshots.
TEST(SettingsHolderTest, ReadersNeverSeeAMixOfTwoSnapshots) {
  SettingsHolder holder;
  // Every field set here follows from i. For i = 7 the name is "7", the list is "7" and "7-b", and
  // the threshold is 14, so a reader can recompute them all from maxSize and notice a mix.
  auto make = [](int i) {
    Settings s;
    s.thisName = std::to_string(i);
    s.config.name = s.thisName;
    s.maxSize = i;
    s.processList = {s.thisName, s.thisName + "-b"};
    s.thisDiscoCpuPFixedThreshCri = i * 2.0;
    return s;
  };
  // The first snapshot must be in place before the readers start. A default one has no two-entry
  // process list and would be counted as bad.
  holder.publish(make(0));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = -1;
      while (!done.load()) {
        // The snapshot is fetched once per round and all comparisons use it. Calling get() for
        // each field could compare two different snapshots and report a mix that isn't there.
        auto snap = holder.get();
        int i = static_cast<int>(snap->maxSize);
        // The last condition also demands that a reader never goes back to an older snapshot: the
        // counter may stay the same or skip values, but not fall.
        if (snap->thisName != std::to_string(i) || snap->config.name != snap->thisName ||
            snap->processList.size() != 2 || snap->processList[1] != snap->thisName + "-b" ||
            snap->thisDiscoCpuPFixedThreshCri != i * 2.0 || i < last) {
          bad.fetch_add(1);
        }
        last = i;
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 3000; ++i) {
    // Alternates between replacing the snapshot and changing it through update, so both ways of
    // writing run against the readers.
    if (i % 2 == 0) {
      holder.publish(make(i));
    } else {
      holder.update([&](Settings& s) { s = make(i); });
    }
  }
  // The flag must be set before clear(), which destroys the threads and so joins them. The readers
  // watch this flag and not a stop token, so the reverse order would wait forever.
  done.store(true);
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // Guards against an empty success, where no reader ran before the writer was finished.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(holder.get()->maxSize, 3000);
}

TEST(SettingsHolderTest, UpdatesFromManyWritersAreNotLost) {
  SettingsHolder holder;
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      // Each update reads maxAge and writes it back, and this has to be one indivisible step. If
      // two writers both started from 7, both would publish 8 and one increment would be gone.
      for (int i = 0; i < 500; ++i) holder.update([](Settings& s) { s.maxAge += 1; });
    });
  }
  // Destroying the threads joins them, so all increments are done before the total is read: 4
  // writers times 500 makes 2000, counted up from 0.
  writers.clear();
  EXPECT_EQ(holder.get()->maxAge, 2000);
}

}  // namespace
}  // namespace ardentis::settings
