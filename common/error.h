#pragma once
// The error value shared by the modules of both programs: the full message text, already wrapped
// by each layer the way it is finally printed ("error collecting filesystem usage: ...").
#include <expected>
#include <string>

namespace common {

struct Error {
  std::string message;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace common
