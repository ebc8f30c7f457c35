/*
 * Builds a small imitation of /proc in the temporary directory and removes it again when the
 * object dies. The per-process helpers all go through write and link, which create parent
 * directories as needed, so a test can add files in any order and replace them while code is
 * reading the tree.
 */
#pragma once
// A throw-away proc tree for tests: per-process files, descriptor links and kernel tables.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fixture {

class ProcTree {
 public:
  explicit ProcTree(const std::string& tag) {
    // The tag and the PID keep tests that run at the same time apart; two live trees in one
    // process need different tags.
    root_ = std::filesystem::temp_directory_path() /
            ("collector2_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "net");
  }
  ~ProcTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The destructor deletes the directory, so a copy would remove it under the other object.
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  void write(const std::string& relative, const std::string& content) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  void link(const std::string& relative, const std::string& target) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // create_symlink fails on an existing name. The target need not exist, which allows dangling
    // links such as "socket:[7]".
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
  }

  /// A process with a status file (name, uids, optional VmSwap line) and a command line.
  void process(int pid, const std::string& name, const std::string& cmdline = "",
               const std::string& extraStatus = "") const {
    // The four uids differ so that a test can tell which column was read. extraStatus must bring
    // its own newline.
    write(std::to_string(pid) + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\tS\n" +
                                               "Uid:\t1000\t1001\t1002\t1003\n" + extraStatus);
    write(std::to_string(pid) + "/cmdline", cmdline);
  }

  void socketFd(int pid, int fd, unsigned long inode) const {
    link(std::to_string(pid) + "/fd/" + std::to_string(fd),
         "socket:[" + std::to_string(inode) + "]");
  }

 private:
  std::filesystem::path root_;
};

inline constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

/// One socket-table line: addresses as the kernel writes them, state in hex, inode.
inline std::string tcpLine(int n, const std::string& local, const std::string& remote,
                           const std::string& state, unsigned long inode) {
  // The inode is the tenth field; giving socketFd the same number ties the socket to a process.
  return "   " + std::to_string(n) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace fixture
