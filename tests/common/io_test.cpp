/*
 * Checks the file helpers against a real filesystem: bounded reads, opening for writing, atomic
 * replacement and copying, and capped capture of output. Each file test builds its own TempDir
 * with regular files, links, FIFOs or folders, calls a helper, then looks at the result with
 * slurp, entries and modeOf, which do not use the helpers under test. Refusals are compared by
 * message, and the target is read again to show that it was left alone. Some tests change the
 * process-wide umask and put it back, so they must not run in parallel threads.
 */
#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place and creates the folder, so it needs a writable
    // buffer and not a temporary path.
    std::string tmpl = (fs::temp_directory_path() / "common-io-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory_iterator promises no order. The tests use the list to show that no
// temporary file was left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat looks at the path itself, so a link would show its own mode and not that of its target.
// The mask drops the file type bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ReadFile, RegularFilesWithinTheLimitOnly) {
  TempDir dir;
  std::ofstream(dir / "small") << "hello";
  // One byte over the limit of 1000. The last check of this test reads the same file with a limit
  // of 1001, so a size equal to the limit is accepted.
  std::ofstream(dir / "big") << std::string(1001, 'x');
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "small", dir / "link");

  const common::ReadOptions limit{.maxBytes = 1000};
  EXPECT_EQ(common::readFile(dir / "small", limit).value(), "hello");
  // Links are followed unless noFollow is set; the last case below reads the same link with it and
  // is refused.
  EXPECT_EQ(common::readFile(dir / "link", limit).value(), "hello");
  struct Case {
    std::string name;
    common::ReadOptions options;
    std::string error;
  } cases[] = {
      {"missing", limit, "open " + (dir / "missing") + ": no such file or directory"},
      {"big", limit, "read " + (dir / "big") + ": file too large (1001 bytes, limit 1000)"},
      // A FIFO without a writer would block a plain open for ever.
      {"fifo", limit, "open " + (dir / "fifo") + ": not a regular file"},
      {"folder", limit, "open " + (dir / "folder") + ": not a regular file"},
      {"link",
       {.maxBytes = 1000, .noFollow = true},
       "open " + (dir / "link") + ": refused: a symbolic link"},
  };
  for (const auto& c : cases) {
    auto r = common::readFile(dir / c.name, c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(common::readFile(dir / "big", {.maxBytes = 1001}).value().size(), 1001u);
}

// A file of someone other than the effective user: one made here and given away when running as
// root, otherwise a system file that is root's.
std::string foreignFile(const TempDir& dir) {
  if (::geteuid() != 0) return "/etc/passwd";
  std::ofstream(dir / "foreign") << "someone else's";
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  return dir / "foreign";
}

TEST(ReadFile, OwnFilesOnlyWhenAsked) {
  TempDir dir;
  std::ofstream(dir / "mine") << "mine";
  const std::string foreign = foreignFile(dir);
  struct stat st {};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  const common::ReadOptions own{.noFollow = true, .ownedByEffectiveUser = true};
  EXPECT_EQ(common::readFile(dir / "mine", own).value(), "mine");
  // Without the owner option the same file is readable, so the refusal below comes from the
  // ownership check and not from file permissions.
  EXPECT_TRUE(common::readFile(foreign));
  auto refused = common::readFile(foreign, own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open " + foreign + ": refused: owned by uid " +
                                 std::to_string(st.st_uid) + ", not by the run user (uid " +
                                 std::to_string(::geteuid()) + ")");
  // A link is refused even when it leads to a file of ours, and a dangling one is not "missing".
  fs::create_symlink(dir / "mine", dir / "link");
  // The dangling link matters for readFileIfPresent: following it would look like a missing file,
  // but the link itself must be reported.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"link", "dangling"}) {
    auto r = common::readFileIfPresent(dir / name, own);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "open " + (dir / name) + ": refused: a symbolic link");
  }
}

TEST(OpenOwnFileForWriting, RefusesLinksAndForeignFilesBeforeTruncating) {
  TempDir dir;
  const std::string foreign = foreignFile(dir);
  // Kept to compare with after the refused opens. A helper that passed O_TRUNC to open and checked
  // the owner afterwards would already have emptied the file.
  const std::string before = slurp(foreign);
  fs::create_symlink(foreign, dir / "link");
  // With the umask cleared, the mode of the new file below is exactly the 0640 asked for.
  mode_t old = ::umask(0);
  auto viaLink = common::openOwnFileForWriting(dir / "link", O_TRUNC, 0666);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error(), "open " + (dir / "link") + ": refused: a symbolic link");
  if (::geteuid() == 0) {
    // Root may open anyone's file: the owner check is what keeps it from truncating this one.
    auto direct = common::openOwnFileForWriting(foreign, O_TRUNC, 0666);
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().find("refused: owned by uid 65534"), std::string::npos);
  }
  EXPECT_EQ(slurp(foreign), before);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = common::openOwnFileForWriting(dir / "fifo", O_TRUNC, 0666);
  ASSERT_FALSE(fifo);  // and did not block waiting for a reader
  EXPECT_EQ(fifo.error(), "open " + (dir / "fifo") + ": not a regular file");

  // A new file gets the mode; an own file is truncated, or appended to.
  auto created = common::openOwnFileForWriting(dir / "new", O_TRUNC, 0640);
  ::umask(old);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(::write(created->get(), "abc", 3), 3);
  // reset closes the descriptor before the file is looked at and opened again.
  created->reset();
  EXPECT_EQ(modeOf(dir / "new"), 0640u);
  // O_APPEND keeps the "abc" from before, so the two writes together give "abcde"; the O_TRUNC
  // open after it empties the file.
  auto appended = common::openOwnFileForWriting(dir / "new", O_APPEND, 0640);
  ASSERT_TRUE(appended);
  ASSERT_EQ(::write(appended->get(), "de", 2), 2);
  appended->reset();
  EXPECT_EQ(slurp(dir / "new"), "abcde");
  auto truncated = common::openOwnFileForWriting(dir / "new", O_TRUNC, 0640);
  ASSERT_TRUE(truncated);
  truncated->reset();
  EXPECT_EQ(slurp(dir / "new"), "");
}

TEST(WriteFileAtomic, ReplacesTheFileWholeWithTheGivenMode) {
  TempDir dir;
  const std::string path = dir / "key";
  // Longer than the new content, so an overwrite in place without truncation would leave a visible
  // tail.
  std::ofstream(path) << "old content, longer than the new one";
  ::chmod(path.c_str(), 0644);
  // A reader that opened the old file keeps reading the old file: the new one is another inode,
  // never the old one truncated and rewritten.
  int reader = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(common::writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(slurp(path), "new");
  // The mode is the one passed in, not the 0644 of the file that was replaced.
  EXPECT_EQ(modeOf(path), 0600u);
  char buf[8] = {};
  // The descriptor opened before the replacement still leads to the old inode, so it reads "old"
  // and not "new".
  ASSERT_EQ(::pread(reader, buf, 3, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(reader);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key"});

  // Mode before the umask, as a creation would give it.
  mode_t old = ::umask(022);
  // The umask applies as for a normal creation: 0666 without the bits of 022 is 0644.
  ASSERT_TRUE(common::writeFileAtomic(dir / "data", "", 0666));
  ::umask(old);
  EXPECT_EQ(modeOf(dir / "data"), 0644u);
  EXPECT_EQ(slurp(dir / "data"), "");
}

TEST(WriteFileAtomic, ALinkAtThePathIsReplacedNotFollowed) {
  TempDir dir;
  std::ofstream(dir / "target") << "precious";
  fs::create_symlink(dir / "target", dir / "file");
  // The final rename puts the new file in place of the link itself, so the link's target is never
  // written to.
  ASSERT_TRUE(common::writeFileAtomic(dir / "file", "written", 0600));
  EXPECT_FALSE(fs::is_symlink(dir / "file"));
  EXPECT_EQ(slurp(dir / "file"), "written");
  EXPECT_EQ(slurp(dir / "target"), "precious");
}

TEST(WriteFileAtomic, AFailureLeavesTheOldStateAndNoTemporaryFile) {
  TempDir dir;
  // A folder where the file should go: the rename fails after the data was written.
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken/inside") << "x";
  auto r = common::writeFileAtomic(dir / "taken", "data", 0600);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix. The temporary file is named after the target with
  // ".tmp-" and a suffix that varies, so the message cannot be compared whole.
  EXPECT_EQ(r.error().rfind("rename " + (dir / "taken") + ".tmp-", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
  // A folder that does not exist: nothing is created.
  r = common::writeFileAtomic(dir / "nowhere/file", "data", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("open " + (dir / "nowhere/file") + ".tmp-", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(": no such file or directory"), std::string::npos);
}

TEST(CopyFileAtomic, CopiesLargerThanOneBufferAndRefusesNonRegularSources) {
  TempDir dir;
  std::string content;
  // The numbers 0 to 49999 with their commas make 288890 bytes. As the text never repeats, a lost,
  // doubled or swapped block would show in the comparison.
  for (int i = 0; i < 50000; ++i) content += std::to_string(i) + ",";
  ASSERT_GT(content.size(), 200000u);
  std::ofstream(dir / "src", std::ios::binary) << content;
  ASSERT_TRUE(common::copyFileAtomic(dir / "src", dir / "dst", 0600));
  EXPECT_EQ(slurp(dir / "dst"), content);
  EXPECT_EQ(modeOf(dir / "dst"), 0600u);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto r = common::copyFileAtomic(dir / "fifo", dir / "dst", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open " + (dir / "fifo") + ": not a regular file");
  // The refused source must not have touched the copy made earlier.
  EXPECT_EQ(slurp(dir / "dst"), content);
}

// In the first case 15 bytes arrive for a limit of 10: three pieces fit whole, the fourth is cut
// after its "a", and the remaining 2 + 3 = 5 bytes are only counted.
TEST(BoundedCapture, KeepsTheFirstBytesAndCountsTheRest) {
  struct Case {
    size_t limit;
    std::vector<std::string> pieces;
    std::string kept;
    uint64_t dropped;
  } cases[] = {
      {10, {"abc", "abc", "abc", "abc", "abc"}, "abcabcabca", 5},
      {10, {"0123456789"}, "0123456789", 0},
      {10, {"0123456789", "x"}, "0123456789", 1},
      {10, {"", "short"}, "short", 0},
      {0, {"anything"}, "", 8},
  };
  for (const auto& c : cases) {
    common::BoundedCapture cap(c.limit);
    for (const auto& p : c.pieces) cap.append(p);
    EXPECT_EQ(cap.text(), c.kept);
    EXPECT_EQ(cap.dropped(), c.dropped);
  }
  EXPECT_EQ(common::withCutNote("abc", 0), "abc");
  EXPECT_EQ(common::withCutNote("abc", 12), "abc [12 bytes cut]");
}

TEST(BoundedCapture, DrainsAPipeToItsEndWhateverTheWriterSends) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // 3 MiB is far more than a pipe holds by default, so the writer blocks unless the reader goes on
  // past its limit of 1000 bytes.
  const size_t total = 3 << 20;
  std::thread writer([fd = fds[1], total] {
    std::string chunk(4096, 'z');
    for (size_t sent = 0; sent < total; sent += chunk.size())
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    ::close(fd);
  });
  common::BoundedCapture cap(1000);
  // The read end does not block, so open means that the pipe is empty for now but not at its end.
  // The loop finishes once the writer has closed its side.
  while (common::drainInto(fds[0], cap) == common::DrainResult::open) {
    // The writer is slower than the reader now and then: wait for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joined only after the drain: joining first would wait for ever on a writer stuck at a full
  // pipe.
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(cap.text(), std::string(1000, 'z'));
  EXPECT_EQ(cap.dropped(), total - 1000);
}

}  // namespace
