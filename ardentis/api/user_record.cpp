/*
 * Converts user records between the UserRecord struct and the JSON text kept in the store. Two
 * writers emit different sets of fields through one helper, and a single reader takes both forms
 * because absent fields stay empty. The same code draws the stamps that tie tokens to a record.
 */
#include "ardentis/api/user_record.h"

#include <nlohmann/json.hpp>

#include "ardentis/crypto/secret.h"
#include "common/json_read.h"
#include "common/json_writer.h"

namespace ardentis::api {
namespace {

void field(common::JsonWriter& w, std::string_view key, const std::string& value) {
  w.key(key).value(value);
}

}  // namespace

std::string userRecordJson(const UserRecord& u) {
  common::JsonWriter w;
  w.beginObject();
  field(w, "user", u.user);
  field(w, "updaterGroup", u.updaterGroup);
  field(w, "lastUpdate", u.lastUpdate);
  field(w, "name", u.name);
  field(w, "group", u.group);
  field(w, "password", u.password);
  field(w, "email", u.email);
  field(w, "fullName", u.fullName);
  field(w, "enabled", u.enabled);
  if (!u.stamp.empty()) field(w, "stamp", u.stamp);
  w.endObject();
  return w.take();
}

std::string defaultUserJson(const UserRecord& u) {
  common::JsonWriter w;
  w.beginObject();
  field(w, "name", u.name);
  field(w, "group", u.group);
  field(w, "password", u.password);
  field(w, "enabled", u.enabled);
  field(w, "email", u.email);
  field(w, "fullName", u.fullName);
  if (!u.stamp.empty()) field(w, "stamp", u.stamp);
  w.endObject();
  return w.take();
}

std::expected<UserRecord, std::string> parseUserRecord(std::string_view json) {
  auto parsed = common::parseJson(json);
  if (!parsed) {
    return std::unexpected(parsed.error().tooDeep ? "user record: " + parsed.error().message
                                                  : std::string("user record is not valid JSON"));
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("user record is not a JSON object"));
  UserRecord u;
  // Each key is paired with a pointer into u, so the loop fills the record in place. A new field
  // needs a row here as well as in the writers, or it is dropped on reading.
  std::pair<const char*, std::string*> fields[] = {{"user", &u.user},
                                                   {"updaterGroup", &u.updaterGroup},
                                                   {"lastUpdate", &u.lastUpdate},
                                                   {"name", &u.name},
                                                   {"group", &u.group},
                                                   {"password", &u.password},
                                                   {"email", &u.email},
                                                   {"fullName", &u.fullName},
                                                   {"enabled", &u.enabled},
                                                   {"stamp", &u.stamp}};
  for (auto& [key, dest] : fields) {
    auto it = doc.find(key);
    // A null counts as absent, but a value of another type fails the whole record: "enabled" must
    // hold the text "false", not the JSON value false.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return std::unexpected(std::string("user record field '") + key + "' is not a text");
    }
    *dest = it->get<std::string>();
  }
  return u;
}

// A failed draw becomes the empty string, so the caller has to test for it; completeRecord then
// refuses the record.
std::string newUserStamp() { return crypto::generateKeyHex().value_or(""); }

}  // namespace ardentis::api
