#pragma once
// The user record kept in database "discovery", bucket "user", key = user name: a JSON object of
// texts. Records written by the user routes carry all nine fields in this order, then "stamp"; the
// two default users written at start carry only name, group, password, enabled, email, fullName
// and "stamp".
#include <expected>
#include <string>
#include <string_view>

namespace ardentis::api {

struct UserRecord {
  std::string user;          // who wrote the record
  std::string updaterGroup;  // that caller's group
  std::string lastUpdate;    // local time "YYYY-MM-DD HH:MM"
  std::string name;
  std::string group;
  std::string password;  // bcrypt hash
  std::string email;
  std::string fullName;
  std::string enabled;  // exactly "false" disables logins
  /// Random text drawn when the record is created or its password changes; tokens carry it and
  /// the guard refuses a token whose stamp is not the record's. Records written before stamps
  /// existed have none, and then any token of the user passes.
  std::string stamp;
};

/// The nine fields in their order, then the stamp when there is one; compact, escaped as JSON
/// strings.
std::string userRecordJson(const UserRecord& u);

/// The form of the default users: name, group, password, enabled, email, fullName (and the stamp
/// when there is one).
std::string defaultUserJson(const UserRecord& u);

/// Reads a stored record: a JSON object whose known fields are texts; unknown fields are ignored,
/// absent ones stay empty. Error text when the record is not such an object.
std::expected<UserRecord, std::string> parseUserRecord(std::string_view json);

/// A fresh stamp: 64 lower-case hexadecimal digits from the system's secure random source; empty
/// when that source fails.
std::string newUserStamp();

}  // namespace ardentis::api
