// Input files: the two list readers, their defaults, and the threshold files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "collector/collector/thresholds.h"
#include "collector/config/lists.h"
#include "test_util.h"

using namespace sondrel;
using sondrel::testing::Captured;
using sondrel::testing::TempDir;

namespace {

// The text of one list file and the map it must load into, from name to tags in file order.
struct ProcessCase {
  std::string file;
  config::ProcessList want;
};

TEST(LoadProcessList, LineRules) {
  // The first colon ends the name, the next one ends the tags, and commas split what lies between.
  // So "python:db:ignored" keeps only db. "redis:" yields one empty tag while "redis" yields none,
  // and blank lines yield no entry, though ":orphan" yields an entry with an empty name.
  const ProcessCase cases[] = {
      {"  nginx : web , frontend  \n", {{"nginx", {"web", "frontend"}}}},
      {"python:db:ignored\n", {{"python", {"db"}}}},
      {"redis:\n", {{"redis", {""}}}},
      {"redis\n", {{"redis", {}}}},
      {":orphan\n", {{"", {"orphan"}}}},
      {"java\r\n\r\n   \n\tnode\t\n", {{"java", {}}, {"node", {}}}},
      {"a:x\na:y,z\n", {{"a", {"y", "z"}}}},  // a later line replaces an earlier one
      {"last-line-without-end", {{"last-line-without-end", {}}}},
      {"\n", {}},
      {"", {}},
      {"CaseKept: T1 ,, T2\n", {{"CaseKept", {"T1", "", "T2"}}}},
  };
  for (auto& c : cases) {
    // A fresh directory for each row, so no row can read the file of the one before.
    TempDir dir;
    dir.write("p.txt", c.file);
    auto got = config::LoadProcessList(dir / "p.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want) << "file: " << c.file;
  }
}

TEST(LoadPortList, KeysMustBeIntegers) {
  TempDir dir;
  // "+80" loads as 80 and "-1" stays, so a key has to be an integer but not a valid port number.
  // "http" is no integer and the twenty-digit number does not fit in 64 bits; both lines are
  // dropped without failing the load.
  dir.write("ports.txt",
            "8080: web\n+80\nhttp: skipped\n-1\n 443 : tls , edge \n99999999999999999999\n");
  auto got = config::LoadPortList(dir / "ports.txt");
  ASSERT_TRUE(got) << got.error().message;
  config::PortList want{{8080, {"web"}}, {80, {}}, {-1, {}}, {443, {"tls", "edge"}}};
  EXPECT_EQ(*got, want);
}

TEST(LoadLists, MissingFileIsEmptyWithoutError) {
  TempDir dir;
  auto p = config::LoadProcessList(dir / "none.txt");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  auto q = config::LoadPortList(dir / "none.txt");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->empty());
}

TEST(LoadLists, LineLengthLimit) {
  TempDir dir;
  std::string ok(config::kMaxLineLength, 'a');
  // The line end does not count towards the limit: the name alone has the full permitted length,
  // and the carriage return and newline come on top.
  dir.write("ok.txt", "x\n" + ok + "\r\n");
  auto p = config::LoadProcessList(dir / "ok.txt");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->size(), 2u);
  // One character more fails the whole load, including the good line "x" before it.
  dir.write("long.txt", "x\n" + ok + "b\n");
  auto q = config::LoadProcessList(dir / "long.txt");
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message.find("65535"), std::string::npos);
  // The limit applies before keys are looked at: neither line is a valid port key, yet the result
  // is an error and not an empty list.
  EXPECT_FALSE(config::LoadPortList(dir / "long.txt"));
}

TEST(LoadLists, UnreadableFileIsAnError) {
  TempDir dir;
  // A directory exists but cannot be read as a file, which separates this error from the absent
  // file that counts as empty.
  std::filesystem::create_directories(dir / "adir");
  EXPECT_FALSE(config::LoadProcessList(dir / "adir"));
  EXPECT_FALSE(config::LoadPortList(dir / "adir"));
}

TEST(DefaultProcessList, FortyOneNamesWithoutTags) {
  auto d = config::DefaultProcessList();
  EXPECT_EQ(d.size(), 41u);
  for (const char* n : {"python", "nginx", "sshd", "zabbix_java", "grafana", "influxdb"}) {
    ASSERT_TRUE(d.contains(n)) << n;
    EXPECT_TRUE(d.at(n).empty());
  }
}

// Addresses and ports in /proc/net/tcp are hexadecimal. Row 0 listens (state 0A) on 1F90, which is
// 8080; row 1 is established (01) on 0016, which is 22; row 2 is in TIME_WAIT (06) on 0017, which
// is 23 and must not show up.
const char* kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11 1\n"
    "   1: 0100007F:0016 0100007F:D000 01 00000000:00000000 00:00000000 00000000 0 0 12 1\n"
    "   2: 0100007F:0017 0100007F:D001 06 00000000:00000000 00:00000000 00000000 0 0 13 1\n";
// One IPv6 listener on port 1538 hexadecimal, which is 5432.
const char* kTcp6 =
    "  sl  local_address remote_address st tx_queue rx_queue tr tm->when retrnsmt uid timeout "
    "inode\n"
    "   0: 00000000000000000000000000000000:1538 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000 0 0 14 1\n";

TEST(DefaultPortList, ListenAndEstablishedOnly) {
  TempDir proc;
  proc.write("net/tcp", kTcp4);
  proc.write("net/tcp6", kTcp6);
  // Only local ports count: the remote ends D000 and D001 are absent, and so is 23 because of its
  // state.
  config::PortList want{{8080, {}}, {22, {}}, {5432, {}}};
  EXPECT_EQ(config::DefaultPortList(proc.path()), want);
  // Without the net files the result is an empty list, not a failure.
  TempDir empty;
  EXPECT_TRUE(config::DefaultPortList(empty.path()).empty());
}

TEST(LoadConfig, FallsBackPerFile) {
  TempDir proc;
  proc.write("net/tcp", kTcp4);
  TempDir data;
  // The agent's form of an empty setting: one empty line.
  data.write("process_list.txt", "\n");
  // Both lines are dropped as keys, so the loaded list is empty and the ports come from the proc
  // folder instead.
  data.write("port_list.txt", "http\nsmtp\n");  // no valid key at all
  auto c = config::LoadConfig(data.path(), proc.path());
  EXPECT_EQ(c.processes, config::DefaultProcessList());
  EXPECT_EQ(c.ports, (config::PortList{{8080, {}}, {22, {}}}));

  // With a usable entry in each file the defaults are replaced, not merged: one process and one
  // port remain.
  data.write("process_list.txt", "nginx:web\n");
  data.write("port_list.txt", "443\n");
  c = config::LoadConfig(data.path(), proc.path());
  EXPECT_EQ(c.processes, (config::ProcessList{{"nginx", {"web"}}}));
  EXPECT_EQ(c.ports, (config::PortList{{443, {}}}));

  // Longer than the limit of 65535, so this load fails with an error; the result is still the
  // default list.
  std::string tooLong(70000, 'x');
  data.write("process_list.txt", tooLong);
  c = config::LoadConfig(data.path(), proc.path());
  EXPECT_EQ(c.processes, config::DefaultProcessList());

  // The data folder itself does not exist, so both lists fall back: 41 default names, and ports
  // 8080 and 22 from the table above.
  TempDir nothing;
  c = config::LoadConfig(nothing / "data", proc.path());
  EXPECT_EQ(c.processes.size(), 41u);
  EXPECT_EQ(c.ports.size(), 2u);
}

// A list planted as a link (to a file only root may read, say) is named and never read; the run
// goes on with the defaults, as with any unreadable list.
TEST(LoadConfig, RefusesALinkedListAndNamesIt) {
  TempDir proc;
  proc.write("net/tcp", kTcp4);
  TempDir data;
  TempDir elsewhere;
  elsewhere.write("secret", "root-only-line\n");
  // The link target exists and holds a valid name, so only the refusal of links can explain the
  // defaults below.
  std::filesystem::create_symlink(elsewhere / "secret", data / "process_list.txt");
  data.write("port_list.txt", "443\n");
  auto c = config::LoadConfig(data.path(), proc.path());
  EXPECT_EQ(c.processes, config::DefaultProcessList());
  // The refused process list does not affect the port list, which is still read from its own file.
  EXPECT_EQ(c.ports, (config::PortList{{443, {}}}));
  // Comparing the whole vector also shows that the port list added no error of its own.
  EXPECT_EQ(c.errors, std::vector<std::string>{"open " + (data / "process_list.txt").string() +
                                               ": refused: a symbolic link"});
  // A missing or empty list is no error.
  std::filesystem::remove(data / "process_list.txt");
  data.write("port_list.txt", "\n");
  EXPECT_TRUE(config::LoadConfig(data.path(), proc.path()).errors.empty());
}

// ---- thresholds ---------------------------------------------------------------------------

TEST(GetThresholdLevel, StrictlyAboveReachesTheLevel) {
  // The three limits are minor, major and critical. 97 is above 96 but not above 98, so it is
  // MAJOR and reports 96; exactly 96 is still MINOR and reports 90.
  collector::ThresholdLevel t{90, 96, 98};
  struct Case {
    double value;
    const char* level;
    // The limit of the level that was reached, or 0 for OK.
    double crossed;
  } cases[] = {{97, "MAJOR", 96},       {96, "MINOR", 90},    {98, "MAJOR", 96},
               {98.01, "CRITICAL", 98}, {90, "OK", 0},        {90.0001, "MINOR", 90},
               {-5, "OK", 0},           {1e9, "CRITICAL", 98}};
  for (auto& c : cases) {
    auto got = collector::GetThresholdLevel(c.value, t);
    EXPECT_EQ(got.level, c.level) << c.value;
    EXPECT_EQ(got.threshold, c.crossed) << c.value;
  }
  // All-zero levels: anything above 0 is CRITICAL.
  EXPECT_EQ(collector::GetThresholdLevel(0.01, {}).level, "CRITICAL");
  // Zero is not strictly above zero, so unset limits stay quiet for an idle value.
  EXPECT_EQ(collector::GetThresholdLevel(0, {}).level, "OK");
}

TEST(MaxSeverity, HighestRankFirstOnTie) {
  using V = std::vector<std::string>;
  // With nothing to rank the answer is OK, not an empty word.
  EXPECT_EQ(collector::MaxSeverity(V{}), "OK");
  EXPECT_EQ(collector::MaxSeverity(V{"OK", "MINOR", "CRITICAL", "MAJOR"}), "CRITICAL");
  EXPECT_EQ(collector::MaxSeverity(V{"MINOR", "MAJOR", "MINOR"}), "MAJOR");
  // Unknown words rank like OK; on a tie the first one stays.
  EXPECT_EQ(collector::MaxSeverity(V{"WEIRD", "OK"}), "WEIRD");
}

TEST(LoadThresholds, ReadsSectionsAndIgnoresUnknownKeys) {
  TempDir dir;
  dir.write("t.json", R"({
    "cpu_thresholds": {"minor": 90, "major": 96, "critical": 98},
    "mem_thresholds": {"minor": 70.5, "major": 80, "critical": 90},
    "FS_Thresholds": {"minor": 1, "major": 2, "critical": 3},
    "fs_monitored": "^/$, ^/data$",
    "something_else": [1, 2]
  })");
  // The array under something_else has a shape no threshold section has, and must not fail the
  // load.
  auto t = collector::LoadThresholds(dir / "t.json");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->cpu_thresholds.major, 96);
  EXPECT_EQ(t->mem_thresholds.minor, 70.5);
  EXPECT_EQ(t->fs_thresholds.critical, 3);        // key names match ignoring case
  EXPECT_EQ(t->loadAvg5min_thresholds.minor, 0);  // missing section stays at zero
  EXPECT_EQ(t->fs_monitored, "^/$, ^/data$");
}

TEST(LoadThresholds, ErrorTexts) {
  TempDir dir;
  auto path = (dir / "t.json").string();
  // Has to run before t.json is first written further down, or the open would succeed.
  auto missing = collector::LoadThresholds(dir / "t.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("error opening thresholds file " + path + ": "))
      << missing.error().message;

  // A directory can be opened but not read, which leads to the reading error instead of the
  // opening one.
  std::filesystem::create_directories(dir / "d.json");
  auto unreadable = collector::LoadThresholds(dir / "d.json");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("error reading thresholds file " +
                                                     (dir / "d.json").string() + ": "))
      << unreadable.error().message;

  // Covers an empty file, cut-off JSON, a word where a number belongs, a number in place of a
  // section, a top-level array and a number in place of text. A wrong type is an error here, not a
  // value left at zero.
  for (const char* bad : {"", "{", "{\"cpu_thresholds\": {\"minor\": \"high\"}}",
                          "{\"cpu_thresholds\": 5}", "[1,2]", "{\"fs_monitored\": 3}"}) {
    dir.write("t.json", bad);
    auto e = collector::LoadThresholds(dir / "t.json");
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().message.starts_with("error parsing thresholds from " + path + ": "))
        << e.error().message;
  }
}

TEST(LoadProcThresholds, FirstObjectWithTheNameWins) {
  TempDir dir;
  // nginx appears in two objects; the first gives critical 3 and the second 9, so a result of 9
  // would mean that a later entry replaced an earlier one.
  dir.write("p.json", R"({"procThresholds": [
      {"nginx": {"cpu_thresholds": {"minor": 1, "major": 2, "critical": 3}}},
      {"java": {"swap_thresholds": {"minor": 10, "major": 20, "critical": 30}},
       "nginx": {"cpu_thresholds": {"minor": 7, "major": 8, "critical": 9}}},
      {"nginx:web": {"cpu_thresholds": {"minor": 4, "major": 5, "critical": 6}}}
  ]})");
  Captured out;
  auto n = collector::LoadProcThresholds("nginx", dir / "p.json", out.file());
  EXPECT_TRUE(n.found);
  EXPECT_EQ(n.thresholds.cpu_thresholds.critical, 3);
  auto j = collector::LoadProcThresholds("java", dir / "p.json", out.file());
  EXPECT_TRUE(j.found);
  EXPECT_EQ(j.thresholds.swap_thresholds.major, 20);
  // Process names must match in case, unlike the section keys in the thresholds file.
  EXPECT_FALSE(collector::LoadProcThresholds("Java", dir / "p.json", out.file()).found);
  EXPECT_FALSE(collector::LoadProcThresholds("redis", dir / "p.json", out.file()).found);
  // A name that is not listed is a normal result and prints nothing.
  EXPECT_EQ(out.text(), "");
}

TEST(LoadProcThresholds, BadFilesPrintAndFindNothing) {
  TempDir dir;
  Captured out;
  auto r = collector::LoadProcThresholds("nginx", dir / "missing.json", out.file());
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(out.text().starts_with("\n ==> Error reading JSON file: ")) << out.text();

  dir.write("bad.json", "{\"procThresholds\": [");
  // Each failing call gets its own capture, since starts_with looks at the beginning of the output
  // only.
  Captured out2;
  EXPECT_FALSE(collector::LoadProcThresholds("nginx", dir / "bad.json", out2.file()).found);
  EXPECT_TRUE(out2.text().starts_with("\n ==> Error unmarshalling JSON: ")) << out2.text();

  // Valid JSON, but an object where a list belongs; it is reported in the same way as broken JSON.
  dir.write("wrong.json", "{\"procThresholds\": {\"nginx\": {}}}");
  Captured out3;
  EXPECT_FALSE(collector::LoadProcThresholds("nginx", dir / "wrong.json", out3.file()).found);
  EXPECT_TRUE(out3.text().starts_with("\n ==> Error unmarshalling JSON: ")) << out3.text();
}

}  // namespace
