#include "ardentis/discovery/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ardentis/evaluation/threshold_files.h"
#include "common/unique_fd.h"

namespace ardentis::discovery {
namespace {

std::string osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] + 32);
  return std::string(op) + " " + path + ": " + reason;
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

}  // namespace

std::expected<void, std::string> writeWholeFile(const std::string& filename,
                                                std::string_view content, unsigned mode) {
  common::UniqueFd fd(::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(osError("open", filename, errno));
  if (auto w = writeAll(fd.get(), filename, content); !w) return w;
  if (::close(fd.release()) != 0) return std::unexpected(osError("close", filename, errno));
  return {};
}

std::expected<void, std::string> writeToFile(const std::string& filename,
                                             const std::vector<std::string>& lines) {
  common::UniqueFd fd(::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(osError("open", filename, errno));
  for (const auto& line : lines) {
    std::string withEnd = line + "\n";
    if (auto w = writeAll(fd.get(), filename, withEnd); !w) return w;
  }
  if (::close(fd.release()) != 0) return std::unexpected(osError("close", filename, errno));
  return {};
}

std::expected<void, std::string> writeThresholdFile(const std::string& filename,
                                                    const evaluation::Thresholds& thresholds) {
  return writeWholeFile(filename, evaluation::thresholdsFileText(thresholds), 0666);
}

}  // namespace ardentis::discovery
