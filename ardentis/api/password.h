#pragma once
// Password hashing shared by the login check, the user routes and first-start initialization:
// bcrypt in its standard text form, cost 4.
#include <string>
#include <string_view>

namespace ardentis {
class Logger;
}

namespace ardentis::api {

inline constexpr int kBcryptCost = 4;

/// bcrypt hash of `pwd`. On failure (including a password longer than bcrypt's 72 bytes or holding
/// a NUL byte) the reason is logged at info level and the result is empty. The password itself is
/// never logged.
std::string hashAndSalt(std::string_view pwd, Logger& logger);

/// Whether `pwdIn` matches the bcrypt hash `pwdDB`. A mismatch or an unusable hash logs the reason
/// at info level and gives false. Only bcrypt hashes ($2a$, $2b$, $2y$) are accepted.
bool comparePasswords(std::string_view pwdDB, std::string_view pwdIn, Logger& logger);

}  // namespace ardentis::api
