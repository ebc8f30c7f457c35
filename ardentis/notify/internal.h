#pragma once
// Helpers shared by the files of the notify folder only.
#include <string>

namespace ardentis {
struct Agent;
}
namespace ardentis::delivery {
class Engine;
}

namespace ardentis::notify {

/// The local host name of the agent's outbound side, or the system's when that is not set.
std::string localHostnameOf(const Agent& agent);

}  // namespace ardentis::notify
