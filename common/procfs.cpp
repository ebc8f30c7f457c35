/*
 * Reads kernel text files below a given root and turns them into plain structs, and asks statfs
 * for disk usage. Most readers follow one path: load the whole file, cut it into lines and fields,
 * convert the numbers strictly, and return either the result or an error text. The pieces are
 * views into the loaded text, so that text has to stay alive until the needed parts are copied or
 * converted. No state is kept between calls; rates such as CPU load come from two readings that
 * the caller holds.
 */
#include "common/procfs.h"

#include <arpa/inet.h>
#include <sys/statfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/io.h"

namespace common::procfs {
namespace {

// Splits at runs of blanks (spaces and tabs), like Go's strings.Fields.
std::vector<std::string_view> fields(std::string_view line) {
  // The views point into the caller's buffer and are valid only as long as it is.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave an empty run at the end, which is not a field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Cuts at line feeds without copying. A final line feed adds no empty last line, but blank lines
// in between are kept, so callers have to cope with lines that have no fields.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Succeeds only if the whole text is a number: "12kB", an empty text, a sign or a value beyond 64
// bits all fail. Base 16 expects digits without "0x".
bool parseU64(std::string_view s, uint64_t& v, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string malformed(const std::filesystem::path& path, std::string_view what) {
  return path.string() + ": malformed " + std::string(what);
}

// Decodes the octal escapes (\040 for a blank, ...) that the mount table uses.
std::string unescapeMount(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash; a backslash that starts no valid escape is
    // copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto a = s.substr(i + 1, 3);
      // A first digit of at most 3 keeps the value within one byte, since \377 is 255.
      if (a.size() == 3 && a[0] >= '0' && a[0] <= '3' && a[1] >= '0' && a[1] <= '7' &&
          a[2] >= '0' && a[2] <= '7') {
        // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        out.push_back(static_cast<char>((a[0] - '0') * 64 + (a[1] - '0') * 8 + (a[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Kernel hex address of /proc/net/tcp{,6} to text. IPv4 words are in host byte order; IPv6 is
// four such words.
bool hexAddress(std::string_view hex, uint32_t& family, std::string& text) {
  char buf[INET6_ADDRSTRLEN];
  if (hex.size() == 8) {
    uint64_t w;
    if (!parseU64(hex, w, 16)) return false;
    uint32_t word = static_cast<uint32_t>(w);
    in_addr a;
    // Copying the word in memory order restores the network order that inet_ntop expects: on a
    // little-endian host "0100007F" is stored as 7F 00 00 01 and reads 127.0.0.1.
    std::memcpy(&a, &word, 4);
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return false;
    family = 2;
    text = buf;
    return true;
  }
  if (hex.size() == 32) {
    in6_addr a;
    for (int i = 0; i < 4; ++i) {
      uint64_t w;
      if (!parseU64(hex.substr(static_cast<size_t>(i) * 8, 8), w, 16)) return false;
      uint32_t word = static_cast<uint32_t>(w);
      std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &word, 4);
    }
    family = 10;
    // A mapped address is shown by its last four bytes in dotted form, while family stays 10, so
    // the text alone does not tell which table the socket came from.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      in_addr v4;
      std::memcpy(&v4, reinterpret_cast<char*>(&a) + 12, 4);
      if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return false;
    } else if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) {
      return false;
    }
    text = buf;
    return true;
  }
  return false;
}

Result<std::vector<TcpSocket>> parseTcpTable(const std::filesystem::path& path,
                                             std::string_view text) {
  std::vector<TcpSocket> out;
  auto ls = lines(text);
  for (size_t n = 1; n < ls.size(); ++n) {  // first line is the header
    auto f = fields(ls[n]);
    if (f.empty()) continue;
    // Field 9, the inode, is the last one read, so ten fields are the minimum.
    if (f.size() < 10) return std::unexpected(malformed(path, "line"));
    TcpSocket s;
    // Parses one "address:port" pair, both in hex: "0100007F:0016" gives port 22. It also sets the
    // family of s, which both ends of a line share.
    auto splitEnd = [&](std::string_view v, std::string& ip, uint32_t& port) {
      auto colon = v.find(':');
      if (colon == std::string_view::npos) return false;
      uint64_t p;
      if (!parseU64(v.substr(colon + 1), p, 16) || p > 0xFFFF) return false;
      port = static_cast<uint32_t>(p);
      return hexAddress(v.substr(0, colon), s.family, ip);
    };
    uint64_t state, uid, inode;
    // State is hex, while uid and inode are decimal. One bad line fails the whole table rather
    // than being dropped silently.
    if (!splitEnd(f[1], s.localIp, s.localPort) || !splitEnd(f[2], s.remoteIp, s.remotePort) ||
        !parseU64(f[3], state, 16) || !parseU64(f[7], uid) || !parseU64(f[9], inode)) {
      return std::unexpected(malformed(path, "line"));
    }
    s.state = static_cast<unsigned>(state);
    s.uid = static_cast<uint32_t>(uid);
    s.inode = inode;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  // The qualified name is needed: a plain readFile would find this very function and recurse
  // without end.
  return common::readFile(path.string());
}

Result<CpuTimes> readCpuTimes(const std::filesystem::path& root) {
  auto path = root / "stat";
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  for (auto line : lines(*text)) {
    auto f = fields(line);
    // The exact match passes over the per-processor lines such as "cpu0".
    if (f.empty() || f[0] != "cpu") continue;
    double v[10] = {};
    // The label and the first four times are required; later columns that are absent stay 0.
    if (f.size() < 5) return std::unexpected(malformed(path, "cpu line"));
    // Columns after the tenth are ignored, which also keeps the index within v.
    for (size_t i = 1; i < f.size() && i <= 10; ++i) {
      if (!parseDouble(f[i], v[i - 1])) return std::unexpected(malformed(path, "cpu line"));
    }
    return CpuTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  }
  return std::unexpected(path.string() + ": no cpu line");
}

double cpuBusyPercent(const CpuTimes& before, const CpuTimes& after) {
  double busy = after.busy() - before.busy();
  double total = after.total() - before.total();
  // Tested before the total, so two identical readings give 0 and not 100.
  if (busy <= 0) return 0;
  if (total <= 0) return 100;
  // If busy grew by 50 ticks and the total by 200, the result is 25.
  double p = busy / total * 100;
  return p > 100 ? 100 : (p < 0 ? 0 : p);
}

uint64_t MemInfo::used() const {
  uint64_t sub = free + buffers + cached + sReclaimable;
  // The comparison comes first because an unsigned subtraction would wrap to a huge number. With a
  // total of 100 and 65 to subtract, 35 is left.
  return sub >= total ? 0 : total - sub;
}

Result<MemInfo> readMemInfo(const std::filesystem::path& root) {
  auto path = root / "meminfo";
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  MemInfo m;
  bool haveTotal = false;
  for (auto line : lines(*text)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    uint64_t v;
    // The number is checked before the key is looked at, so a bad value fails the read even on a
    // line that is not used.
    if (!parseU64(f[1], v)) return std::unexpected(malformed(path, "value"));
    // Lines without a unit are plain counts and are not scaled.
    if (f.size() >= 3 && f[2] == "kB") v *= 1024;
    auto k = f[0];
    if (k == "MemTotal:") {
      m.total = v;
      haveTotal = true;
    } else if (k == "MemFree:") {
      m.free = v;
    } else if (k == "MemAvailable:") {
      m.available = v;
    } else if (k == "Buffers:") {
      m.buffers = v;
    } else if (k == "Cached:") {
      m.cached = v;
    } else if (k == "SReclaimable:") {
      m.sReclaimable = v;
    } else if (k == "SwapTotal:") {
      m.swapTotal = v;
    } else if (k == "SwapFree:") {
      m.swapFree = v;
    }
  }
  // Only the total is mandatory and must not be 0; the other values stay 0 when their lines are
  // absent.
  if (!haveTotal || m.total == 0) return std::unexpected(path.string() + ": no MemTotal");
  return m;
}

Result<std::vector<DiskCounters>> readDiskStats(const std::filesystem::path& root) {
  auto path = root / "diskstats";
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<DiskCounters> out;
  for (auto line : lines(*text)) {
    auto f = fields(line);
    if (f.empty()) continue;
    if (f.size() < 14) return std::unexpected(malformed(path, "line"));
    DiskCounters d;
    d.name = std::string(f[2]);
    uint64_t rsec, wsec;
    // Fields 3 and 7 count finished reads and writes, fields 5 and 9 the sectors moved.
    if (!parseU64(f[3], d.readsCompleted) || !parseU64(f[5], rsec) ||
        !parseU64(f[7], d.writesCompleted) || !parseU64(f[9], wsec)) {
      return std::unexpected(malformed(path, "line"));
    }
    // The factor is fixed at 512 whatever the device's own block size, so 8 sectors are 4096
    // bytes.
    d.readBytes = rsec * 512;
    d.writeBytes = wsec * 512;
    out.push_back(std::move(d));
  }
  return out;
}

Result<LoadAvg> readLoadAvg(const std::filesystem::path& root) {
  auto path = root / "loadavg";
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  // An empty file yields an empty view, which then fails the field count below instead of indexing
  // into an empty list.
  auto f = fields(lines(*text).empty() ? std::string_view{} : lines(*text)[0]);
  LoadAvg l;
  if (f.size() < 3 || !parseDouble(f[0], l.load1) || !parseDouble(f[1], l.load5) ||
      !parseDouble(f[2], l.load15)) {
    return std::unexpected(malformed(path, "content"));
  }
  return l;
}

Result<uint64_t> readBootTime(const std::filesystem::path& root) {
  auto path = root / "stat";
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  for (auto line : lines(*text)) {
    auto f = fields(line);
    if (f.size() >= 2 && f[0] == "btime") {
      uint64_t v;
      if (!parseU64(f[1], v)) return std::unexpected(malformed(path, "btime"));
      // The first btime line ends the search; the rest of the file is not parsed.
      return v;
    }
  }
  return std::unexpected(path.string() + ": no btime line");
}

Result<uint64_t> readUptime(const std::filesystem::path& root) {
  auto path = root / "uptime";
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto f = fields(lines(*text).empty() ? std::string_view{} : lines(*text)[0]);
  double v;
  // Negative values are refused here because converting them to an unsigned integer is undefined.
  if (f.empty() || !parseDouble(f[0], v) || v < 0) return std::unexpected(malformed(path, "value"));
  return static_cast<uint64_t>(v);
}

Result<std::string> readHostname(const std::filesystem::path& root) {
  auto text = readFile(root / "sys" / "kernel" / "hostname");
  if (!text) return std::unexpected(text.error());
  std::string h = *text;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

OsRelease readOsRelease(const std::filesystem::path& etcRoot) {
  OsRelease r;
  auto text = readFile(etcRoot / "os-release");
  // This reader reports no error: an unreadable file gives the same empty texts as one without the
  // two keys.
  if (!text) return r;
  auto unquote = [](std::string_view v) {
    // Only a matching pair of quotes is removed. The length test keeps a lone quote from counting
    // as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  };
  for (auto line : lines(*text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto k = line.substr(0, eq);
    auto v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
    // Lines are taken in order, so a repeated key ends up with its last value.
    if (k == "ID") r.id = unquote(v);
    if (k == "VERSION_ID") r.versionId = unquote(v);
  }
  return r;
}

Result<std::vector<MountEntry>> readMounts(const std::filesystem::path& root) {
  auto path = root / "self" / "mounts";
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<MountEntry> out;
  for (auto line : lines(*text)) {
    auto f = fields(line);
    if (f.empty()) continue;
    if (f.size() < 4) return std::unexpected(malformed(path, "line"));
    // Decoding has to follow the split: a mount point with a blank arrives as \040, and decoding
    // it earlier would tear it into two fields.
    out.push_back({unescapeMount(f[0]), unescapeMount(f[1]), std::string(f[2]), std::string(f[3])});
  }
  return out;
}

Result<std::vector<FilesystemType>> readFilesystemTypes(const std::filesystem::path& root) {
  auto text = readFile(root / "filesystems");
  if (!text) return std::unexpected(text.error());
  std::vector<FilesystemType> out;
  for (auto line : lines(*text)) {
    auto f = fields(line);
    // A line holds either "nodev" and a name or just a name; the tab in front of a lone name is
    // dropped by the split.
    if (f.size() == 2 && f[0] == "nodev") out.push_back({std::string(f[1]), true});
    if (f.size() == 1) out.push_back({std::string(f[0]), false});
  }
  return out;
}

Result<std::vector<MountEntry>> readDevicePartitions(const std::filesystem::path& root) {
  auto types = readFilesystemTypes(root);
  if (!types) return std::unexpected(types.error());
  auto mounts = readMounts(root);
  if (!mounts) return std::unexpected(mounts.error());
  std::vector<MountEntry> out;
  for (auto& m : *mounts) {
    if (m.device == "none") continue;
    // Only a type the kernel lists without "nodev" is backed by a device.
    bool deviceBacked = false;
    for (auto& t : *types) {
      // A type not found in the list leaves deviceBacked false, so the mount is skipped.
      if (t.name == m.fstype) deviceBacked = !t.nodev;
    }
    if (deviceBacked) out.push_back(std::move(m));
  }
  return out;
}

Result<FsUsage> statFs(const std::filesystem::path& path) {
  // The keyword struct is required because a function of the same name hides the type.
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return std::unexpected(errnoText(errno));
  FsUsage u;
  auto bsize = static_cast<uint64_t>(st.f_bsize);
  u.total = bsize * static_cast<uint64_t>(st.f_blocks);
  // Takes the blocks open to unprivileged users, while used below is based on all free blocks.
  // Used and free can therefore add up to less than total when blocks are reserved.
  u.free = bsize * static_cast<uint64_t>(st.f_bavail);
  u.used = bsize * (static_cast<uint64_t>(st.f_blocks) - static_cast<uint64_t>(st.f_bfree));
  double denom = static_cast<double>(u.used) + static_cast<double>(u.free);
  // With 1000 blocks, 300 free and 250 of them available, used is 700 and the share is 700 / 950,
  // about 73.7 percent, not 70.
  u.usedPercent = denom == 0 ? 0 : static_cast<double>(u.used) / denom * 100;
  return u;
}

Result<std::vector<TcpSocket>> readTcpSockets(const std::filesystem::path& root) {
  auto p4 = root / "net" / "tcp";
  auto t4 = readFile(p4);
  if (!t4) return std::unexpected(t4.error());
  auto out = parseTcpTable(p4, *t4);
  if (!out) return out;
  auto p6 = root / "net" / "tcp6";
  std::error_code ec;
  // The overload with ec does not throw, and a failed check counts as a missing file, leaving the
  // IPv4 entries as the result.
  if (!std::filesystem::exists(p6, ec)) return out;
  auto t6 = readFile(p6);
  if (!t6) return std::unexpected(t6.error());
  auto six = parseTcpTable(p6, *t6);
  // A broken IPv6 table fails the whole call; the IPv4 entries already parsed are discarded.
  if (!six) return six;
  for (auto& s : *six) out->push_back(std::move(s));
  return out;
}

std::string tcpStateName(unsigned state) {
  // The position in the table is the state code, so the order must not change; the empty first
  // entry stands for code 0.
  static const char* names[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  // The bound test turns codes from 12 upwards into an empty text.
  return state < std::size(names) ? names[state] : "";
}

}  // namespace common::procfs
