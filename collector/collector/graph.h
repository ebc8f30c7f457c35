#pragma once
// The connection graph in Cytoscape's element layout: a node per connection endpoint and per
// watched process without a connection, an edge per connection. GenerateCytoscapeData itself is
// declared with the other steps (steps.h).
#include <string>
#include <vector>

#include "collector/collector/steps.h"

namespace sondrel::collector {

/// Union of two tag lists without duplicates: the first list's tags in order, then the second's
/// that are new.
std::vector<std::string> combineTags(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);

}  // namespace sondrel::collector
