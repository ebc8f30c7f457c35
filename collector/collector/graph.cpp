/*
 * Builds the node and edge graph of connections and processes. Each connection between two
 * concrete addresses adds an edge, and its ends become nodes identified by "ip:port", entered at
 * most once through a shared set of ids. The PIDs met on the way are remembered, so a second pass
 * can add the remaining processes as nodes without edges. That pass must come last, when the PID
 * set is complete.
 */
#include "collector/collector/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace sondrel::collector {
namespace {

// The result points into the list, so it holds only while the list is alive and unchanged; null
// means no entry for the name.
const config::Tags* processTagsOf(const config::ProcessList& list, const std::string& name) {
  auto it = list.find(name);
  return it == list.end() ? nullptr : &it->second;
}

const config::Tags* portTagsOf(const config::PortList& list, uint32_t port) {
  auto it = list.find(static_cast<int64_t>(port));
  return it == list.end() ? nullptr : &it->second;
}

const config::Tags kNoTags;

}  // namespace

// Keeps first-seen order and drops repeats, also within one list: {a, b} and {b, c} give {a, b,
// c}.
std::vector<std::string> combineTags(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto* list : {&a, &b}) {
    for (const auto& tag : *list) {
      if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    }
  }
  return out;
}

output::CytoscapeGraph GenerateCytoscapeData(const std::vector<output::ConnectionInfo>& connections,
                                             const std::vector<output::ProcessMetrics>& processes,
                                             const config::ProcessList& processTags,
                                             const config::PortList& portTags,
                                             const std::string& localIP) {
  output::CytoscapeGraph graph;
  std::set<std::string> nodeMap;
  std::set<int32_t> connectedPids;
  auto isAny = [](const std::string& ip) { return ip == "0.0.0.0" || ip == "::"; };

  for (const auto& conn : connections) {
    const auto& c = conn.Connection;
    if (isAny(c.localaddr.ip) || isAny(c.remoteaddr.ip)) continue;
    const std::string localId = fmt::format("{}:{}", c.localaddr.ip, c.localaddr.port);
    const std::string remoteId = fmt::format("{}:{}", c.remoteaddr.ip, c.remoteaddr.port);
    connectedPids.insert(c.pid);

    if (nodeMap.insert(localId).second) {
      auto proc = std::find_if(processes.begin(), processes.end(),
                               [&](const output::ProcessMetrics& p) { return p.PID == c.pid; });
      if (proc != processes.end()) {
        const auto* pTags = processTagsOf(processTags, conn.Process);
        const auto* lTags = portTagsOf(portTags, c.localaddr.port);
        output::CytoscapeNodeData d;
        d.ID = localId;
        d.Name = fmt::format("{} (PID: {})", conn.Process, c.pid);
        d.Port = std::to_string(c.localaddr.port);
        d.Tags = combineTags(pTags ? *pTags : kNoTags, lTags ? *lTags : kNoTags);
        d.Compiler = proc->Compiler;
        d.Status = proc->ThresholdExceeded;
        graph.Nodes.push_back({std::move(d)});
      }
    }
    if (nodeMap.insert(remoteId).second) {
      const auto* rTags = portTagsOf(portTags, c.remoteaddr.port);
      output::CytoscapeNodeData d;
      d.ID = remoteId;
      d.Name = c.remoteaddr.ip;
      d.Port = std::to_string(c.remoteaddr.port);
      if (rTags) d.Tags = *rTags;
      graph.Nodes.push_back({std::move(d)});
    }
    output::CytoscapeEdgeData e;
    e.ID = localId + "-" + remoteId;
    // Only the direction follows IsIncoming, from remote to local when it is set; the edge ID
    // stays local first either way.
    e.Source = conn.IsIncoming ? remoteId : localId;
    e.Target = conn.IsIncoming ? localId : remoteId;
    e.Usage = conn.Bandwidth;
    graph.Edges.push_back({std::move(e)});
  }

  for (const auto& p : processes) {
    if (connectedPids.contains(p.PID)) continue;
    output::CytoscapeNodeData d;
    d.ID = fmt::format("{}/{}", localIP, p.PID);
    // A negative PID is left out of the name, though the node ID still contains it.
    d.Name = p.PID < 0 ? p.Name : fmt::format("{} (PID: {})", p.Name, p.PID);
    if (const auto* tags = processTagsOf(processTags, p.Name)) d.Tags = *tags;
    d.Compiler = p.Compiler;
    d.Status = p.ThresholdExceeded;
    nodeMap.insert(d.ID);
    graph.Nodes.push_back({std::move(d)});
  }
  return graph;
}

}  // namespace sondrel::collector
