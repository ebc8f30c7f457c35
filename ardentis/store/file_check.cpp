/*
 * Decides from an LMDB file's own meta pages whether the file is whole, and swaps in a backup for
 * one that is not. checkDatabaseFile reads the start of both meta pages into one fixed buffer,
 * parseMeta turns each into a Meta, and the newer one's page count is held against the file size.
 * setAsideDamaged renames the bad file away first, which keeps it and frees its path, then runs
 * the same check over the candidates of backupsOf until one passes and can be copied.
 */
#include "ardentis/store/file_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ardentis/log/logger.h"
#include "ardentis/store/backup.h"
#include "common/io.h"
#include "common/unique_fd.h"

namespace ardentis::store {
namespace {

// Layout of LMDB's data format version 1 on a 64-bit build: a 16-byte page header (page number,
// pad, flags, bounds), then the meta record: magic, version, address, map size, two database
// records of 48 bytes (the first one's leading 32-bit field holds the page size), last page
// number, transaction id.
constexpr size_t kFlagsOffset = 10;
constexpr uint16_t kMetaPageFlag = 0x08;
constexpr size_t kMetaOffset = 16;
constexpr size_t kMagicOffset = kMetaOffset + 0;
constexpr size_t kVersionOffset = kMetaOffset + 4;
constexpr size_t kPageSizeOffset = kMetaOffset + 24;
// Magic, version, address and map size take 24 bytes and the two database records 2 * 48, so the
// last page number starts at 24 + 96 = 120 within the meta record.
constexpr size_t kLastPageOffset = kMetaOffset + 120;
constexpr size_t kTxnIdOffset = kMetaOffset + 128;
// 16 + 128 + 8 = 152 bytes: the part of each page that is read, ending with the transaction id.
constexpr size_t kMetaBytes = kTxnIdOffset + 8;
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
static_assert(sizeof(void*) == 8, "the meta layout above is that of a 64-bit build");

// The fields are copied out with memcpy because the byte buffer has no alignment guarantee for T.
// The offset plus sizeof(T) must stay within kMetaBytes; nothing here checks it.
template <typename T>
T load(const std::array<unsigned char, kMetaBytes>& page, size_t offset) {
  T v;
  std::memcpy(&v, page.data() + offset, sizeof v);
  return v;
}

// The numbers may be filled in while valid is still false, so valid has to be tested before they
// are used.
struct Meta {
  bool valid = false;
  uint32_t pageSize = 0;
  uint64_t lastPage = 0;
  uint64_t txnId = 0;
};

Meta parseMeta(const std::array<unsigned char, kMetaBytes>& page) {
  Meta m;
  // Flag, magic and version are tested before the other fields are read, since those offsets mean
  // something only in this format.
  if ((load<uint16_t>(page, kFlagsOffset) & kMetaPageFlag) == 0) return m;
  if (load<uint32_t>(page, kMagicOffset) != kMagic) return m;
  if (load<uint32_t>(page, kVersionOffset) != kDataVersion) return m;
  m.pageSize = load<uint32_t>(page, kPageSizeOffset);
  m.lastPage = load<uint64_t>(page, kLastPageOffset);
  m.txnId = load<uint64_t>(page, kTxnIdOffset);
  // LMDB uses the system page size, at most 64 KiB, always a power of two.
  const bool sane =
      m.pageSize >= 512 && m.pageSize <= 65536 && (m.pageSize & (m.pageSize - 1)) == 0;
  // Pages 0 and 1 are the meta pages themselves, so a last page below 1 cannot be right. For the
  // size test, 4096 & 4095 is 0 and passes, while 4097 & 4096 is 4096 and fails.
  m.valid = sane && m.lastPage >= 1;
  return m;
}

// Lowers the first letter so that the text reads on after a colon, as in "open x: permission
// denied".
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] + 32);
  return text;
}

// Backups of `name` in dbs/backup, newest first: <name>_<YYYY-MM-DD_HHMMSS>[_<n>].db.
std::vector<std::filesystem::path> backupsOf(const std::string& installDir,
                                             const std::string& name) {
  struct Candidate {
    std::string stamp;
    unsigned long n;
    std::filesystem::path path;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  // With the error code passed in, a backup directory that cannot be opened gives an empty loop
  // instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(installDir + "/dbs/backup", ec)) {
    const std::string file = e.path().filename().string();
    const std::string prefix = name + "_";
    if (!file.starts_with(prefix) || !file.ends_with(".db")) continue;
    // The length cannot wrap below zero: the prefix ends in '_', which does not occur in ".db", so
    // the two never overlap in the file name.
    std::string rest = file.substr(prefix.size(), file.size() - prefix.size() - 3);
    // 2024-05-01_143005, optionally followed by _<n>
    static constexpr std::string_view shape = "dddd-dd-dd_dddddd";
    if (rest.size() < shape.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < shape.size() && ok; ++i)
      ok = shape[i] == 'd' ? (rest[i] >= '0' && rest[i] <= '9') : rest[i] == shape[i];
    // A name without a suffix counts as number 1, so for equal stamps <name>_<stamp>_2.db ranks as
    // newer than the plain one.
    unsigned long n = 1;
    if (ok && rest.size() > shape.size()) {
      std::string suffix = rest.substr(shape.size());
      // At most seven characters means an underscore and six digits, which keeps std::stoul from
      // throwing on a number out of range.
      ok = suffix.size() > 1 && suffix.size() <= 7 && suffix[0] == '_' &&
           suffix.find_first_not_of("0123456789", 1) == std::string::npos;
      if (ok) n = std::stoul(suffix.substr(1));
    }
    if (ok) found.push_back({rest.substr(0, shape.size()), n, e.path()});
  }
  // Stamps have a fixed width with the largest unit first, so comparing them as text compares them
  // by time. The suffix is compared as a number, which puts _10 ahead of _9.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.n > b.n;
  });
  std::vector<std::filesystem::path> out;
  for (auto& c : found) out.push_back(std::move(c.path));
  return out;
}

}  // namespace

Status setAsideDamaged(const std::string& installDir, const std::string& name,
                       const std::string& path, const std::string& defect, Logger& logger,
                       const common::Clock& clock, std::vector<std::string>& lines) {
  auto say = [&](std::string line) {
    logger.error("{}", line);
    lines.push_back(std::move(line));
  };
  const std::string stamp = backupTimeText(clock.now());
  std::string aside;
  int rc = -1;
  for (int i = 1; i <= 100 && rc != 0; ++i) {
    aside = path + ".damaged-" + stamp + (i == 1 ? "" : "_" + std::to_string(i));
    // RENAME_NOREPLACE makes an existing target fail with EEXIST instead of being overwritten, so
    // files set aside earlier survive and the next suffix is tried. Other errors would not change
    // with the name and end the loop.
    rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno != EEXIST) break;
  }
  if (rc != 0) {
    // errno is turned into text before anything is formatted or logged, as those calls may change
    // it. After 100 taken names it is still EEXIST.
    std::string why = std::strerror(errno);
    say(fmt::format("getDB - the store file {} is damaged ({}) and could not be moved aside: {}",
                    path, defect, why));
    return std::unexpected(Error{"damaged store file " + path + " (" + defect + ")"});
  }
  say(fmt::format("getDB - the store file {} is damaged ({}): moved aside to {}", path, defect,
                  aside));
  for (const auto& backup : backupsOf(installDir, name)) {
    if (!checkDatabaseFile(backup.string())) continue;
    // A failed copy is reported and the next older backup gets its turn.
    if (auto copied = common::copyFileAtomic(backup.string(), path, kDatabaseFileMode); !copied) {
      say(fmt::format("getDB - could not restore {} from the backup {}: {}", path, backup.string(),
                      copied.error()));
      continue;
    }
    say(fmt::format("getDB - {} restored from the backup {}", path, backup.string()));
    return {};
  }
  say(fmt::format("getDB - {} starts as a new empty database: no usable backup", path));
  return {};
}

Result<MetaInfo> checkDatabaseFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the file type is known only after fstat.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return MetaInfo{};
    return std::unexpected(Error{fmt::format("open {}: {}", path, reason(errno))});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(Error{fmt::format("stat {}: {}", path, reason(errno))});
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{"not a regular file"});
  if (st.st_size == 0) return MetaInfo{};

  auto readPage = [&](off_t at, std::array<unsigned char, kMetaBytes>& page) -> Result<bool> {
    size_t done = 0;
    // pread may deliver fewer bytes than asked, so the loop goes on until the buffer is full.
    // False means the file ended first: with 100 bytes the first read gives 100, the next 0.
    while (done < page.size()) {
      ssize_t n =
          ::pread(fd.get(), page.data() + done, page.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error{fmt::format("read {}: {}", path, reason(errno))});
      if (n == 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };

  std::array<unsigned char, kMetaBytes> page{};
  auto got = readPage(0, page);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(Error{"too short for its meta pages"});
  const Meta first = parseMeta(page);
  if (!first.valid) return std::unexpected(Error{"meta page 0 is not valid"});
  // The second meta page starts one page size into the file, so page 0 must be valid before its
  // place is known. The buffer can be reused because first holds its own copies.
  got = readPage(static_cast<off_t>(first.pageSize), page);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(Error{"too short for its meta pages"});
  const Meta second = parseMeta(page);
  if (!second.valid || second.pageSize != first.pageSize)
    return std::unexpected(Error{"meta page 1 is not valid"});
  // On equal transaction ids the first page is used.
  const Meta& used = second.txnId > first.txnId ? second : first;

  // The size is taken after the meta pages were read: a writer of another process extends the
  // file before it commits a meta page that claims the new pages, so this never sees a claim
  // ahead of the file.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(Error{fmt::format("stat {}: {}", path, reason(errno))});
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Pages count from 0, hence the + 1: last page 9 with 4096-byte pages claims 40960 bytes, so a
  // file of 36864 is cut short. A file longer than claimed passes.
  const uint64_t claimed = (used.lastPage + 1) * used.pageSize;
  if (used.lastPage > (uint64_t{1} << 48) || claimed > size) {
    return std::unexpected(
        Error{fmt::format("cut short: {} bytes, its meta page claims {}", size, claimed)});
  }
  return MetaInfo{used.pageSize, used.lastPage, used.txnId, size};
}

}  // namespace ardentis::store
