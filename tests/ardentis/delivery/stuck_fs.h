#pragma once
// A FUSE file system that takes every request after the handshake and never answers it: a process
// that looks up a file in it sits in an uninterruptible sleep, and a SIGKILL does not end it until
// the file system goes away. That is the child "that cannot die" of a hung NFS or disk, made on
// purpose. Needs root and /dev/fuse; mount it in a mount namespace of the test's own.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StuckFs {
 public:
  explicit StuckFs(std::string dir) : dir_(std::move(dir)) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "open /dev/fuse: " + std::string(std::strerror(errno));
      return;
    }
    const std::string opts =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("stuckfs", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      error_ = "mount fuse: " + std::string(std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~StuckFs() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) {
      ::umount2(dir_.c_str(), MNT_DETACH);
      // The last descriptor of the connection: every request still held ends with an error, so
      // a process waiting on one can finally die.
      ::close(fd_);
    }
  }
  StuckFs(const StuckFs&) = delete;
  StuckFs& operator=(const StuckFs&) = delete;

  /// Empty when mounted, else why not.
  const std::string& error() const { return error_; }
  /// Requests taken and left unanswered.
  int held() const { return held_.load(); }

 private:
  void serve() {
    std::vector<char> buf(size_t{1} << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (n < 0 && errno == ENODEV) return;
        continue;
      }
      const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
      if (in->opcode != FUSE_INIT) {
        ++held_;
        continue;
      }
      const auto* init = reinterpret_cast<const fuse_init_in*>(in + 1);
      struct {
        fuse_out_header h;
        fuse_init_out o;
      } out{};
      out.h.len = sizeof out;
      out.h.unique = in->unique;
      out.o.major = FUSE_KERNEL_VERSION;
      out.o.minor = FUSE_KERNEL_MINOR_VERSION;
      out.o.max_readahead = init->max_readahead;
      out.o.max_write = 65536;
      (void)!::write(fd_, &out, sizeof out);
    }
  }

  std::string dir_;
  std::string error_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  std::thread thread_;
};

}  // namespace testsupport
