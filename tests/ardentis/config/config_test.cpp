/*
 * Checks how settings are decoded from JSON text, addressed by key, completed with defaults and
 * located on disk. Most checks go through the key table of configKeys() and configField(), so
 * fields are compared by key name and a failure can print the key. Decoding and defaults are
 * tested apart: decodeConfig() leaves an absent setting empty, and applyDefaults() fills the empty
 * ones later. The file tests put getConfigService() on top of the same decoding and check what it
 * returns and prints on failure.
 */
#include "ardentis/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace ardentis {
namespace {

namespace fs = std::filesystem;

// Keys match without regard to case, unknown keys and nulls are skipped, and the later of two
// matching keys wins. Text after the first complete JSON value is ignored, even if it is not JSON.
// Each value must be a string: 8070 without quotes is an error, and the message names the field in
// its own spelling, PortAPI, even when the text said portapi.
TEST(ConfigTest, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::pair<std::string, std::string>> fields;  // expected non-empty fields
    std::string errorPart;                                    // expected in the error text
  };
  const std::vector<Case> cases = {
      {"{}", true, {}, ""},
      {R"({"PortAPI":"9000","HTTPS":"true","RunUser":"svc"})",
       true,
       {{"PortAPI", "9000"}, {"HTTPS", "true"}, {"RunUser", "svc"}},
       ""},
      {R"({"portapi":"1","https":"TRUE","NAME":"host-a","DiscoCPUGFixedThreshCri":"97"})",
       true,
       {{"PortAPI", "1"}, {"HTTPS", "TRUE"}, {"name", "host-a"}, {"discoCPUGFixedThreshCri", "97"}},
       ""},
      {R"({"unknown":5,"other":{"a":1},"name":"n"})", true, {{"name", "n"}}, ""},
      {R"({"name":null,"ip":"10.0.0.1"})", true, {{"ip", "10.0.0.1"}}, ""},
      {R"({"name":"first"} {"name":"second"})", true, {{"name", "first"}}, ""},
      {"{\"name\":\"a\"}\nthis is not json", true, {{"name", "a"}}, ""},
      {R"({"name":"x","NAME":"y"})", true, {{"name", "y"}}, ""},
      {R"({"processes":"sshd, cron","webserver":"10.0.0.5:8080"})",
       true,
       {{"processes", "sshd, cron"}, {"webserver", "10.0.0.5:8080"}},
       ""},
      {R"({"PortAPI":8070})", false, {}, "cannot unmarshal number into field Config.PortAPI"},
      {R"({"portapi":8070})", false, {}, "cannot unmarshal number into field Config.PortAPI"},
      {R"({"HTTPS":true})", false, {}, "cannot unmarshal bool into field Config.HTTPS"},
      {R"({"tags":["a"]})", false, {}, "cannot unmarshal array into field Config.tags"},
      {R"({"tags":{"a":"b"}})", false, {}, "cannot unmarshal object into field Config.tags"},
      {R"(["name"])", false, {}, "cannot unmarshal array into value of type Config"},
      {R"("text")", false, {}, "cannot unmarshal string into value of type Config"},
      {"", false, {}, "parse error"},
      {"   ", false, {}, "parse error"},
      {R"({"name":"x",})", false, {}, "parse error"},
      {"name=x", false, {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeConfig(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!c.ok) {
      EXPECT_NE(got.error().find(c.errorPart), std::string::npos) << got.error();
      // A failed result holds no Config, so the comparison below must be skipped.
      continue;
    }
    // Starts from an untouched Config and sets the listed fields. All keys are then compared, so a
    // value that landed in the wrong field shows up as well as a missing one.
    Config expected;
    for (const auto& [k, v] : c.fields) *configField(expected, k) = v;
    for (const auto& key : configKeys()) {
      EXPECT_EQ(*configField(*got, key.key), *configField(expected, key.key)) << key.key;
    }
  }
}

// Writes a different value through each key, so that two keys sharing one field would overwrite
// each other. The members read back directly below tie a key to the field of the same name.
TEST(ConfigTest, KeysAreUniqueAndAddressTheirOwnField) {
  std::set<std::string> seen;
  Config c;
  for (const auto& key : configKeys()) {
    // insert() reports false in second when the key was already there, which catches a duplicate
    // in the table.
    EXPECT_TRUE(seen.insert(std::string(key.key)).second) << key.key;
    *configField(c, key.key) = std::string(key.key) + "-value";
  }
  // This count and the first and last keys below must be updated when a setting is added at either
  // end or removed.
  EXPECT_EQ(seen.size(), 93u);
  EXPECT_EQ(configKeys().front().key, "HTTPS");
  EXPECT_EQ(configKeys().back().key, "initialAdminXMVEmail");
  EXPECT_EQ(c.discoLoadAvg5minGFixedThreshMaj, "discoLoadAvg5minGFixedThreshMaj-value");
  EXPECT_EQ(c.smtpPwd, "smtpPwd-value");
  EXPECT_EQ(configField(c, "portapi"), nullptr);  // exact lookup
  // Comparing addresses shows that the folded lookup returns the field itself, not a copy of its
  // value.
  EXPECT_EQ(configFieldFolded(c, "portapi"), &c.PortAPI);
  EXPECT_EQ(configField(c, "nope"), nullptr);
}

// Three fields are set beforehand and must come through unchanged. The default works per field,
// not per group: discoCPUPFixedThreshCri keeps its 50 while its Maj and Min neighbours still get
// 96 and 90.
TEST(ConfigTest, ApplyDefaultsFillsOnlyEmptyFields) {
  Config c;
  c.sched = "5MIN";
  c.maxSize = "not-a-number";  // kept as is: values are not validated here
  c.discoCPUPFixedThreshCri = "50";
  applyDefaults(c, "host-1");
  const std::string never = "999999999999999.00";
  // An empty expected value means that the setting has no default and stays empty. "location"
  // takes the host name passed to applyDefaults(), while "name" does not.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sched", "5MIN"},
      {"description", "Kelvoran Pelorin"},
      {"logLevel", "info"},
      {"maxBackups", "5"},
      {"maxSize", "not-a-number"},
      {"maxAge", "28"},
      {"logCompress", "true"},
      {"location", "host-1"},
      {"nbDaysBackup", "336"},
      {"backupInterval", "24"},
      {"tags", ""},
      {"discoCapInterval", "5"},
      {"discoCPUGFixedThreshCri", "98"},
      {"discoCPUGFixedThreshMaj", "96"},
      {"discoCPUGFixedThreshMin", "90"},
      {"discoMEMGFixedThreshCri", "98"},
      {"discoMEMGFixedThreshMaj", "96"},
      {"discoMEMGFixedThreshMin", "90"},
      {"discoLoadAvg5minGFixedThreshCri", "200"},
      {"discoLoadAvg5minGFixedThreshMaj", "150"},
      {"discoLoadAvg5minGFixedThreshMin", "100"},
      {"discoFSGFixedThreshCri", "98"},
      {"discoFSGFixedThreshMaj", "96"},
      {"discoFSGFixedThreshMin", "90"},
      {"discoFSGMonitored", "/^$"},
      {"discoPAutoThresholdRange", "24"},
      {"discoPAutoThreshCri", "6"},
      {"discoPAutoThreshMaj", "4"},
      {"discoPAutoThreshMin", "2"},
      {"discoCPUPAutoThreshold", "true"},
      {"discoMEMPAutoThreshold", "true"},
      {"discoSWAPPAutoThreshold", "true"},
      {"discoIostatReadPAutoThreshold", "true"},
      {"discoIostatWritePAutoThreshold", "true"},
      {"discoCPUPFixedThreshCri", "50"},
      {"discoCPUPFixedThreshMaj", "96"},
      {"discoCPUPFixedThreshMin", "90"},
      {"discoMEMPFixedThreshCri", never},
      {"discoMEMPFixedThreshMaj", never},
      {"discoMEMPFixedThreshMin", never},
      {"discoSWAPPFixedThreshCri", never},
      {"discoSWAPPFixedThreshMaj", never},
      {"discoSWAPPFixedThreshMin", never},
      {"discoIostatReadPFixedThreshCri", never},
      {"discoIostatReadPFixedThreshMaj", never},
      {"discoIostatReadPFixedThreshMin", never},
      {"discoIostatWritePFixedThreshCri", never},
      {"discoIostatWritePFixedThreshMaj", never},
      {"discoIostatWritePFixedThreshMin", never},
      {"HTTPS", ""},
      {"PortAPI", ""},
      {"RunUser", ""},
      {"name", ""},
      {"ip", ""},
      {"webserver", ""},
      {"processes", ""},
      {"ports", ""},
      {"emailOnF", ""},
      {"smtpPort", ""},
      {"initialAdminPassword", ""},
  };
  for (const auto& [k, v] : expected) EXPECT_EQ(*configField(c, k), v) << k;
}

// The part after the last dot is replaced by json, so a.b.c becomes a.b.json; a name without a dot
// gets .json added.
TEST(ConfigTest, PathFromExecutableName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/x/ardentis", "/opt/x/ardentis.json"},
      {"/opt/x/ardentis.bin", "/opt/x/ardentis.json"},
      {"/opt/x/a.b.c", "/opt/x/a.b.json"},
      {"/usr/local/kelvoran/agent", "/usr/local/kelvoran/agent.json"},
  };
  for (const auto& [exe, json] : cases) EXPECT_EQ(configPathFor(exe), json) << exe;
  auto own = getConfigPath();
  ASSERT_TRUE(own) << own.error();
  // This expects the test program itself to be called test_ardentis_config, so renaming the build
  // target breaks it.
  EXPECT_EQ(fs::path(*own).filename(), "test_ardentis_config.json");
}

TEST(ConfigTest, ReadingFiles) {
  std::string tmpl = (fs::temp_directory_path() / "cfg-XXXXXX").string();
  // mkdtemp() replaces the XXXXXX in place, so it needs a writable buffer, not a literal.
  std::string dir = mkdtemp(tmpl.data());
  std::string good = dir + "/good.json", bad = dir + "/bad.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read below.
  std::ofstream(good) << R"({"HTTPS":"true","PortAPI":"8443"})";
  std::ofstream(bad) << R"({"PortAPI":8070})";

  auto cfg = getConfigService(good);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->HTTPS, "true");
  EXPECT_EQ(cfg->PortAPI, "8443");

  auto missing = getConfigService(dir + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + dir + "/none.json: no such file or directory");

  // The capture surrounds just this one call and is ended before the checks, so a failed check
  // can't leave standard output redirected.
  testing::internal::CaptureStdout();
  auto decoded = getConfigService(bad);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(decoded);
  // The printed line must carry the same error text as the returned one, so the caller and the
  // console agree.
  EXPECT_EQ(out,
            "==> Error decoding the ardentis.json config file. Make sure it is a json file. "
            "Error: " +
                decoded.error() + "\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ardentis
