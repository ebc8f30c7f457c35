/*
 * Serves the user administration routes and gives the login code its lookup into the stored
 * records. Each route first takes the caller's name and group from the request context and refuses
 * a group other than admin before it touches the store. Adding and updating follow one path:
 * parseUserBody checks the body, validUserName the name, completeRecord sets the server's own
 * fields, stamp and hash, and the store keeps the JSON text under the user name. readUser and
 * getUsers read the same bucket inside view transactions.
 */
#include "ardentis/api/users.h"

#include <ctime>

#include "ardentis/agent.h"
#include "ardentis/api/password.h"
#include "ardentis/api/user_record.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/store/store.h"
#include "common/json_read.h"

namespace ardentis::api {

namespace {

constexpr const char* kDB = "discovery";
constexpr const char* kBucket = "user";
constexpr std::string_view kHiddenUser = "adminXMV";
// apiUpdateUser forces this account to stay enabled and apiDeleteUser refuses to remove it.
constexpr std::string_view kAdminUser = "admin";

struct Caller {
  std::string name;
  std::string group;
};

// The group stays empty when the claims are not an object or hold no text under "group", and an
// empty group then fails the admin check of every handler.
Caller caller(const Context& ctx) {
  Caller c{ctx.userName(), ""};
  const auto& claims = ctx.claims();
  if (claims.is_object())
    if (auto it = claims.find("group"); it != claims.end() && it->is_string())
      c.group = it->get<std::string>();
  return c;
}

void reply(Context& ctx, int code, std::string_view message) {
  ctx.text(static_cast<unsigned>(code), codeMessage(code, message));
}

// The time comes from the injected clock, not from the system directly. localtime_r fills a local
// struct, so parallel requests do not share the static buffer that localtime uses.
std::string lastUpdateNow(const common::Clock& clock) {
  time_t t = std::chrono::system_clock::to_time_t(clock.now());
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

// One table drives two passes: the first copies the texts that are present, the second checks the
// required ones. A wrong type in any field is therefore reported before a missing field.
std::expected<UserRecord, std::string> parseUserBody(std::string_view body) {
  auto parsed = common::parseJson(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  const nlohmann::json& j = *parsed;
  if (!j.is_object())
    return std::unexpected("json: cannot unmarshal into Go value of type UserRequestBody");
  UserRecord r;
  struct Field {
    const char* json;
    const char* goName;
    std::string* dst;
    bool required;
  };
  // The stamp has no row, so one sent by a client is ignored. The first three fields are accepted
  // but do not survive: completeRecord overwrites them.
  const Field fields[] = {{"user", "User", &r.user, false},
                          {"updaterGroup", "UpdaterGroup", &r.updaterGroup, false},
                          {"lastUpdate", "LastUpdate", &r.lastUpdate, false},
                          {"name", "Name", &r.name, true},
                          {"group", "Group", &r.group, true},
                          {"password", "Password", &r.password, true},
                          {"email", "Email", &r.email, false},
                          {"fullName", "FullName", &r.fullName, false},
                          {"enabled", "Enabled", &r.enabled, true}};
  for (const Field& f : fields) {
    auto it = j.find(f.json);
    // A null is skipped like an absent key, so "name": null ends in the required check below and
    // not in a type error.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return std::unexpected(std::string("json: cannot unmarshal ") + it->type_name() +
                             " into Go struct field UserRequestBody." + f.json + " of type string");
    *f.dst = it->get<std::string>();
  }
  for (const Field& f : fields)
    if (f.required && f.dst->empty())
      return std::unexpected(std::string("Key: 'UserRequestBody.") + f.goName +
                             "' Error:Field validation for '" + f.goName +
                             "' failed on the 'required' tag");
  return r;
}

namespace {

// Keeps a missing bucket apart from a missing record: storeUserLookup turns the first into an
// error, while apiGetUser answers both with "User not found".
struct StoredUser {
  bool bucket = false;  // the users bucket exists
  std::optional<std::string> value;
};

std::expected<StoredUser, std::string> readUser(Agent& agent, const std::string& name) {
  auto db = agent.store.getDB(kDB);
  if (!db) return std::unexpected(db.error().message);
  StoredUser out;
  // A missing bucket does not fail the transaction; the callback reports success and leaves the
  // value empty.
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto b = tx.bucket(kBucket);
    out.bucket = b.has_value();
    if (b) out.value = b->get(name);
    return {};
  });
  if (!st) return std::unexpected(st.error().message);
  return out;
}

// Fills the fields the handler owns, hashes the password and stamps the record. The stamp of the
// record stored under the name (none, for a record older than stamps) is kept when the password
// is the one it holds; a new record or a new password gets a new stamp, which ends the tokens
// issued before. False when hashing or stamping failed.
bool completeRecord(Agent& agent, const Caller& c, UserRecord& r) {
  // These three replace whatever the body carried, so the record names the real caller and the
  // server's time.
  r.user = c.name;
  r.updaterGroup = c.group;
  r.lastUpdate = lastUpdateNow(agent.clock);
  // Double quotes in the full name become apostrophes: the "B" team is stored as the 'B' team.
  for (char& ch : r.fullName)
    if (ch == '"') ch = '\'';
  bool samePassword = false;
  // This has to run before r.password is replaced by its hash, because the comparison needs the
  // clear text. If the old record cannot be read or parsed, it counts as a different password and
  // a new stamp is drawn.
  if (auto old = readUser(agent, r.name); old && old->value && !old->value->empty())
    if (auto rec = parseUserRecord(*old->value);
        rec && comparePasswords(rec->password, r.password, agent.logger)) {
      samePassword = true;
      r.stamp = rec->stamp;
    }
  if (!samePassword) r.stamp = newUserStamp();
  // An unchanged password is hashed again too, so the stored hash may differ while the stamp stays
  // the same.
  r.password = hashAndSalt(r.password, agent.logger);
  // An empty hash fails in both cases. An empty stamp fails only when it was freshly drawn, since
  // one carried over from the old record may rightly be empty.
  return !r.password.empty() && (samePassword || !r.stamp.empty());
}

}  // namespace

// An empty name passes this test; parseUserBody has already refused it for both callers here.
bool validUserName(std::string_view name) {
  // The refused ASCII characters, then the two refused Latin-1 ones in UTF-8 (U+00A8, U+00B0).
  static constexpr std::string_view kAscii = "'!?\"@{}[]()=+~&`^%$.";
  if (name.find_first_of(kAscii) != std::string_view::npos) return false;
  // The two bytes must match together: è is C3 A8 in UTF-8 and would be refused if A8 alone were
  // searched for.
  if (name.find("\xC2\xA8") != std::string_view::npos) return false;
  if (name.find("\xC2\xB0") != std::string_view::npos) return false;
  return true;
}

// The returned function holds a reference to the agent, which must outlive it. A failed read comes
// back as an error, an unknown user as an empty optional.
UserLookup storeUserLookup(Agent& agent) {
  return
      [&agent](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
        auto user = readUser(agent, name);
        if (!user) return std::unexpected(std::move(user.error()));
        // No users bucket (its database was deleted, say): nothing to consult.
        if (!user->bucket) return std::unexpected(std::string("no user bucket"));
        return std::move(user->value);
      };
}

std::expected<std::string, std::string> getUsers(Agent& agent) {
  auto db = agent.store.getDB(kDB);
  if (!db) return std::unexpected(db.error().message);
  std::string out = "[";
  bool first = true;
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    // Starting over inside the callback keeps the list right should the view run it more than
    // once; entries of an earlier run would otherwise remain.
    out = "[";
    first = true;
    auto b = tx.bucket(kBucket);
    if (!b) return {};
    auto cur = b->cursor();
    for (auto e = cur.first(); e; e = cur.next()) {
      // Nested buckets carry no record text. Skipping happens before the comma is written, so a
      // skipped first entry leaves no leading comma.
      if (e->isBucket() || e->key == kHiddenUser) continue;
      if (!first) out += ',';
      // The stored text is joined unparsed, so the array is valid JSON only while each record is;
      // userRecordJson and defaultUserJson write such text.
      out += *e->value;
      first = false;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error().message);
  out += ']';
  return out;
}

void apiUsers(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiUsers");
  Caller c = caller(ctx);
  Logger& log = agent.logger;
  if (c.group != "admin") {
    log.error("apiUsers - [{}][{}] You don't have the rights to perform this action", c.name,
              c.group);
    return reply(ctx, 401, "Permission denied");
  }
  const auto& claims = ctx.claims();
  // When the claims are not an object, end() is only a placeholder; the condition below tests
  // is_object first and so never dereferences it.
  auto exp = claims.is_object() ? claims.find("exp") : claims.end();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(agent.clock.now().time_since_epoch())
          .count();
  // A missing or non-numeric "exp" counts as expired, and so does one equal to the present second:
  // with now at 1000, a claimSeconds result of 1000 is refused and 1001 passes.
  if (!claims.is_object() || exp == claims.end() || !exp->is_number() ||
      jwt::claimSeconds(exp->get<double>()) <= now)
    return reply(ctx, 401, "Your token is expired");
  auto users = getUsers(agent);
  if (!users) {
    log.error("Users - [{}][{}] Failed to get all the users with err: {}", c.name, c.group,
              users.error());
    return reply(ctx, 500, "Failed to get all the user");
  }
  log.debug("apiUsers - [{}][{}] Successfully list all users", c.name, c.group);
  ctx.text(200, std::move(*users));
}

void apiGetUser(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiGetUser");
  Caller c = caller(ctx);
  Logger& log = agent.logger;
  std::string name(ctx.param("username"));
  if (c.group != "admin") {
    log.error("apiGetUser - [{}][{}] You don't have the rights to perform this action", c.name,
              c.group);
    return reply(ctx, 401, "Permission denied");
  }
  auto value = readUser(agent, name);
  if (!value) {
    log.error("apiGetUser - [{}][{}] Failed to get user {} details", c.name, c.group, name);
    return reply(ctx, 400, "Failed to get user details");
  }
  // A missing record and an empty one get the same answer with code 200; only a failed read gives
  // 400. Clients must look at the text to tell "not found" from a record.
  if (!value->value || value->value->empty()) {
    log.info("apiGetUser - [{}][{}] User {} not found", c.name, c.group, name);
    return reply(ctx, 200, "User not found");
  }
  ctx.text(200, std::move(*value->value));
}

void apiAddUser(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiAddUser");
  Caller c = caller(ctx);
  Logger& log = agent.logger;
  if (c.group != "admin") {
    log.error("apiAddUser - [{}][{}] You don't have the rights to perform this action", c.name,
              c.group);
    return reply(ctx, 401, "Permission denied");
  }
  auto rec = parseUserBody(ctx.body());
  if (!rec) {
    log.error("apiAddUser - [{}][{}] unmarshal with error {}", c.name, c.group, rec.error());
    return reply(ctx, 400, "Failed to add user, missing required input values");
  }
  log.info("apiAddUser - [{}][{}] adding user {}", c.name, c.group, rec->name);
  // The name is checked before completeRecord, so a refused name costs neither a store read nor a
  // password hash.
  if (!validUserName(rec->name)) {
    log.error("apiAddUser - [{}][{}] Failed: username {} does not comply with the alphanum set",
              c.name, c.group, rec->name);
    return reply(ctx, 400, "Failed: username does not comply with the alphanum set");
  }
  // A record without a usable hash is never stored.
  if (!completeRecord(agent, c, *rec) ||
      !agent.store.createKey(kDB, kBucket, rec->name, userRecordJson(*rec))) {
    // Failed hashing, failed stamping and a failed createKey all end here with one answer. In the
    // first two cases the store is not written at all.
    log.error("apiAddUser - [{}][{}] Failed to create user {}", c.name, c.group, rec->name);
    return reply(ctx, 400, "Failed to add user");
  }
  log.debug("apiAddUser - [{}][{}] Suceeded to update user {} info", c.name, c.group, rec->name);
  reply(ctx, 200, "Suceeded to add user");
}

// The record is replaced, not merged: an optional field missing from the body, such as email, is
// stored empty. The password must be sent in clear text even when it stays the same, because
// completeRecord compares it with the old hash to decide whether the stamp is kept.
void apiUpdateUser(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiUpdateUser");
  Caller c = caller(ctx);
  Logger& log = agent.logger;
  if (c.group != "admin") {
    log.error("apiUpdateUser - [{}][{}] You don't have the rights to perform this action", c.name,
              c.group);
    return reply(ctx, 401, "You don't have the rights to perform this action");
  }
  auto rec = parseUserBody(ctx.body());
  if (!rec) {
    log.error("apiUpdateUser - [{}][{}] unmarshal with error {}", c.name, c.group, rec.error());
    return reply(ctx, 400, "Failed to update user, missing required input values");
  }
  if (!validUserName(rec->name)) {
    log.error("apiUpdateUser - [{}][{}] Failed: username does not comply with the alphanum set",
              c.name, c.group);
    return reply(ctx, 400, "Failed: username does not comply with the alphanum set");
  }
  if (rec->name == kAdminUser) rec->enabled = "true";  // the administrator cannot be disabled
  if (!completeRecord(agent, c, *rec) ||
      !agent.store.updateKey(kDB, kBucket, rec->name, userRecordJson(*rec))) {
    log.error("apiUpdateUser - [{}][{}] Failed to update user {} info", c.name, c.group, rec->name);
    return reply(ctx, 400, "Failed to update user");
  }
  log.debug("apiUpdateUser - [{}][{}] Suceeded to update user {} info", c.name, c.group, rec->name);
  reply(ctx, 200, "Suceeded to update user");
}

void apiDeleteUser(Agent& agent, Context& ctx) {
  // Read ahead of the timer, whose label contains the name.
  std::string name(ctx.param("username"));
  TimeTrack tt(agent.logger, "==> apiDeleteUser - [" + name + "]");
  Caller c = caller(ctx);
  Logger& log = agent.logger;
  if (c.group != "admin") {
    log.error("apiDeleteUser - [{}][{}] You don't have the rights to perform this action", c.name,
              c.group);
    return reply(ctx, 401, "Permission denied");
  }
  log.info("apiDeleteUser - [{}][{}] deleting user {}", c.name, c.group, name);
  // The refusal carries code 200, so only its text tells it from a success. It goes out through
  // ctx.text directly, without the codeMessage form that reply gives.
  if (name == kAdminUser) return ctx.text(200, "We cannot delete the default 'admin' user");
  // An empty text is taken to mean that there is no such user, and deleteKey is then not called.
  if (agent.store.getKey(kDB, kBucket, name).empty()) return reply(ctx, 200, "User not found");
  if (auto st = agent.store.deleteKey(kDB, kBucket, name); !st) {
    log.error("apiDeleteUser - [{}][{}] Failed user {} not deleted, err: {}", c.name, c.group, name,
              st.error().message);
    return reply(ctx, 500, "Failed to delete user");
  }
  log.debug("apiDeleteUser - [{}][{}] Success : user {} deleted", c.name, c.group, name);
  reply(ctx, 200, "Success to delete user");
}

}  // namespace ardentis::api
