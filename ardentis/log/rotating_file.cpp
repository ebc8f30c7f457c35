/*
 * Appends log lines to a file, renames it with a UTC time stamp when the next line would pass the
 * size limit, and thins out and compresses the renamed files on a second thread. The file is
 * opened by the first write, not by the constructor. Opening and renaming raise a request counter
 * that wakes the thread, which then lists the folder afresh, so file names are the only record of
 * earlier rotations and work is picked up again after a restart. mu_ guards the current file and
 * millMu_ the counters; where both are held, mu_ is taken first.
 */
#include "ardentis/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

namespace ardentis {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

std::string errnoText(std::string_view what, std::string_view path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Creates every missing folder of `dir` with mode 0755 (umask notwithstanding).
std::expected<void, std::string> makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Starts at 1 so that a leading slash does not produce an empty part: "/x/log" gives "/x", then
  // "/x/log".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    // Only folders made here get their mode set. One that already exists is accepted with the mode
    // it has.
    if (::mkdir(part.c_str(), 0755) == 0) {
      ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      return std::unexpected(errnoText("mkdir", part));
    }
  }
  return {};
}

// Parses "2024-05-01T08-20-30.123" as a UTC time.
std::optional<std::chrono::system_clock::time_point> parseStamp(std::string_view s) {
  // The exact length keeps the indexing below in range, for the shape check as well as for num.
  if (s.size() != 23) return std::nullopt;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
    } else if (s[i] != shape[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  // Rejects dates that have the right shape but are not in the calendar, such as 2024-02-30.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} +
         milliseconds{num(20, 3)};
}

}  // namespace

// The stamp written here must keep the shape parseStamp accepts, or rotatedFiles would no longer
// find the files and they would be neither compressed nor removed.
std::string RotatingFileSink::rotatedName(std::string_view filename,
                                          std::chrono::system_clock::time_point when) {
  std::string_view dir, base = filename;
  // The folder is split off first so that a dot in a folder name is not taken for the start of the
  // extension.
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) {
    dir = filename.substr(0, slash + 1);
    base = filename.substr(slash + 1);
  }
  std::string_view ext, stem = base;
  // A leading dot does not start an extension, so ".log" is all stem. The constructor gets the
  // same split from std::filesystem, which keeps prefix_ and ext_ in step with these names.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos && dot != 0) {
    ext = base.substr(dot);
    stem = base.substr(0, dot);
  }
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm utc {};
  gmtime_r(&secs, &utc);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
  char full[96];
  snprintf(full, sizeof full, "%.*s.%03d", static_cast<int>(n), stamp, millis);
  std::string out;
  out.append(dir).append(stem).append("-").append(full).append(ext);
  return out;
}

// Only lowers values that are too large. Zero and negative values pass through, as they stand for
// the default size or for no age limit.
std::vector<std::string> clampRotationLimits(RotatingFileOptions& o) {
  std::vector<std::string> notes;
  if (o.maxSizeMB > kMaxLogSizeMB) {
    notes.push_back(fmt::format(
        "Please check parameter 'maxSize': {} megabytes is beyond the largest log file size, {} "
        "megabytes is used",
        o.maxSizeMB, kMaxLogSizeMB));
    o.maxSizeMB = kMaxLogSizeMB;
  }
  if (o.maxAgeDays > kMaxLogAgeDays) {
    notes.push_back(
        fmt::format("Please check parameter 'maxAge': {} days is beyond the longest log file "
                    "age, {} days is used",
                    o.maxAgeDays, kMaxLogAgeDays));
    o.maxAgeDays = kMaxLogAgeDays;
  }
  return notes;
}

namespace {
RotatingFileOptions clamped(RotatingFileOptions o) {
  (void)clampRotationLimits(o);  // whoever configures the writer reports the notes
  return o;
}
}  // namespace

// maxBytes_ is computed from the clamped opts_, so opts_ must stay declared before it. A maxSizeMB
// of 0 gives 100 * 1048576 = 104857600 bytes.
RotatingFileSink::RotatingFileSink(RotatingFileOptions options)
    : opts_(clamped(std::move(options))),
      maxBytes_((opts_.maxSizeMB > 0 ? opts_.maxSizeMB : 100) * kMegabyte) {
  std::filesystem::path path(opts_.filename);
  // A bare file name has no parent path and means the working directory.
  dir_ = path.has_parent_path() ? path.parent_path().string() : std::string(1, '.');
  ext_ = path.extension().string();
  std::string stem = path.stem().string();
  prefix_ = fmt::format("{}-", stem);
  // Started last, because the loop reads the fields set above.
  millThread_ = std::jthread([this](std::stop_token st) { millLoop(st); });
}

// The loop finishes requested work before it obeys the stop, so the join can last as long as a
// compression.
RotatingFileSink::~RotatingFileSink() {
  millThread_.request_stop();
  millCv_.notify_all();
  if (millThread_.joinable()) millThread_.join();
  closeFile();
}

std::chrono::system_clock::time_point RotatingFileSink::now() const {
  return opts_.clock ? opts_.clock->now() : std::chrono::system_clock::now();
}

void RotatingFileSink::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::expected<void, std::string> RotatingFileSink::openExistingOrNew(size_t writeLen) {
  // Gets files left by an earlier run compressed or removed without waiting for the next rotation.
  requestMill();
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return std::unexpected(errnoText("stat", opts_.filename));
  }
  // With a limit of 104857600, a file of 104857500 bytes and a line of 200 is rotated. An empty
  // file is not, so a line larger than the whole limit still gets written.
  if (st.st_size + static_cast<int64_t>(writeLen) > maxBytes_ && st.st_size > 0) return openNew();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // unreadable leftovers are moved aside rather than lost
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// The caller must hold mu_. The old descriptor is closed first, so after a failure fd_ is -1 and
// the next write tries to open the file again.
std::expected<void, std::string> RotatingFileSink::openNew() {
  closeFile();
  if (auto made = makeDirs(dir_); !made) return made;
  mode_t mode = 0600;
  struct stat st {};
  bool replaced = false;
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    // The new file takes over the permissions of the one it replaces; 0600 applies only when there
    // was none.
    mode = st.st_mode & 07777;
    auto when = now();
    std::string target = rotatedName(opts_.filename, when);
    // Two rotations within one millisecond must not overwrite each other's file.
    struct stat other {};
    // The ".gz" name is tested as well because a compressed rotation no longer has its plain file.
    // A taken stamp .123 moves on to .124.
    while (::stat(target.c_str(), &other) == 0 ||
           ::stat(fmt::format("{}.gz", target).c_str(), &other) == 0) {
      when += std::chrono::milliseconds(1);
      target = rotatedName(opts_.filename, when);
    }
    if (::rename(opts_.filename.c_str(), target.c_str()) != 0) {
      return std::unexpected(errnoText("rename", opts_.filename));
    }
    replaced = true;
  }
  int fd =
      ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoText("open", opts_.filename));
  ::fchmod(fd, mode);  // the umask must not narrow or widen the intended mode
  if (replaced && ::geteuid() == 0) {
    // Keep the owner of the replaced file (a service user may read its logs); best effort.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
  }
  fd_ = fd;
  size_ = 0;
  if (replaced) requestMill();
  return {};
}

void RotatingFileSink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Starts as success, so an open file with room left goes straight to the write loop.
  std::expected<void, std::string> ok;
  if (fd_ < 0) {
    ok = openExistingOrNew(line.size());
  } else if (size_ + static_cast<int64_t>(line.size()) > maxBytes_ && size_ > 0) {
    ok = openNew();
  }
  if (ok && fd_ >= 0) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = std::unexpected(errnoText("write", opts_.filename));
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Counts the bytes that did go out even when the write failed part way, so size_ still matches
    // the file.
    size_ += static_cast<int64_t>(done);
  }
  if (!ok) {
    // The flag is cleared by the next line that succeeds, so a run of failures gives one message.
    // It goes straight to standard error because Logger holds its own mutex while calling this
    // method, and logging from here would deadlock.
    if (!reportedError_) {
      reportedError_ = true;
      std::string msg = fmt::format("log file: {}\n", ok.error());
      if (::write(STDERR_FILENO, msg.data(), msg.size()) < 0) {
      }
    }
    return;
  }
  reportedError_ = false;
}

std::expected<void, std::string> RotatingFileSink::rotate() {
  std::lock_guard lock(mu_);
  return openNew();
}

// A counter instead of a flag lets waitIdle tell its own requests from later ones. notify_all is
// needed because the background thread and the callers of waitIdle share one condition variable.
void RotatingFileSink::requestMill() {
  {
    std::lock_guard lock(millMu_);
    ++millRequested_;
  }
  millCv_.notify_all();
}

void RotatingFileSink::waitIdle() {
  std::unique_lock lock(millMu_);
  // Fixes the goal at the time of the call: with 5 requested and 3 done it waits for 5, and later
  // requests do not prolong the wait.
  uint64_t target = millRequested_;
  millCv_.wait(lock, [&] { return millDone_ >= target; });
}

void RotatingFileSink::millLoop(std::stop_token st) {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, st, [&] { return millDone_ < millRequested_; });
    // Pending work is tested before the stop request; this is what makes the destructor finish it.
    if (millDone_ < millRequested_) {
      // Read before unlocking. If request 4 arrives during a pass for target 3, millDone_ becomes
      // 3 and another pass follows; requests already waiting are covered by a single pass.
      uint64_t target = millRequested_;
      // Released during the pass so that a writer calling requestMill does not wait for
      // compression.
      lock.unlock();
      millOnce();
      lock.lock();
      millDone_ = target;
      millCv_.notify_all();
      continue;
    }
    if (st.stop_requested()) return;
  }
}

std::vector<RotatedFile> RotatingFileSink::rotatedFiles() const {
  std::vector<RotatedFile> out;
  const std::string gzExt = fmt::format("{}.gz", ext_);
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The current file lacks the dash after the stem, so it is not listed.
    if (!name.starts_with(prefix_)) continue;
    bool gz = false;
    std::string_view rest = name.substr(prefix_.size());
    // Must come before the plain test: with an empty ext_ any name ends with it, and ".gz" files
    // would be taken for plain ones.
    if (rest.ends_with(gzExt)) {
      gz = true;
      rest.remove_suffix(ext_.size() + 3);
    } else if (rest.ends_with(ext_)) {
      rest.remove_suffix(ext_.size());
    } else {
      continue;
    }
    auto when = parseStamp(rest);
    // Leaves files alone whose middle part is not a stamp, such as "pelorin-old.log".
    if (!when) continue;
    out.push_back({fmt::format("{}/{}", dir_, name), *when, gz});
  }
  ::closedir(d);
  // millOnce counts backups from the front, so newest must come first. The path breaks ties, as
  // readdir promises no order.
  std::sort(out.begin(), out.end(), [](const RotatedFile& a, const RotatedFile& b) {
    if (a.rotatedAt != b.rotatedAt) return a.rotatedAt > b.rotatedAt;
    return a.path < b.path;
  });
  return out;
}

// Runs without a lock, since it reads only fields that stay fixed after construction.
void RotatingFileSink::millOnce() {
  auto files = rotatedFiles();
  // A rotation time that has both a plain and a ".gz" file was interrupted while compressing:
  // the plain file is whole, the ".gz" may not be.
  std::vector<RotatedFile> unique;
  for (const auto& f : files) {
    if (f.compressed) {
      std::string_view plain = std::string_view(f.path).substr(0, f.path.size() - 3);
      if (std::any_of(files.begin(), files.end(), [&](auto& o) { return o.path == plain; })) {
        ::unlink(f.path.c_str());
        continue;
      }
    }
    unique.push_back(f);
  }
  std::vector<RotatedFile> keep;
  // With 7 days at noon on 8 May, files rotated before noon on 1 May go.
  auto cutoff = now() - std::chrono::hours(24) * std::max(opts_.maxAgeDays, 0);
  for (size_t i = 0; i < unique.size(); ++i) {
    // With maxBackups 3, indexes 0 to 2 stay and the rest go. A plain and ".gz" pair was reduced
    // to one entry above, so it counts once.
    bool tooMany = opts_.maxBackups > 0 && i >= static_cast<size_t>(opts_.maxBackups);
    bool tooOld = opts_.maxAgeDays > 0 && unique[i].rotatedAt < cutoff;
    if (tooMany || tooOld) {
      ::unlink(unique[i].path.c_str());
    } else {
      keep.push_back(unique[i]);
    }
  }
  if (!opts_.compress) return;
  for (const auto& f : keep) {
    if (f.compressed) continue;
    // A file that fails here stays plain and is tried again on the next pass.
    if (auto r = gzipFile(f.path); !r) {
      std::string msg = fmt::format("log file: {}\n", r.error());
      if (::write(STDERR_FILENO, msg.data(), msg.size()) < 0) {
      }
    }
  }
}

// The source is removed only after the compressed file was closed without error, so a whole copy
// exists at each step.
std::expected<void, std::string> gzipFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errnoText("open", src));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return std::unexpected(errnoText("stat", src));
  }
  std::string dst = fmt::format("{}.gz", src);
  mode_t mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return std::unexpected(errnoText("open", dst));
  }
  ::fchmod(out, mode);
  // On success gz owns the descriptor and gzclose closes it; only the failure branch closes out by
  // hand.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return std::unexpected(fmt::format("gzip {}: cannot start compression", dst));
  }
  std::string error;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errnoText("read", src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      error = fmt::format("gzip {}: write failed", dst);
      break;
    }
  }
  ::close(in);
  // gzclose writes the remaining data and the gzip trailer, so its failure means an incomplete
  // file. An earlier error is kept as the more telling one.
  if (gzclose(gz) != Z_OK && error.empty()) error = fmt::format("gzip {}: close failed", dst);
  if (!error.empty()) {
    ::unlink(dst.c_str());
    return std::unexpected(error);
  }
  // If the removal fails, both files remain, and the next millOnce drops the ".gz" and starts
  // again from the plain file.
  if (::unlink(src.c_str()) != 0) return std::unexpected(errnoText("remove", src));
  return {};
}

}  // namespace ardentis
