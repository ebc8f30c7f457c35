#pragma once
// The user record kept in database "discovery", bucket "user", key = user name: a JSON object of
// texts. Records written by the user routes carry all nine fields in this order; the two default
// users written at first start carry only name, group, password, enabled, email, fullName.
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
};

/// The nine fields in their order, compact, escaped as JSON strings.
std::string userRecordJson(const UserRecord& u);

/// The six-field form of the default users: name, group, password, enabled, email, fullName.
std::string defaultUserJson(const UserRecord& u);

/// Reads a stored record: a JSON object whose known fields are texts; unknown fields are ignored,
/// absent ones stay empty. Error text when the record is not such an object.
std::expected<UserRecord, std::string> parseUserRecord(std::string_view json);

}  // namespace ardentis::api
