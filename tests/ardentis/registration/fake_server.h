#pragma once
// Runs fake_webserver.py (a real HTTP/HTTPS server on 127.0.0.1) for the length of a test and
// reads back the requests it received.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

inline std::filesystem::path sourceDir() {
  if (const char* s = std::getenv("SOURCE_DIR"); s != nullptr && *s) return s;
  // tests/ardentis/registration/fake_server.h -> the tree's root
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int inflight = 0;  // requests the server was handling when this one arrived, itself included
  std::string header(std::string_view name) const {
    const auto* h = find(name);
    return h == nullptr ? std::string() : h->second;
  }
  bool hasHeader(std::string_view name) const { return find(name) != nullptr; }

 private:
  // Header names compare without regard to case.
  const std::pair<std::string, std::string>* find(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first.size() == name.size() &&
          std::equal(h.first.begin(), h.first.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return &h;
    }
    return nullptr;
  }
};

/// Runs a script (argv[0] the interpreter) for its lifetime; the first line it prints is the port
/// it listens on.
class ScriptProcess {
 public:
  explicit ScriptProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("spawn " + args[0]);
    }
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    // A loaded machine starts Python slowly: wait for the port generously.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[64];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("helper did not start: " + args[1]);
  }
  ~ScriptProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class FakeServer {
 public:
  /// `routes`: JSON object of path prefix -> {"status","body","hang","fail_first","delay"}.
  FakeServer(const std::filesystem::path& dir, const nlohmann::json& routes,
             const std::string& certFile = "", const std::string& keyFile = "") {
    log_ = dir / ("requests-" + std::to_string(counter()++) + ".jsonl");
    std::ofstream(log_).close();
    std::string script = (sourceDir() / "tests/ardentis/registration/fake_webserver.py").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, log_.string(), routes.dump()};
    if (!certFile.empty()) {
      args.push_back(certFile);
      args.push_back(keyFile);
    }
    process_ = std::make_unique<ScriptProcess>(args);
  }
  int port() const { return process_->port(); }
  std::string endPoint() const { return "127.0.0.1:" + std::to_string(port()); }

  /// Requests received so far, in order.
  std::vector<Received> requests() const {
    std::vector<Received> out;
    std::ifstream in(log_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only complete lines: the server may be writing the next one.
    size_t start = 0;
    for (size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
      std::string line = all.substr(start, nl - start);
      start = nl + 1;
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      Received r;
      r.method = j["method"];
      r.path = j["path"];
      r.inflight = j.value("inflight", 0);
      for (auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      // The server decoded the body as latin-1: turn the code points back into bytes.
      std::string utf8 = j["body"];
      for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        if (c < 0x80) {
          r.body.push_back(static_cast<char>(c));
          ++i;
        } else {
          unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
          r.body.push_back(static_cast<char>(cp));
          i += 2;
        }
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  /// Waits (up to a minute) until at least `n` requests were received.
  std::vector<Received> waitFor(size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto r = requests();
    while (r.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = requests();
    }
    return r;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path log_;
  std::unique_ptr<ScriptProcess> process_;
};

}  // namespace testing_support
