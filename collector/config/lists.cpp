/*
 * Turns two small text files into maps from a process name or a port number to tags, and falls
 * back to built-in names or the host's own sockets when a file yields nothing. Both loaders share
 * readEntries, which reads and splits the lines and keeps an absent file apart from a failed read;
 * they differ in how they turn an entry's key into a map key. LoadConfig loads the two lists
 * independently, so a failure in one is recorded as text and leaves the other untouched.
 */
#include "collector/config/lists.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/io.h"
#include "common/procfs.h"
#include "common/text.h"

namespace sondrel::config {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

struct Entry {
  std::string key;
  Tags tags;
};

// Reads the whole file and splits it into entries. nullopt content: the file does not exist.
common::Result<std::optional<std::vector<Entry>>> readEntries(
    const std::filesystem::path& filename) {
  auto read = common::readFileIfPresent(filename.string(),
                                        {.noFollow = true, .ownedByEffectiveUser = true});
  if (!read) return common::fail(read.error());
  if (!*read) return std::optional<std::vector<Entry>>{};
  // The line views below point into this buffer, so it has to stay alive until the loop ends; keys
  // and tags are copied out into strings of their own.
  const std::string& data = **read;

  std::vector<Entry> entries;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string_view line(data.data() + start, end - start);
    // Dropped before the length check, so a line of exactly 65535 bytes is accepted with either
    // kind of line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) {
      return common::fail("read " + filename.string() + ": line longer than " +
                          std::to_string(kMaxLineLength) + " bytes");
    }
    // When the last line has no line end, this moves start past the data and ends the loop.
    start = end + 1;
    line = trim(line);
    if (line.empty()) continue;
    // "java: app, core:x" gives the key "java" and the tags "app" and "core"; what follows a
    // second colon is ignored.
    auto pieces = common::split(line, ':');
    Entry e{std::string(trim(pieces[0])), {}};
    if (pieces.size() >= 2) {
      for (auto& t : common::split(trim(pieces[1]), ',')) e.tags.emplace_back(trim(t));
    }
    entries.push_back(std::move(e));
  }
  return std::optional{std::move(entries)};
}

}  // namespace

common::Result<ProcessList> LoadProcessList(const std::filesystem::path& filename) {
  auto entries = readEntries(filename);
  if (!entries) return std::unexpected(entries.error());
  ProcessList out;
  if (!*entries) return out;
  // A name listed twice keeps the tags of its last line.
  for (auto& e : **entries) out[e.key] = std::move(e.tags);
  return out;
}

common::Result<PortList> LoadPortList(const std::filesystem::path& filename) {
  auto entries = readEntries(filename);
  if (!entries) return std::unexpected(entries.error());
  PortList out;
  if (!*entries) return out;
  for (auto& e : **entries) {
    auto port = common::parseInt(e.key);
    if (!port) continue;  // not a port number: skipped on purpose
    out[*port] = std::move(e.tags);
  }
  return out;
}

ProcessList DefaultProcessList() {
  static const char* names[] = {
      "python",       "python3",       "java",          "node",        "ruby",     "mysqld",
      "mysql",        "mariadb",       "postgres",      "oracle",      "nginx",    "apache2",
      "httpd",        "iis",           "tomcat",        "jetty",       "wildfly",  "redis-server",
      "memcached",    "mongodb",       "elasticsearch", "kibana",      "logstash", "kafka",
      "zookeeper",    "rabbitmq",      "docker",        "containerd",  "kubelet",  "prometheus",
      "grafana",      "influxd",       "sshd",          "crond",       "systemd",  "zabbix_server",
      "zabbix_proxy", "zabbix_agentd", "zabbix_agent",  "zabbix_java", "influxdb", "grafana"};
  ProcessList out;
  // "grafana" stands twice in the array; the map folds it into one key.
  for (const char* n : names) out[n] = {};
  return out;
}

PortList DefaultPortList(const std::filesystem::path& procRoot) {
  PortList out;
  auto sockets = common::procfs::readTcpSockets(procRoot);
  if (!sockets) return out;
  for (auto& s : *sockets) {
    auto state = common::procfs::tcpStateName(s.state);
    // Sockets that share a local port collapse into one key. The local port of an outgoing
    // connection counts too, not just listening ones.
    if (state == "LISTEN" || state == "ESTABLISHED") out[s.localPort] = {};
  }
  return out;
}

Config LoadConfig(const std::filesystem::path& dataDir, const std::filesystem::path& procRoot) {
  Config c;
  auto processes = LoadProcessList(dataDir / "process_list.txt");
  if (!processes) c.errors.push_back(processes.error().message);
  // The result is tested before it is dereferenced. A file with nothing but blank lines also
  // counts as empty and brings in the default.
  c.processes = processes && !processes->empty() ? std::move(*processes) : DefaultProcessList();
  auto ports = LoadPortList(dataDir / "port_list.txt");
  if (!ports) c.errors.push_back(ports.error().message);
  c.ports = ports && !ports->empty() ? std::move(*ports) : DefaultPortList(procRoot);
  return c;
}

}  // namespace sondrel::config
