#pragma once
// Store administration over the API: databases, buckets and keys by name, backups and the two
// re-initializations. Every handler runs behind the token guard; apiBackupKV and apiReinitKV also
// require the caller's group "admin".
//
// Database names arrive as path parameters and become file names under dbs/: a name that could
// leave that folder is refused with 400 "Invalid database name: <name>" before anything is opened.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

/// The key list of the two ".../some" routes: a JSON array of texts in the body; otherwise the
/// `keys` query value split at every "," (no trimming) when it is not empty. May be empty.
std::vector<std::string> keyList(const Context& ctx);

void handleDeleteDB(Agent& agent, Context& ctx);
void handleCreateDB(Agent& agent, Context& ctx);
void handleBackupDB(Agent& agent, Context& ctx);
void handleReInitDB(Agent& agent, Context& ctx);
void handleGetDBStats(Agent& agent, Context& ctx);
void handleGetBuckets(Agent& agent, Context& ctx);
void handleCreateBucket(Agent& agent, Context& ctx);
void handleDeleteBucket(Agent& agent, Context& ctx);
void handleGetAllJSON(Agent& agent, Context& ctx);
void handleGet(Agent& agent, Context& ctx);
void handleGetAll(Agent& agent, Context& ctx);
void handleGetKeys(Agent& agent, Context& ctx);
void handleGetThisKey(Agent& agent, Context& ctx);
void getObjThisKey(Agent& agent, Context& ctx);
void handleDeleteKeys(Agent& agent, Context& ctx);
void handleGetNumKeys(Agent& agent, Context& ctx);
void otherHasKey(Agent& agent, Context& ctx);
void hasKey(Agent& agent, Context& ctx);

/// Backs up "discovery" and "metrics" (group "admin" only).
void apiBackupKV(Agent& agent, Context& ctx);
/// Re-creates "discovery" and "metrics" empty, removes data/, installs a new encryption key and
/// the two default users (group "admin" only). "process" and "system" are kept.
void apiReinitKV(Agent& agent, Context& ctx);

}  // namespace ardentis::api
