/*
 * Checks how observed connections, process records and tag lists become the nodes and edges of a
 * graph. Small builders make the input records, and the resulting nodes and edges are flattened to
 * strings so that a whole graph can be compared at once. The comparison covers order as well as
 * content, so a change in the order in which the graph is built also fails here.
 */
#include "collector/collector/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sondrel;
using collector::GenerateCytoscapeData;

output::ConnectionInfo conn(const std::string& lip, uint32_t lport, const std::string& rip,
                            uint32_t rport, int32_t pid, const std::string& process, bool incoming,
                            double bandwidth) {
  output::ConnectionInfo c;
  // A colon marks an IPv6 address. 2 and 10 are the Linux values of AF_INET and AF_INET6, and type
  // 1 below is SOCK_STREAM.
  c.Connection.family = lip.find(':') == std::string::npos ? 2 : 10;
  c.Connection.type = 1;
  c.Connection.localaddr = {lip, lport};
  c.Connection.remoteaddr = {rip, rport};
  // Remote port 0 stands for a listening socket, so callers choose the status through rport.
  c.Connection.status = rport == 0 ? "LISTEN" : "ESTABLISHED";
  c.Connection.pid = pid;
  c.Process = process;
  c.Bandwidth = bandwidth;
  c.IsIncoming = incoming;
  c.Status = c.Connection.status;
  return c;
}

output::ProcessMetrics proc(int32_t pid, const std::string& name, const std::string& compiler,
                            const std::string& status) {
  output::ProcessMetrics p;
  p.PID = pid;
  p.Name = name;
  p.Compiler = compiler;
  // The status text travels in ThresholdExceeded and comes out as the last field of a flattened
  // node.
  p.ThresholdExceeded = status;
  return p;
}

// Flattened node/edge for exact comparison.
std::string node(const output::CytoscapeNode& n) {
  // Tags are joined with commas, so a node without tags shows an empty field between two bars.
  std::string tags;
  for (const auto& t : n.Data.Tags) tags += (tags.empty() ? "" : ",") + t;
  return n.Data.ID + "|" + n.Data.Name + "|" + n.Data.Port + "|" + tags + "|" + n.Data.Compiler +
         "|" + n.Data.Status;
}
std::string edge(const output::CytoscapeEdge& e) {
  // std::to_string prints a double with six decimals, which is why a bandwidth of 12.5 is expected
  // as 12.500000.
  return e.Data.ID + "|" + e.Data.Source + "|" + e.Data.Target + "|" + std::to_string(e.Data.Usage);
}

TEST(Graph, EmptyInputGivesEmptyLists) {
  const auto g = GenerateCytoscapeData({}, {}, {}, {}, "10.0.0.5");
  EXPECT_TRUE(g.Nodes.empty());
  EXPECT_TRUE(g.Edges.empty());
}

TEST(Graph, FixedObservationsGiveExactGraph) {
  const std::vector<output::ConnectionInfo> connections = {
      // A listening entry: never drawn.
      conn("0.0.0.0", 443, "0.0.0.0", 0, 100, "nginx", true, 0),
      // Incoming client to the local server.
      conn("10.0.0.5", 443, "10.0.0.9", 51000, 100, "nginx", true, 12.5),
      // Two connections from one local socket to two servers.
      conn("10.0.0.5", 40000, "10.0.0.7", 5432, 200, "app", false, 1),
      conn("10.0.0.5", 40000, "10.0.0.8", 5432, 200, "app", false, 2),
      // Same endpoints again: its own edge with the same id.
      conn("10.0.0.5", 40000, "10.0.0.8", 5432, 200, "app", false, 3),
      // A PID without process record: no local node, but remote node and edge.
      conn("10.0.0.5", 41000, "10.0.0.3", 80, 300, "curl", false, 0.5),
      // An IPv6 listener on "::" is skipped too.
      conn("::", 22, "::", 0, 400, "sshd", true, 0),
  };
  const std::vector<output::ProcessMetrics> processes = {
      proc(100, "nginx", "C++", "OK"), proc(200, "app", "Go", "MAJOR"),
      proc(500, "redis-server", "C++", "MINOR"),  // running, no connection
      proc(-1, "postgres", "NA", "CRITICAL"),     // missing
  };
  // "db" is a tag of both nginx and port 443. The expected node lists it once, with the process
  // tags ahead of the port tags: web,db,https.
  const config::ProcessList processTags = {
      {"nginx", {"web", "db"}}, {"app", {}}, {"postgres", {"db"}}, {"redis-server", {"cache"}}};
  const config::PortList portTags = {{443, {"db", "https"}}, {5432, {"pg"}}, {80, {"http"}}};

  const auto g = GenerateCytoscapeData(connections, processes, processTags, portTags, "10.0.0.5");

  std::vector<std::string> nodes, edges;
  for (const auto& n : g.Nodes) nodes.push_back(node(n));
  for (const auto& e : g.Edges) edges.push_back(edge(e));
  EXPECT_EQ(nodes, (std::vector<std::string>{
                       "10.0.0.5:443|nginx (PID: 100)|443|web,db,https|C++|OK",
                       "10.0.0.9:51000|10.0.0.9|51000|||",
                       "10.0.0.5:40000|app (PID: 200)|40000||Go|MAJOR",
                       "10.0.0.7:5432|10.0.0.7|5432|pg||",
                       "10.0.0.8:5432|10.0.0.8|5432|pg||",
                       "10.0.0.3:80|10.0.0.3|80|http||",
                       "10.0.0.5/500|redis-server (PID: 500)||cache|C++|MINOR",
                       "10.0.0.5/-1|postgres||db|NA|CRITICAL",
                   }));
  EXPECT_EQ(edges, (std::vector<std::string>{
                       "10.0.0.5:443-10.0.0.9:51000|10.0.0.9:51000|10.0.0.5:443|12.500000",
                       "10.0.0.5:40000-10.0.0.7:5432|10.0.0.5:40000|10.0.0.7:5432|1.000000",
                       "10.0.0.5:40000-10.0.0.8:5432|10.0.0.5:40000|10.0.0.8:5432|2.000000",
                       "10.0.0.5:40000-10.0.0.8:5432|10.0.0.5:40000|10.0.0.8:5432|3.000000",
                       "10.0.0.5:41000-10.0.0.3:80|10.0.0.5:41000|10.0.0.3:80|0.500000",
                   }));
}

TEST(Graph, ProcessWithOnlyListeningEntriesIsDrawnAsUnconnected) {
  // The listening entry is skipped before its PID is noted, so the process gets its own node.
  const auto g = GenerateCytoscapeData({conn("0.0.0.0", 80, "0.0.0.0", 0, 7, "httpd", true, 0)},
                                       {proc(7, "httpd", "C++", "OK")}, {}, {}, "192.0.2.1");
  ASSERT_EQ(g.Nodes.size(), 1u);
  EXPECT_EQ(node(g.Nodes[0]), "192.0.2.1/7|httpd (PID: 7)|||C++|OK");
  EXPECT_TRUE(g.Edges.empty());
}

TEST(Graph, CombineTagsKeepsEachTagOnce) {
  // Repeats are dropped within one list as well as across the two, and the first appearance sets
  // the order.
  EXPECT_EQ(collector::combineTags({"web", "db", "web"}, {"db", "x"}),
            (std::vector<std::string>{"web", "db", "x"}));
  EXPECT_TRUE(collector::combineTags({}, {}).empty());
}

}  // namespace
