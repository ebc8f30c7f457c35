#include "ardentis/store/file_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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
constexpr size_t kLastPageOffset = kMetaOffset + 120;
constexpr size_t kTxnIdOffset = kMetaOffset + 128;
constexpr size_t kMetaBytes = kTxnIdOffset + 8;
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
static_assert(sizeof(void*) == 8, "the meta layout above is that of a 64-bit build");

template <typename T>
T load(const std::array<unsigned char, kMetaBytes>& page, size_t offset) {
  T v;
  std::memcpy(&v, page.data() + offset, sizeof v);
  return v;
}

struct Meta {
  bool valid = false;
  uint32_t pageSize = 0;
  uint64_t lastPage = 0;
  uint64_t txnId = 0;
};

Meta parseMeta(const std::array<unsigned char, kMetaBytes>& page) {
  Meta m;
  if ((load<uint16_t>(page, kFlagsOffset) & kMetaPageFlag) == 0) return m;
  if (load<uint32_t>(page, kMagicOffset) != kMagic) return m;
  if (load<uint32_t>(page, kVersionOffset) != kDataVersion) return m;
  m.pageSize = load<uint32_t>(page, kPageSizeOffset);
  m.lastPage = load<uint64_t>(page, kLastPageOffset);
  m.txnId = load<uint64_t>(page, kTxnIdOffset);
  // LMDB uses the system page size, at most 64 KiB, always a power of two.
  const bool sane =
      m.pageSize >= 512 && m.pageSize <= 65536 && (m.pageSize & (m.pageSize - 1)) == 0;
  m.valid = sane && m.lastPage >= 1;
  return m;
}

std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] + 32);
  return text;
}

}  // namespace

Result<MetaInfo> checkDatabaseFile(const std::string& path) {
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
  got = readPage(static_cast<off_t>(first.pageSize), page);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(Error{"too short for its meta pages"});
  const Meta second = parseMeta(page);
  if (!second.valid || second.pageSize != first.pageSize)
    return std::unexpected(Error{"meta page 1 is not valid"});
  const Meta& used = second.txnId > first.txnId ? second : first;

  // The size is taken after the meta pages were read: a writer of another process extends the
  // file before it commits a meta page that claims the new pages, so this never sees a claim
  // ahead of the file.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(Error{fmt::format("stat {}: {}", path, reason(errno))});
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t claimed = (used.lastPage + 1) * used.pageSize;
  if (used.lastPage > (uint64_t{1} << 48) || claimed > size) {
    return std::unexpected(
        Error{fmt::format("cut short: {} bytes, its meta page claims {}", size, claimed)});
  }
  return MetaInfo{used.pageSize, used.lastPage, used.txnId, size};
}

}  // namespace ardentis::store
