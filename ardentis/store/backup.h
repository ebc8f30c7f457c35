#pragma once
// Backups of databases into dbs/backup, their pruning, and deletion of a database file.
#include <chrono>
#include <cstdint>
#include <string>

#include "ardentis/store/store.h"

namespace ardentis::store {

/// Mode of backup files: owner only, like the databases they copy.
inline constexpr unsigned kBackupFileMode = 0600;
/// Mode of dbs/backup when a backup has to create it.
inline constexpr unsigned kBackupDirMode = 0750;

/// Local time as used in backup file names: 2024-05-01_143005.
std::string backupTimeText(std::chrono::system_clock::time_point when);

/// Consistent copy of one database into dbs/backup/<dbname>_<time>.db, written under a temporary
/// name of its own and renamed into place when complete. When that name is taken the copy
/// becomes <dbname>_<time>_2.db, _3 and so on: no backup replaces another. Bounded through
/// Store::runBackup: a request while a copy of the database runs, or within a second of its
/// start, gets that copy's outcome instead of a copy of its own. Errors: "Could not find
/// '<dbname>'" when dbs/<dbname>.db does not exist (nothing is opened or created);
/// "backupDatabase <dbname> - Failed to create backup folder"; "backupDatabase <dbname> - not
/// enough free space in <dir>: <n> bytes free, the copy takes up to <size> and <margin> must stay
/// free" (nothing is written); otherwise the error of opening the database or of the copy (an
/// incomplete copy is removed).
Status backupDatabase(Store& store, const std::string& dbname);

/// Closes the database if it is open and removes it from the open-database table.
void deleteDB(Store& store, const std::string& dbname);

/// Closes the database (after the transactions running on it) and removes its file; the next
/// getDB creates an empty one. Errors: "Could not find '<dbname>'", the error of opening it, the
/// error of removing the file.
Status deleteDatabase(Store& store, const std::string& dbname);

/// The scheduled job: backs up "discovery" and "metrics"; when both succeeded, deletes every file
/// in dbs/backup last modified more than `nbDaysBackup` hours ago.
void backupLocalKVStore(Store& store, int64_t nbDaysBackup);

}  // namespace ardentis::store
