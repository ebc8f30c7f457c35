#pragma once
// The one context the agent's handlers and jobs take what they need from. Built once in main
// (or in a test) and passed explicitly; nothing in the agent keeps mutable process-wide state.
// Subsystems add their pieces here as pointers/references to objects owned by whoever built the
// Agent, so this header stays free of heavy includes.
#include <string>

#include "common/clock.h"

namespace ardentis {

class Logger;
namespace store {
class Store;
}
namespace settings {
class SettingsHolder;
}
namespace api {
class KeyHolder;
}

struct Agent {
  std::string installDir;  // the installation directory, the running service's working directory
  Logger* logger = nullptr;
  const common::Clock* clock = nullptr;
  store::Store* store = nullptr;
  settings::SettingsHolder* settings = nullptr;  // the working settings, published as snapshots
  api::KeyHolder* keyEncryption = nullptr;       // the store encryption key in memory
};

}  // namespace ardentis
