#include "ardentis/log/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ardentis/log/logger.h"
#include "common/clock.h"
#include "support/files.h"

namespace ardentis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rotlog-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using testsupport::readFile;

std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = 0;
  gzerror(gz, &err);
  gzclose(gz);
  if (n < 0) return "<corrupt>";
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

// Sequence numbers of the "line N xxx" messages in a block of log text, in file order. Every
// line must be whole: time, level and a quoted message ending in the padding.
std::vector<long> sequence(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  std::string l;
  const std::string mid = "\" level=info msg=\"line ";
  while (std::getline(in, l)) {
    auto p = l.find(mid);
    bool ok = l.starts_with("time=\"") && p != std::string::npos && l.ends_with("x\"");
    size_t digits = 0;
    if (ok) {
      size_t q = p + mid.size();
      while (q + digits < l.size() && std::isdigit(static_cast<unsigned char>(l[q + digits])))
        ++digits;
      ok = digits > 0 && l[q + digits] == ' ';
      if (ok) out.push_back(std::stol(l.substr(q, digits)));
    }
    if (!ok) {
      ADD_FAILURE() << "malformed line: " << l.substr(0, 120);
      return out;
    }
  }
  return out;
}

// pelorin-YYYY-MM-DDTHH-MM-SS.mmm.log[.gz]
bool isRotatedName(const std::string& name) {
  static const std::string shape = "pelorin-dddd-dd-ddTdd-dd-dd.ddd.log";
  std::string n = name.ends_with(".gz") ? name.substr(0, name.size() - 3) : name;
  if (n.size() != shape.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(n[i])) : n[i] != shape[i])
      return false;
  }
  return true;
}

TEST(RotatingFileTest, RotatedNameIsUtcWithMilliseconds) {
  EXPECT_EQ(RotatingFileSink::rotatedName("/x/log/pelorin.log", utc(2024, 5, 1, 8, 20, 30, 123)),
            "/x/log/pelorin-2024-05-01T08-20-30.123.log");
  EXPECT_EQ(RotatingFileSink::rotatedName("pelorin.log", utc(1999, 12, 31, 23, 59, 59, 7)),
            "pelorin-1999-12-31T23-59-59.007.log");
}

// 5 MB of lines through the logger into a 1 MB file keeping two backups: the current file and at
// most two rotated ones remain, compressed when asked, and together they hold the newest lines
// without a gap.
TEST(RotatingFileTest, FiveMegabytesWithMaxSizeOneAndTwoBackups) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    TempDir tmp;
    std::string file = tmp.path() + "/log/pelorin.log";
    Logger logger;
    auto sinkOwned = std::make_unique<RotatingFileSink>(RotatingFileOptions{
        .filename = file, .maxSizeMB = 1, .maxBackups = 2, .compress = compress});
    RotatingFileSink* sink = sinkOwned.get();
    logger.setSink(std::move(sinkOwned));
    const std::string pad(150, 'x');
    long written = 0;
    size_t bytes = 0;
    while (bytes < 5u * 1024 * 1024) {
      std::string msg = "line " + std::to_string(++written) + " " + pad;
      bytes += msg.size() + 60;
      logger.info("{}", msg);
    }
    sink->waitIdle();

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path() + "/log")) {
      names.push_back(e.path().filename().string());
    }
    ASSERT_TRUE(fs::exists(file));
    EXPECT_LE(names.size(), 3u);
    EXPECT_GE(names.size(), 3u) << "5 MB must have rotated at least twice";
    EXPECT_LE(fs::file_size(file), 1024u * 1024u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(tmp.path() + "/log"), 0755u);

    auto rotated = sink->rotatedFiles();  // newest first
    ASSERT_EQ(rotated.size(), 2u);
    std::string all;
    for (auto it = rotated.rbegin(); it != rotated.rend(); ++it) {
      std::string name = fs::path(it->path).filename().string();
      EXPECT_TRUE(isRotatedName(name)) << name;
      EXPECT_EQ(it->compressed, compress) << name;
      EXPECT_EQ(name.ends_with(".gz"), compress) << name;
      std::string content = compress ? gunzip(it->path) : readFile(it->path);
      EXPECT_LE(content.size(), 1024u * 1024u);
      EXPECT_GT(content.size(), 900u * 1024u);
      all += content;
    }
    all += readFile(file);
    auto seq = sequence(all);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), written);
    for (size_t i = 1; i < seq.size(); ++i) ASSERT_EQ(seq[i], seq[i - 1] + 1) << "gap at " << i;
  }
}

TEST(RotatingFileTest, AppendsToExistingFileAndKeepsItsModeAtRotation) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/log");
  std::string file = tmp.path() + "/log/pelorin.log";
  { std::ofstream(file) << "earlier line\n"; }
  ::chmod(file.c_str(), 0640);
  common::FakeClock clock(utc(2024, 5, 1, 8, 20, 30, 123));
  RotatingFileSink sink({.filename = file, .clock = &clock});
  sink.write("next line\n");
  EXPECT_EQ(readFile(file), "earlier line\nnext line\n");

  ASSERT_TRUE(sink.rotate());
  sink.write("after rotation\n");
  std::string rotated = tmp.path() + "/log/pelorin-2024-05-01T08-20-30.123.log";
  EXPECT_EQ(readFile(rotated), "earlier line\nnext line\n");
  EXPECT_EQ(readFile(file), "after rotation\n");
  EXPECT_EQ(modeOf(file), 0640u);

  // A second rotation in the same millisecond must not overwrite the first rotated file.
  ASSERT_TRUE(sink.rotate());
  sink.waitIdle();
  EXPECT_EQ(readFile(rotated), "earlier line\nnext line\n");
  EXPECT_EQ(readFile(tmp.path() + "/log/pelorin-2024-05-01T08-20-30.124.log"), "after rotation\n");
}

TEST(RotatingFileTest, NewFileAndFolderModesIgnoreUmask) {
  TempDir tmp;
  mode_t old = ::umask(077);
  {
    RotatingFileSink sink({.filename = tmp.path() + "/deep/log/pelorin.log"});
    sink.write("x\n");
  }
  ::umask(old);
  EXPECT_EQ(modeOf(tmp.path() + "/deep/log"), 0755u);
  EXPECT_EQ(modeOf(tmp.path() + "/deep/log/pelorin.log"), 0600u);
}

TEST(RotatingFileTest, MaxAgeRemovesOldRotatedFiles) {
  TempDir tmp;
  std::string dir = tmp.path() + "/log";
  fs::create_directories(dir);
  const std::vector<std::string> old = {"pelorin-2024-04-01T00-00-00.000.log",
                                        "pelorin-2024-04-20T00-00-00.000.log.gz"};
  const std::vector<std::string> recent = {"pelorin-2024-04-29T12-00-00.000.log"};
  const std::vector<std::string> foreign = {"pelorin-notatime.log",
                                            "other-2020-01-01T00-00-00.000.log", "sondrel.log"};
  for (const auto& n : old) std::ofstream(dir + "/" + n) << "old\n";
  for (const auto& n : recent) std::ofstream(dir + "/" + n) << "recent\n";
  for (const auto& n : foreign) std::ofstream(dir + "/" + n) << "keep\n";
  common::FakeClock clock(utc(2024, 5, 1, 0, 0, 0, 0));
  RotatingFileSink sink({.filename = dir + "/pelorin.log", .maxAgeDays = 3, .clock = &clock});
  sink.write("line\n");
  sink.waitIdle();
  for (const auto& n : old) EXPECT_FALSE(fs::exists(dir + "/" + n)) << n;
  for (const auto& n : recent) EXPECT_TRUE(fs::exists(dir + "/" + n)) << n;
  for (const auto& n : foreign) EXPECT_TRUE(fs::exists(dir + "/" + n)) << n;
}

TEST(RotatingFileTest, SizeAndAgeBeyondTheRangeAreClamped) {
  struct Case {
    int64_t maxSizeMB;
    int maxAgeDays;
    int64_t wantBytes;
    int wantAge;
    size_t notes;
  } cases[] = {
      {10, 28, 10 * 1048576, 28, 0},
      {0, 0, 100 * 1048576, 0, 0},  // 0 means 100 MB and no age limit
      {kMaxLogSizeMB, kMaxLogAgeDays, kMaxLogSizeMB * 1048576, kMaxLogAgeDays, 0},
      // 2^44 MB is 2^64 bytes: the byte count wrapped to 0 and every line rotated.
      {int64_t{17592186044416}, 28, kMaxLogSizeMB * 1048576, 28, 1},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int>::max(),
       kMaxLogSizeMB * 1048576, kMaxLogAgeDays, 2},
  };
  for (const auto& c : cases) {
    RotatingFileOptions o{
        .filename = "x/pelorin.log", .maxSizeMB = c.maxSizeMB, .maxAgeDays = c.maxAgeDays};
    auto notes = clampRotationLimits(o);
    EXPECT_EQ(notes.size(), c.notes) << c.maxSizeMB;
    EXPECT_EQ(o.maxAgeDays, c.wantAge) << c.maxSizeMB;
    RotatingFileSink sink(RotatingFileOptions{
        .filename = "x/pelorin.log", .maxSizeMB = c.maxSizeMB, .maxAgeDays = c.maxAgeDays});
    EXPECT_EQ(sink.maxBytes(), c.wantBytes) << c.maxSizeMB;
  }
  RotatingFileOptions o{.filename = "x/pelorin.log", .maxSizeMB = 17592186044416};
  auto notes = clampRotationLimits(o);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "Please check parameter 'maxSize': 17592186044416 megabytes is beyond the largest log "
            "file size, 1048576 megabytes is used");
}

TEST(RotatingFileTest, HugeSizeAndAgeNeitherRotateEveryLineNorDropRotatedFiles) {
  TempDir tmp;
  std::string dir = tmp.path() + "/log";
  fs::create_directories(dir);
  const std::string recent = "pelorin-2024-04-29T12-00-00.000.log";
  std::ofstream(dir + "/" + recent) << "recent\n";
  common::FakeClock clock(utc(2024, 5, 1, 0, 0, 0, 0));
  {
    RotatingFileSink sink({.filename = dir + "/pelorin.log",
                           .maxSizeMB = 17592186044416,
                           .maxAgeDays = std::numeric_limits<int>::max(),
                           .clock = &clock});
    for (int i = 0; i < 20; ++i) sink.write("time=\"t\" level=info msg=\"line\"\n");
    sink.waitIdle();
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"pelorin.log", recent}));
}

TEST(RotatingFileTest, ConcurrentWritersNeverSplitALine) {
  TempDir tmp;
  std::string file = tmp.path() + "/log/pelorin.log";
  Logger logger;
  auto owned = std::make_unique<RotatingFileSink>(
      RotatingFileOptions{.filename = file, .maxSizeMB = 1, .maxBackups = 0});
  RotatingFileSink* sink = owned.get();
  logger.setSink(std::move(owned));
  constexpr int kThreads = 4, kLines = 4000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i)
          logger.info("line {} {}", t * kLines + i, std::string(120, 'x'));
      });
    }
  }
  sink->waitIdle();
  std::string all;
  auto rotated = sink->rotatedFiles();
  EXPECT_GE(rotated.size(), 1u);
  for (const auto& r : rotated) all += readFile(r.path);
  all += readFile(file);
  auto seq = sequence(all);
  std::set<long> seen(seq.begin(), seq.end());
  EXPECT_EQ(seq.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace ardentis
