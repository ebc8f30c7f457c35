#pragma once
// Error value of the collector's steps: the full message text, already wrapped by each layer the
// way the run prints it ("error collecting filesystem usage: ...").
#include <expected>
#include <string>

namespace sondrel::collector {

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace sondrel::collector
