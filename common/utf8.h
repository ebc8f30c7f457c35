#pragma once
// Reading text that another program wrote and that may hold ill-formed UTF-8.
#include <string>
#include <string_view>

namespace common {

/// `s` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD, the way
/// Go's decoder reads such text; JSON readers that refuse ill-formed UTF-8 can then take it.
std::string toValidUtf8(std::string_view s);

}  // namespace common
