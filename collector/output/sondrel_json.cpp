/*
 * Renders one run's records as JSON in memory, then puts the bytes into a file.
 * marshalCombinedMetrics takes an Encoder through the sections in a fixed order; the Encoder sends
 * everything to a single writer and notes the first number that is not finite, which makes the
 * whole result an error. WriteDataToFile stops on that error, writeBytesToFile adds a size limit,
 * and writeOwnFile makes the system calls. Encoding and the size check both come before the file
 * is opened, so data refused by either leaves the former file as it was.
 */
#include "collector/output/sondrel_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/collector_files.h"
#include "common/io.h"
#include "common/json_writer.h"
#include "common/procfs.h"

namespace sondrel::output {
namespace {

// Writes records with the shared writer and remembers the first value JSON cannot carry.
class Encoder {
 public:
  // All helpers write to this one writer, so each must close what it opens and put exactly one
  // value after a key.
  common::JsonWriter w{"  "};
  // Empty as long as every number seen was finite.
  std::string badValue;

  // JSON has no form for NaN or infinity. The value is noted and encoding goes on, so the callers
  // need no check after each field; marshalCombinedMetrics looks once at the end. With NaN
  // followed by +Inf, "NaN" is reported.
  void num(double v) {
    if (!std::isfinite(v) && badValue.empty()) {
      badValue = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    w.value(v);
  }
  // Doubles must take this path or call num; handing one straight to the writer would skip the
  // finite check.
  void field(std::string_view k, double v) {
    w.key(k);
    num(v);
  }
  void field(std::string_view k, std::string_view v) { w.key(k).value(v); }
  // Integers of 32 bits match several of these overloads equally well and do not compile without a
  // cast, hence the static_casts in the calls below.
  void field(std::string_view k, uint64_t v) { w.key(k).value(v); }
  void field(std::string_view k, int64_t v) { w.key(k).value(v); }
  // A string literal passed as the value would land here, since pointer to bool is preferred over
  // the conversion to string_view. Pass a std::string or a string_view.
  void field(std::string_view k, bool v) { w.key(k).value(v); }

  void disk(const DiskStats& d) {
    w.beginObject();
    field("Name", d.Name);
    field("DiskReadBytesPerSec", d.DiskReadBytesPerSec);
    field("DiskWriteBytesPerSec", d.DiskWriteBytesPerSec);
    field("DiskReadTotal", d.DiskReadTotal);
    field("DiskWriteTotal", d.DiskWriteTotal);
    w.endObject();
  }

  // Dictionary: keys in byte order; the level keys only when not OK.
  void filesystem(const FilesystemUsage& f) {
    w.beginObject();
    field("Free", f.Free);
    field("Mountpoint", f.Mountpoint);
    // One non-empty text is enough to write both keys, so a reader finds either the pair or
    // neither.
    if (!f.RootCause.empty() || !f.ThresholdExceeded.empty()) {
      field("RootCause", f.RootCause);
      field("ThresholdExceeded", f.ThresholdExceeded);
    }
    field("Total", f.Total);
    field("Used", f.Used);
    field("UsedPercent", f.UsedPercent);
    w.endObject();
  }

  void system(const SystemMetrics& s) {
    w.beginObject();
    field("Displayname", s.DisplayName);
    field("CollectTime", s.CollectTime);
    field("Uptime", s.Uptime);
    field("BootTime", s.BootTime);
    field("OS", s.OS);
    field("Platform", s.Platform);
    field("PlatformVer", s.PlatformVer);
    field("Hostname", s.Hostname);
    field("LocalIP", s.LocalIP);
    // Within cpu, memory and loadAvg5min the keys stand in byte order, capitals before small
    // letters, which puts loadAvg5min last in its own object. The surrounding host record follows
    // the order of the struct instead. Unlike in filesystem, the level keys are written here even
    // when their texts are empty.
    w.key("cpu").beginObject();
    field("CPUPercent", s.CPU.CPUPercent);
    field("RootCause", s.CPU.RootCause);
    field("ThresholdExceeded", s.CPU.ThresholdExceeded);
    w.endObject();
    w.key("memory").beginObject();
    field("RootCause", s.Memory.RootCause);
    field("ThresholdExceeded", s.Memory.ThresholdExceeded);
    field("Total", s.Memory.Total);
    field("Used", s.Memory.Used);
    field("UsedPercent", s.Memory.UsedPercent);
    w.endObject();
    w.key("IOStats");
    if (s.IOStats.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (auto& d : s.IOStats) disk(d);
      w.endArray();
    }
    w.key("loadAvg5min").beginObject();
    field("RootCause", s.LoadAvg5min.RootCause);
    field("ThresholdExceeded", s.LoadAvg5min.ThresholdExceeded);
    field("loadAvg5min", s.LoadAvg5min.loadAvg5min);
    w.endObject();
    w.key("filesystems");
    if (s.FS.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (auto& f : s.FS) filesystem(f);
      w.endArray();
    }
    field("ThresholdExceeded", s.ThresholdExceeded);
    field("RootCause", s.RootCause);
    w.endObject();
  }

  void addr(std::string_view k, const Addr& a) {
    w.key(k).beginObject();
    field("ip", a.ip);
    field("port", static_cast<uint64_t>(a.port));
    w.endObject();
  }

  void connection(const ConnectionInfo& c) {
    w.beginObject();
    w.key("Connection").beginObject();
    field("fd", static_cast<uint64_t>(c.Connection.fd));
    field("family", static_cast<uint64_t>(c.Connection.family));
    field("type", static_cast<uint64_t>(c.Connection.type));
    addr("localaddr", c.Connection.localaddr);
    addr("remoteaddr", c.Connection.remoteaddr);
    field("status", c.Connection.status);
    w.key("uids");
    if (c.Connection.uids.empty()) {
      w.null();
    } else {
      w.beginArray();
      for (auto u : c.Connection.uids) w.value(static_cast<int64_t>(u));
      w.endArray();
    }
    field("pid", static_cast<int64_t>(c.Connection.pid));
    w.endObject();
    field("Process", c.Process);
    field("Bandwidth", c.Bandwidth);
    field("IsIncoming", c.IsIncoming);
    field("Status", c.Status);
    w.endObject();
  }

  void process(const ProcessMetrics& p) {
    w.beginObject();
    // The cast is to a signed type because a missing process has a negative PID: -1 stays -1,
    // where uint64_t would turn it into 18446744073709551615.
    field("PID", static_cast<int64_t>(p.PID));
    field("Name", p.Name);
    field("CPUPercent", p.CPUPercent);
    w.key("MemInfo");
    if (!p.MemInfo) {
      w.null();
    } else {
      w.beginObject();
      field("rss", p.MemInfo->rss);
      field("vms", p.MemInfo->vms);
      field("hwm", p.MemInfo->hwm);
      field("data", p.MemInfo->data);
      field("stack", p.MemInfo->stack);
      field("locked", p.MemInfo->locked);
      field("swap", p.MemInfo->swap);
      w.endObject();
    }
    w.key("Swap");
    // Only an absent value becomes null; a measured swap of zero is written as 0.
    if (!p.Swap) {
      w.null();
    } else {
      w.value(*p.Swap);
    }
    w.key("IOStats");
    if (!p.IOStats) {
      w.null();
    } else {
      w.beginObject();
      field("ReadBytesPerSec", p.IOStats->ReadBytesPerSec);
      field("WriteBytesPerSec", p.IOStats->WriteBytesPerSec);
      field("ReadLatencyAvg", p.IOStats->ReadLatencyAvg);
      field("WriteLatencyAvg", p.IOStats->WriteLatencyAvg);
      w.endObject();
    }
    field("Compiler", p.Compiler);
    field("ThresholdExceeded", p.ThresholdExceeded);
    field("RootCause", p.RootCause);
    w.endObject();
  }

  void graph(const CytoscapeGraph& g) {
    w.beginObject();
    // The array is opened without an emptiness test, so a graph without nodes gives an empty list
    // where other sections give null.
    w.key("nodes").beginArray();
    for (auto& n : g.Nodes) {
      w.beginObject().key("data").beginObject();
      field("id", n.Data.ID);
      field("name", n.Data.Name);
      if (!n.Data.Port.empty()) field("port", n.Data.Port);
      if (!n.Data.Tags.empty()) {
        w.key("tags").beginArray();
        for (auto& t : n.Data.Tags) w.value(t);
        w.endArray();
      }
      if (!n.Data.Compiler.empty()) field("compiler", n.Data.Compiler);
      if (!n.Data.Status.empty()) field("status", n.Data.Status);
      // Closes the inner "data" object and then the node around it.
      w.endObject().endObject();
    }
    w.endArray();
    w.key("edges").beginArray();
    for (auto& e : g.Edges) {
      w.beginObject().key("data").beginObject();
      field("id", e.Data.ID);
      field("source", e.Data.Source);
      field("target", e.Data.Target);
      field("usage", e.Data.Usage);
      w.endObject().endObject();
    }
    w.endArray();
    w.endObject();
  }
};

}  // namespace

common::Result<std::string> marshalCombinedMetrics(const CombinedMetrics& m) {
  Encoder e;
  e.w.beginObject();
  e.w.key("SystemMetrics");
  e.system(m.SystemMetrics);
  e.w.key("NetworkMetrics");
  if (m.NetworkMetrics.empty()) {
    e.w.null();
  } else {
    e.w.beginArray();
    for (auto& c : m.NetworkMetrics) e.connection(c);
    e.w.endArray();
  }
  e.w.key("ProcessMetrics");
  if (m.ProcessMetrics.empty()) {
    e.w.null();
  } else {
    e.w.beginArray();
    for (auto& p : m.ProcessMetrics) e.process(p);
    e.w.endArray();
  }
  e.w.key("CytoscapeData");
  e.graph(m.CytoscapeData);
  e.w.endObject();
  // Checked once all sections are through and before the text is taken, so a half-valid document
  // never reaches a caller.
  if (!e.badValue.empty()) return common::fail("json: unsupported value: " + e.badValue);
  return e.w.take();
}

std::expected<void, OwnFileError> writeOwnFile(const std::string& bytes,
                                               const std::filesystem::path& filename) {
  // Written in place, as the agent and the webserver have always found these files, but only into
  // a regular file of the run user that is not a link: a link or a file planted by someone else at
  // the name is refused before anything is truncated.
  auto fd = common::openOwnFileForWriting(filename.string(), O_TRUNC, 0666);
  if (!fd) return std::unexpected(OwnFileError{true, fd.error()});
  size_t done = 0;
  // A single write may accept only part of the data. If 4096 of 10000 bytes are taken, the next
  // round starts at offset 4096 with 5904 left. Empty input skips the loop and leaves an empty
  // file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // The signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(OwnFileError{
          false, "write " + filename.string() + ": " + common::procfs::errnoText(errno)});
    }
    done += static_cast<size_t>(n);
  }
  // Some filesystems report a delayed write error only at close, so its result counts as part of
  // the write. release gives up ownership first, which keeps the descriptor from being closed a
  // second time.
  if (::close(fd->release()) != 0) {
    return std::unexpected(OwnFileError{
        false, "close " + filename.string() + ": " + common::procfs::errnoText(errno)});
  }
  return {};
}

// A size exactly at the limit is still accepted. LoadMetricsFile reads with the same limit, so the
// two have to change together. The alerts file goes directly through writeOwnFile and is not
// measured here.
common::Result<void> writeBytesToFile(const std::string& bytes,
                                      const std::filesystem::path& filename) {
  // The agent reads no larger file: writing it would hand over a run that cannot be evaluated.
  if (bytes.size() > common::kMaxCollectorOutputBytes)
    return common::fail("failed to write data to file: " + filename.string() + " would hold " +
                        std::to_string(bytes.size()) + " bytes, above the limit of " +
                        std::to_string(common::kMaxCollectorOutputBytes));
  auto written = writeOwnFile(bytes, filename);
  if (!written) {
    return common::fail(
        (written.error().opening ? "failed to create file: " : "failed to write data to file: ") +
        written.error().message);
  }
  return {};
}

common::Result<void> WriteDataToFile(const CombinedMetrics& data,
                                     const std::filesystem::path& filename) {
  auto bytes = marshalCombinedMetrics(data);
  if (!bytes) return common::fail("failed to marshal data: " + bytes.error().message);
  return writeBytesToFile(*bytes, filename);
}

}  // namespace sondrel::output
