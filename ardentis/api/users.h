#pragma once
// The user administration routes under /api/users (caller must be of group "admin").
#include <expected>
#include <string>
#include <string_view>

#include "ardentis/api/auth.h"
#include "ardentis/api/http.h"
#include "ardentis/api/user_record.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

/// Whether a user name avoids the 22 refused characters (' ! ? " @ { } [ ] ( ) = + ~ & ` ^ % ¨ $
/// ° and the full stop).
bool validUserName(std::string_view name);

/// Reads a user request body (POST and PATCH /api/users): a JSON object whose known fields, when
/// present, are texts; name, group, password and enabled must be present and not empty. The
/// error text says what is wrong.
std::expected<UserRecord, std::string> parseUserBody(std::string_view body);

/// The stored records of database "discovery", bucket "user", in key order and without
/// "adminXMV", as a JSON array text ("[]" when the bucket is missing).
std::expected<std::string, std::string> getUsers(Agent& agent);

/// The login's view of the user records: the record text under a name in database "discovery",
/// bucket "user" (nullopt when missing or unreadable).
UserLookup storeUserLookup(Agent& agent);

void apiUsers(Agent& agent, Context& ctx);
void apiGetUser(Agent& agent, Context& ctx);
void apiAddUser(Agent& agent, Context& ctx);
void apiUpdateUser(Agent& agent, Context& ctx);
void apiDeleteUser(Agent& agent, Context& ctx);

}  // namespace ardentis::api
