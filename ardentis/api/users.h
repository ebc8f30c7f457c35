#pragma once
// The user administration routes under /api/users (caller must be of group "admin").
#include <expected>
#include <string>
#include <string_view>

#include "ardentis/api/auth.h"
#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

/// Whether a user name avoids the 22 refused characters (' ! ? " @ { } [ ] ( ) = + ~ & ` ^ % ¨ $
/// ° and the full stop).
bool validUserName(std::string_view name);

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
