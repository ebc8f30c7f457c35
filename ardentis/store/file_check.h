#pragma once
// A look at an LMDB data file before it is mapped. LMDB trusts the size its meta pages claim: a
// file cut short (a failing disk, a copy that stopped, an operator's mistake) is mapped anyway,
// and the first read past its end kills the process with SIGBUS, at every start. Checked here,
// such a file is set aside instead (Store::getDB).
#include <cstdint>
#include <string>
#include <vector>

#include "ardentis/store/store.h"
#include "common/clock.h"

namespace ardentis {
class Logger;
}

namespace ardentis::store {

/// What the meta pages of a data file say (the meta LMDB would use: the valid one with the
/// higher transaction id).
struct MetaInfo {
  uint32_t pageSize = 0;
  uint64_t lastPage = 0;
  uint64_t txnId = 0;
  uint64_t fileSize = 0;
};

/// Reads the two meta pages of the file at `path` and checks that the file holds every page they
/// claim ((last page + 1) * page size <= file size). A missing or empty file passes (LMDB makes a
/// new database of it) with a zero MetaInfo. Errors name the defect: "not a regular file",
/// "too short for its meta pages", "meta page 0 is not valid", "cut short: <n> bytes, its meta
/// page claims <m>", or the system's reason for a failing read.
Result<MetaInfo> checkDatabaseFile(const std::string& path);

/// What Store::getDB does with a file that failed checkDatabaseFile, before anything maps it:
/// renames `path` (the file of database `name`) to <path>.damaged-<local time> (a suffix _2, _3...
/// when taken), logs that at error level with both paths, then copies the newest backup of the
/// database in <installDir>/dbs/backup that passes the check into its place, or leaves the place
/// empty for a new database; either is logged at error level. Fails only when the file cannot be
/// moved aside (then nothing may open it). Every line logged is also appended to `lines`.
Status setAsideDamaged(const std::string& installDir, const std::string& name,
                       const std::string& path, const std::string& defect, Logger& logger,
                       const common::Clock& clock, std::vector<std::string>& lines);

}  // namespace ardentis::store
