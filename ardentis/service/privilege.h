#pragma once
// Running the agent as the configured RunUser instead of root. The service manager normally starts
// the agent as that user already (User= in the unit); these helpers cover the agent started by hand
// as root, and the verbs run as root (install, register, migrate) that create state the service
// must own afterwards. The collector keeps its few capabilities through file capabilities set at
// install, so nothing here widens anything.
#include <sys/types.h>

#include <expected>
#include <string>

namespace ardentis::service {

struct RunUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

/// The account named `name` from the user database. Error: "unknown user <name>" or the lookup
/// failure.
std::expected<RunUser, std::string> lookupRunUser(const std::string& name);

/// Gives the installation's working folders (config, data, dbs, log, scripts) and everything in
/// them to `user`, so the service can keep using the state root created. Symbolic links are
/// changed themselves, never followed. Error: the first path that could not be changed.
std::expected<void, std::string> handOverState(const std::string& installDir, const RunUser& user);

/// Drops root for good: supplementary groups, group, user, then checks that root cannot be
/// regained. Does nothing when the process already runs as `user`.
std::expected<void, std::string> dropPrivileges(const RunUser& user);

/// True for the verbs that run the service body (run, no verb, an unknown verb).
bool isServiceBodyVerb(const std::string& verb);

}  // namespace ardentis::service
