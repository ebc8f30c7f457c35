/*
 * Serves log files in three ways: the last bytes of the agent's log, a zip of the whole log
 * folder, and a single file from a data folder. For the archive, listFiles collects relative names
 * through walk, zipMe packs them into a TempFolder, and sendAttachment delivers the result before
 * that folder is removed. Names stay relative to the installation directory, both as archive
 * entries and in most error texts, and the directory is prepended only for system calls.
 */
#include "ardentis/api/logfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ardentis/agent.h"
#include "ardentis/api/download.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "common/text.h"

namespace ardentis::api {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogFile = "log/pelorin.log";

std::string errnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Sorted names of a folder's entries (without "." and "..").
std::expected<std::vector<std::string>, std::string> readDirNames(const std::string& path,
                                                                  const std::string& shown) {
  // The smart pointer closes the folder on each way out, the error returns included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(errnoText("open", shown, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call because the work in between may have set it.
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(errnoText("readdirent", shown, errno));
  std::sort(names.begin(), names.end());
  return names;
}

// Appends to `out` depth first, each folder's names in sorted order. For rel "log" holding "a" and
// a folder "b" with "c", it adds "log/a" and "log/b/c"; empty folders leave no trace. On an error
// `out` keeps what was gathered so far.
std::expected<void, std::string> walk(const std::string& root, const std::string& rel,
                                      std::vector<std::string>& out) {
  auto names = readDirNames(root + "/" + rel, rel);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    const std::string child = rel + "/" + n;
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a folder is listed as an entry and not
    // entered. With stat, a link back to a parent would make the recursion run in circles.
    if (::lstat((root + "/" + child).c_str(), &st) != 0) {
      // Gone between the listing and now (a rotation): nothing to archive.
      if (errno == ENOENT) continue;
      return std::unexpected(errnoText("lstat", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = walk(root, child, out); !r) return r;
    } else {
      out.push_back(child);
    }
  }
  return {};
}

// Frees an archive without writing it, which is what the early returns in zipMe need.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// A private folder for the archive outside the installation directory, removed with everything
// in it when the request is done.
class TempFolder {
 public:
  TempFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "ardentis-logs-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder for the owner alone. On
    // failure path_ stays empty, which the caller must check and which makes the destructor do
    // nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> listFiles(Logger& logger,
                                                               const std::string& installDir,
                                                               const std::string& folder) {
  TimeTrack tt(logger, "==> listFiles");
  const std::string path = installDir + "/" + folder;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    fs::create_directories(path, ec);
    if (ec) return std::unexpected("mkdir " + folder + ": " + ec.message());
    // Set explicitly because the umask may have taken bits away at creation. A failure here is
    // ignored, as the folder already exists.
    fs::permissions(path, fs::perms(0755), ec);
  }
  std::vector<std::string> files;
  if (auto r = walk(installDir, folder, files); !r) return std::unexpected(r.error());
  return files;
}

std::expected<void, std::string> zipMe(Logger& logger, const std::string& installDir,
                                       const std::vector<std::string>& files,
                                       const std::string& zipPath) {
  TimeTrack tt(logger, "==> zipMe");
  if (files.empty()) {
    // libzip writes no file for an archive without entries; an empty folder still gives a valid
    // archive: its end-of-central-directory record alone.
    std::ofstream out(zipPath, std::ios::binary | std::ios::trunc);
    // The 4 signature bytes and 18 zero bytes make up the record's fixed 22 bytes: all counts,
    // sizes and offsets are zero and there is no comment.
    out.write("PK\x05\x06", 4);
    for (int i = 0; i < 18; ++i) out.put('\0');
    out.close();
    // Tested after close, since buffered bytes may fail to reach the disk only then.
    if (!out) return std::unexpected("Failed to open zip for writing: cannot write " + zipPath);
    return {};
  }
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(
      zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // handleGetServerLogfiles recognises this opening phrase and answers 404 for it, so the
    // wording here and there must stay the same.
    return std::unexpected("Failed to open zip for writing: " + text);
  }
  for (const auto& name : files) {
    TimeTrack one(logger, "==> addFileToZip");
    auto fail = [&](const std::string& why) {
      return std::unexpected("Failed to add file " + name + " to zip: " + why);
    };
    // Opened now so that an unreadable file is reported by name; read when the archive is written.
    FILE* fp = std::fopen((installDir + "/" + name).c_str(), "rbe");
    if (fp == nullptr)
      return fail("error opening file " + name + ": " + std::string(std::strerror(errno)));
    // Start 0 and length -1 mean the whole file. On success the source owns fp and closes it; on
    // failure fp is still ours, hence the fclose.
    zip_source_t* src = zip_source_filep(za.get(), fp, 0, -1);
    if (src == nullptr) {
      std::fclose(fp);
      return fail("error adding file; '" + name + "' to zip : " + zip_strerror(za.get()));
    }
    // Once added, the source belongs to the archive. If adding fails it does not, so it has to be
    // freed here, which also closes the file.
    zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return fail("error adding file; '" + name + "' to zip : " + zip_strerror(za.get()));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // No modification time: the DOS date and time fields stay zero.
    if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za.get(), i, 0, 0, 0) != 0)
      return fail("error writing " + name + " to zip: " + zip_strerror(za.get()));
  }
  // The files are read, compressed and written only now. If that fails the archive is not freed,
  // so za can still supply the error text and then discards it; after success za must let go, or
  // it would be freed twice.
  if (zip_close(za.get()) != 0)
    return std::unexpected("error writing " + zipPath + " to zip: " + zip_strerror(za.get()));
  (void)za.release();  // closed and freed by zip_close
  return {};
}

void handleGetPartServerLogfile(Agent& agent, Context& ctx) {
  Logger& log = agent.logger;
  auto n = common::parseInt(ctx.param("nbbytes"));
  // Zero is accepted and gives an empty 200 reply.
  if (!n || *n < 0) return ctx.text(400, "Invalid byte count");

  int fd = ::open((agent.installDir + "/" + kLogFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log.error("handleGetPartServerLogfile - issue with opening file: {}",
              errnoText("open", kLogFile, errno));
    return ctx.text(404, "File not found");
  }
  // Closes the descriptor on every return below and logs a failure to do so.
  struct Closer {
    int fd;
    Logger& log;
    ~Closer() {
      if (::close(fd) != 0)
        log.error("Error closing file: {}", errnoText("close", kLogFile, errno));
    }
  } closer{fd, log};

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    log.error("handleGetPartServerLogfile - issue with getting file stats: {}",
              errnoText("stat", kLogFile, errno));
    return ctx.text(500, "Error getting file stats");
  }
  const int64_t size = st.st_size;
  // With a size of 1000, a request for 300 bytes starts at 700, and one for 5000 starts at 0 and
  // returns the whole file.
  const int64_t start = std::max<int64_t>(0, size - *n);
  if (::lseek(fd, start, SEEK_SET) < 0) {
    log.error("handleGetPartServerLogfile - issue with seeking file: {}",
              errnoText("seek", kLogFile, errno));
    return ctx.text(500, "Error seeking file");
  }
  // The tail as the file was when its size was read; what the logger appends later is left out.
  std::string out(static_cast<size_t>(size - start), '\0');
  size_t done = 0;
  // One read may deliver less than asked, so the loop goes on until the buffer is full or the file
  // ends; an interrupted call is simply repeated.
  while (done < out.size()) {
    ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ctx.text(500, errnoText("read", kLogFile, errno));
    if (r == 0) break;  // shortened meanwhile (rotation)
    done += static_cast<size_t>(r);
  }
  // Cuts off the zero bytes that were never filled when the file ended early.
  out.resize(done);
  ctx.text(200, std::move(out));
}

void handleGetServerLogfiles(Agent& agent, Context& ctx) {
  Logger& log = agent.logger;
  TimeTrack tt(log, "==> handleGetServerLogfiles");
  auto files = listFiles(log, agent.installDir, "log");
  if (!files) {
    log.error("handleGetServerLogfiles - issue with files listing: {}", files.error());
    return ctx.text(500, "Error listing log files");
  }
  // Lives until the handler returns, so the archive still exists during the sendAttachment call at
  // the end.
  TempFolder tmp;
  if (tmp.path().empty()) {
    log.error("handleGetServerLogfiles - issue with zip file: {}",
              errnoText("mkdtemp", "ardentis-logs-XXXXXX", errno));
    return ctx.text(404, "File Not Found");
  }
  const std::string zipPath = tmp.path() + "/logs.zip";
  if (auto z = zipMe(log, agent.installDir, *files, zipPath); !z) {
    log.error("handleGetServerLogfiles - issue with zip file: {}", z.error());
    // An archive that could not even be started does not exist; one that broke part way would be
    // an incomplete download, which is no success either.
    if (z.error().starts_with("Failed to open zip for writing"))
      return ctx.text(404, "File Not Found");
    return ctx.text(500, "Error building the log archive");
  }
  sendAttachment(ctx, zipPath, ctx.param("filename"), "File Not Found");
}

void handleGetLogfile(Agent& agent, Context& ctx) {
  const std::string key(ctx.param("key"));
  const std::string filename(ctx.param("filename"));
  TimeTrack tt(agent.logger, "==> handleGetLogfile - [" + key + "]");
  // Both values become a single path component each, so separators and dot names are refused: a
  // key of ".." would lead to <installDir>/logs. A NUL byte would cut the path short at the system
  // call.
  auto plainName = [](std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
  };
  if (!plainName(key) || !plainName(filename)) return ctx.text(404, "File Not Found");
  sendAttachment(ctx, agent.installDir + "/data/" + key + "/logs/" + filename, filename,
                 "File Not Found");
}

}  // namespace ardentis::api
