#pragma once
// Helpers shared by the fuzz targets: an in-memory file for the readers that take a path, a
// temporary directory removed at exit, cutting an input into fields, and the check that turns a
// broken invariant into a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A memfd reachable by path (/proc/self/fd/N), rewritten for each input: the file readers run
/// their real open/read code without touching the disk.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  const std::string& write(std::string_view content) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n =
          ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

/// A directory under /dev/shm (or /tmp) that lives as long as the object.
class TempDir {
 public:
  TempDir() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/ardentis-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Cuts an input into pieces, each one length byte followed by up to that many bytes, so a target
/// can build several fields of any content (line feeds included) from one input.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : rest_(text) {}
  bool empty() const { return rest_.empty(); }
  /// The next byte; 0 once the input is used up.
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  /// The next piece (shorter when the input ends first).
  std::string_view take() {
    const size_t n = std::min<size_t>(byte(), rest_.size());
    std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return piece;
  }
  /// Everything not taken yet.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

/// A stream of small choices (which escape, which spacing) made from a seed taken from the input:
/// the same input always gives the same text, different seeds mix the forms within one text.
class Choices {
 public:
  explicit Choices(uint32_t seed) : state_((seed * 2654435761u) | 1) {}
  /// A value in [0, n).
  unsigned next(unsigned n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % n;
  }

 private:
  uint32_t state_;
};

/// `s` urlencoded with every byte written in one of its forms, picked by `how`: itself (unless it
/// is in `mustEscape`), "+" for a space, or a percent escape in upper or lower case.
inline std::string urlEncodedMixed(std::string_view s, std::string_view mustEscape, Choices& how) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = mustEscape.find(c) == std::string_view::npos;
    const unsigned form = how.next(4);
    if (c == ' ' && form == 0) {
      out += '+';
    } else if (plain && form < 2) {
      out += c;
    } else {
      const char* digits = form == 2 ? kLower : kUpper;
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

/// Aborts with a message when an invariant of the code under test does not hold, so libFuzzer
/// reports it as a finding.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz
