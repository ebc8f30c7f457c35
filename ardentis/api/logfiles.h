#pragma once
// The log routes: the tail of the agent's log file, a zip archive of the log folder, and the
// files other tools leave under data/<key>/logs.
#include <expected>
#include <string>
#include <vector>

#include "ardentis/api/http.h"

namespace ardentis {
class Logger;
struct Agent;
}  // namespace ardentis

namespace ardentis::api {

/// Every entry under <installDir>/<folder> that is not a folder, walked in lexical order, each
/// named "<folder>/<relative path>". The folder is created (0755) when missing.
std::expected<std::vector<std::string>, std::string> listFiles(Logger& logger,
                                                               const std::string& installDir,
                                                               const std::string& folder);

/// Writes a zip archive at `zipPath` holding, for each listed name (relative to `installDir`),
/// one Deflate entry of that name with the file's bytes and no modification time. The error is
/// the first failure's text; the archive is then incomplete and must not be used.
std::expected<void, std::string> zipMe(Logger& logger, const std::string& installDir,
                                       const std::vector<std::string>& files,
                                       const std::string& zipPath);

void handleGetPartServerLogfile(Agent& agent, Context& ctx);
void handleGetServerLogfiles(Agent& agent, Context& ctx);
void handleGetLogfile(Agent& agent, Context& ctx);

}  // namespace ardentis::api
