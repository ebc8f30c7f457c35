#pragma once
// Texts in the forms Go prints them, for the log lines and error texts peers and operators compare
// with the Go tools' own.
#include <chrono>
#include <string>
#include <string_view>

namespace common {

/// What goQuote does with bytes of 0x80 and above.
enum class HighBytes {
  CheckUtf8,  // valid multi-byte UTF-8 passes through, a broken sequence is escaped (Go's %q)
  AsIs,       // every such byte passes through unchanged (the log lines' quoted values)
};

/// A text in double quotes with Go's %q escapes (\" \\ \n \t \r \a \b \f \v, \xNN for other
/// control bytes), bytes of 0x80 and above as `high` says.
std::string goQuote(std::string_view s, HighBytes high = HighBytes::CheckUtf8);

/// A duration the way Go prints it: "0s", "250ms", "1.502s", "2m3.5s", "1h0m0s", "1.5µs".
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace common
