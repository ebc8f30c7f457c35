// User bodies of POST/PATCH /api/users and the user records read back at login.
#include "ardentis/api/user_record.h"
#include "ardentis/api/users.h"
#include "fuzz_support.h"

using namespace ardentis::api;

namespace {

// Reads the same input twice, as a user body and as a stored record, and checks that whatever
// either parser accepts can be written out and parsed again, with same() comparing the fields one
// by one.
bool same(const UserRecord& a, const UserRecord& b) {
  return a.user == b.user && a.updaterGroup == b.updaterGroup && a.lastUpdate == b.lastUpdate &&
         a.name == b.name && a.group == b.group && a.password == b.password && a.email == b.email &&
         a.fullName == b.fullName && a.enabled == b.enabled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  if (auto body = parseUserBody(text)) {
    fuzz::check(!body->name.empty() && !body->group.empty() && !body->password.empty() &&
                    !body->enabled.empty(),
                "a required field is empty");
    (void)validUserName(body->name);
    // The stored form must read back to the same record.
    auto stored = parseUserRecord(userRecordJson(*body));
    // This check comes before the comparison because the next line dereferences the parsed record.
    fuzz::check(stored.has_value(), "stored user record does not read back");
    fuzz::check(same(*stored, *body), "user record changed on a round trip");
  }
  if (auto record = parseUserRecord(text)) {
    // Only readability is checked for the default user form; its fields are not compared with
    // those of the record.
    auto back = parseUserRecord(defaultUserJson(*record));
    fuzz::check(back.has_value(), "default user form does not read back");
  }
  return 0;
}
