#include "common/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/unique_fd.h"

namespace common {
namespace {

// The system's reason with a lower-case first letter, as the log lines have always shown it.
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string osError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, reason(err));
}

std::expected<void, std::string> writeAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary file being written: removed again unless it was renamed into place.
struct Temporary {
  int fd = -1;
  std::string path;
  Temporary() = default;
  Temporary(int f, std::string p) : fd(f), path(std::move(p)) {}
  Temporary(Temporary&& o) noexcept : fd(std::exchange(o.fd, -1)), path(std::move(o.path)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  }
};

// A temporary file next to `path`, created exclusively (never an existing file or a link).
std::expected<Temporary, std::string> createTemporary(const std::string& path, mode_t mode) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      // Uniqueness, not secrecy, is what counts here: fall back on the process and the attempt.
      auto v = static_cast<uint64_t>(::getpid()) * 131 + static_cast<uint64_t>(attempt);
      for (auto& b : random) b = static_cast<unsigned char>(v >>= 3);
    }
    std::string tmp = path + ".tmp-";
    for (unsigned char b : random) {
      tmp.push_back(kHex[b >> 4]);
      tmp.push_back(kHex[b & 15]);
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return Temporary(fd, std::move(tmp));
    if (errno != EEXIST) return std::unexpected(osError("open", tmp, errno));
  }
  return std::unexpected(osError("open", path + ".tmp-*", EEXIST));
}

// Syncs, closes and renames the temporary file into place, then syncs the folder so that the
// rename itself survives a crash. The temporary file is removed on failure.
std::expected<void, std::string> finish(Temporary& tmp, const std::string& path) {
  if (::fsync(tmp.fd) != 0) return std::unexpected(osError("fsync", tmp.path, errno));
  int fd = std::exchange(tmp.fd, -1);
  if (::close(fd) != 0) {
    ::unlink(tmp.path.c_str());
    return std::unexpected(osError("close", tmp.path, errno));
  }
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.path.c_str());
    return std::unexpected(osError("rename", tmp.path, err));
  }
  UniqueFd dir(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The data is in place; a folder that cannot be synced only weakens crash safety.
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

// The checks every file of ours passes once open: a regular file, and when asked, the effective
// user's. An O_NOFOLLOW open of a link fails with ELOOP, which is told as what it is.
std::string refusedOpen(const std::string& path, int err, bool noFollow) {
  if (noFollow && err == ELOOP) return fmt::format("open {}: refused: a symbolic link", path);
  return osError("open", path, err);
}

std::expected<struct stat, std::string> checkOwnRegular(int fd, const std::string& path,
                                                        bool owned) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("open {}: not a regular file", path));
  if (owned && st.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("open {}: refused: owned by uid {}, not by the run user "
                    "(uid {})",
                    path, st.st_uid, ::geteuid()));
  }
  return st;
}

// readFile; `missing` is set (and the error empty) when there is no file at `path`.
std::expected<std::string, std::string> readWhole(const std::string& path,
                                                  const ReadOptions& options, bool* missing) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait; it is refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.noFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0 && errno == ENOENT && missing != nullptr) {
    *missing = true;
    return std::unexpected(std::string());
  }
  if (fd.get() < 0) return std::unexpected(refusedOpen(path, errno, options.noFollow));
  auto checked = checkOwnRegular(fd.get(), path, options.ownedByEffectiveUser);
  if (!checked) return std::unexpected(checked.error());
  const struct stat& st = *checked;
  auto tooLarge = [&](uint64_t size) {
    return std::unexpected(
        fmt::format("read {}: file too large ({} bytes, limit {})", path, size, options.maxBytes));
  };
  if (static_cast<uint64_t>(st.st_size) > options.maxBytes) return tooLarge(st.st_size);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", path, errno));
    }
    if (n == 0) return out;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > options.maxBytes)
      return tooLarge(out.size() + static_cast<size_t>(n));
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

std::expected<std::string, std::string> readFile(const std::string& path,
                                                 const ReadOptions& options) {
  return readWhole(path, options, nullptr);
}

std::expected<std::optional<std::string>, std::string> readFileIfPresent(
    const std::string& path, const ReadOptions& options) {
  bool missing = false;
  auto data = readWhole(path, options, &missing);
  if (missing) return std::nullopt;
  if (!data) return std::unexpected(data.error());
  return std::move(*data);
}

std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view data,
                                                 mode_t mode) {
  auto tmp = createTemporary(path, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto w = writeAll(tmp->fd, tmp->path, data); !w) return w;
  return finish(*tmp, path);
}

std::expected<UniqueFd, std::string> openOwnFileForWriting(const std::string& path, int flags,
                                                           mode_t mode) {
  // O_TRUNC waits until the file is known to be ours; O_NONBLOCK keeps a FIFO from blocking the
  // open before it is refused.
  const bool truncate = (flags & O_TRUNC) != 0;
  const int openFlags =
      (flags & ~O_TRUNC) | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::open(path.c_str(), openFlags, mode));
  // A FIFO without a reader (or a device without its device) answers a non-blocking open for
  // writing with ENXIO: neither is a regular file.
  if (fd.get() < 0 && errno == ENXIO)
    return std::unexpected(fmt::format("open {}: not a regular file", path));
  if (fd.get() < 0) return std::unexpected(refusedOpen(path, errno, true));
  if (auto ok = checkOwnRegular(fd.get(), path, true); !ok) return std::unexpected(ok.error());
  if (truncate && ::ftruncate(fd.get(), 0) != 0)
    return std::unexpected(osError("truncate", path, errno));
  return fd;
}

std::expected<void, std::string> copyFileAtomic(const std::string& from, const std::string& to,
                                                mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return std::unexpected(osError("open", from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(osError("stat", from, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("open {}: not a regular file", from));
  auto tmp = createTemporary(to, mode);
  if (!tmp) return std::unexpected(tmp.error());
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError("read", from, errno));
    if (n == 0) break;
    if (auto w = writeAll(tmp->fd, tmp->path, std::string_view(buf.data(), static_cast<size_t>(n)));
        !w)
      return w;
  }
  return finish(*tmp, to);
}

void BoundedCapture::append(std::string_view bytes) {
  size_t room = text_.size() < limit_ ? limit_ - text_.size() : 0;
  size_t kept = std::min(room, bytes.size());
  text_.append(bytes.data(), kept);
  dropped_ += bytes.size() - kept;
}

DrainResult drainInto(int fd, BoundedCapture& into) {
  std::array<char, 65536> buf;
  // A writer as fast as the reader would keep this loop going for ever: hand back after a
  // megabyte so the caller sees its deadline.
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      into.append(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return DrainResult::open;
    return DrainResult::closed;
  }
  return DrainResult::open;
}

std::string withCutNote(std::string_view kept, uint64_t dropped) {
  if (dropped == 0) return std::string(kept);
  return fmt::format("{} [{} bytes cut]", kept, dropped);
}

}  // namespace common
