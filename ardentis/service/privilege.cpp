/*
 * Looks up an account, gives the installation's state folders to it, and gives up root in its
 * favour. lookupRunUser yields the RunUser that the other two functions take. handOverState
 * changes ownership, which needs root, so a process that does both must call it before
 * dropPrivileges. Failures come back as text, and the caller decides what to do. isServiceBodyVerb
 * touches no accounts and only sorts command verbs.
 */
#include "ardentis/service/privilege.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ardentis::service {

std::expected<RunUser, std::string> lookupRunUser(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns its error number instead of setting errno. An unknown account is not an
  // error to it: it returns 0 and leaves `found` null, hence the two separate checks.
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0)
    return std::unexpected(fmt::format("looking up user {}: {}", name, std::strerror(rc)));
  if (found == nullptr) return std::unexpected(fmt::format("unknown user {}", name));
  return RunUser{.name = name, .uid = pw.pw_uid, .gid = pw.pw_gid};
}

std::expected<void, std::string> handOverState(const std::string& installDir, const RunUser& user) {
  auto give = [&](const fs::path& p) -> std::expected<void, std::string> {
    if (::lchown(p.c_str(), user.uid, user.gid) != 0) {
      return std::unexpected(
          fmt::format("cannot give {} to {}: {}", p.string(), user.name, std::strerror(errno)));
    }
    return {};
  };
  // The other folders exist from package start-up; the log folder is made later by the logger,
  // which then runs as the run user and may not write into a root-owned installation directory.
  std::string logDir = installDir + "/log";
  if (::mkdir(logDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", logDir, std::strerror(errno)));
  }
  for (const char* dir : {"config", "data", "dbs", "log", "scripts"}) {
    fs::path root = fs::path(installDir) / dir;
    std::error_code ec;
    // symlink_status does not follow links, so a link standing in for one of these folders is
    // skipped, as is a missing folder.
    if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
    if (auto r = give(root); !r) return r;
    // Never follow a link out of the installation directory.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (auto r = give(it->path()); !r) return r;
    }
    // A failing step also ends the loop, so only `ec` tells an aborted walk from a finished one.
    if (ec) return std::unexpected(fmt::format("cannot walk {}: {}", root.string(), ec.message()));
  }
  return {};
}

std::expected<void, std::string> dropPrivileges(const RunUser& user) {
  if (::geteuid() == user.uid && ::getuid() == user.uid) return {};
  // The order matters: setting groups needs root, so the user id goes last. Each setres call also
  // replaces the saved id, from which root could otherwise be taken back.
  if (::initgroups(user.name.c_str(), user.gid) != 0) {
    return std::unexpected(fmt::format("initgroups: {}", std::strerror(errno)));
  }
  if (::setresgid(user.gid, user.gid, user.gid) != 0) {
    return std::unexpected(fmt::format("setresgid: {}", std::strerror(errno)));
  }
  if (::setresuid(user.uid, user.uid, user.uid) != 0) {
    return std::unexpected(fmt::format("setresuid: {}", std::strerror(errno)));
  }
  // A user change that can be undone is no change at all.
  if (user.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    return std::unexpected("root could be regained after dropping privileges");
  }
  return {};
}

bool isServiceBodyVerb(const std::string& verb) {
  static constexpr std::array kOtherVerbs = {"help",    "start",    "stop",    "restart",
                                             "install", "register", "migrate", "uninstall"};
  for (const char* v : kOtherVerbs) {
    if (verb == v) return false;
  }
  return true;
}

}  // namespace ardentis::service
