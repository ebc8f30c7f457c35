#pragma once
// Helpers shared by the evaluation sources only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ardentis/evaluation/evaluation.h"

namespace ardentis::evaluation::detail {

/// One decoded performance sample. `y` is absent when the sample has no numeric "y"; `s` is empty
/// when it has no "s".
struct Sample {
  std::optional<double> y;
  std::string s;
};
/// Decodes a stored sample; the error is the decoder's text. Our own compact form is read without
/// the general JSON decoder.
std::expected<Sample, std::string> decodeSample(std::string_view text);

/// Only the "s" of a sample: it must be a JSON object whose "s" is a string.
std::expected<std::string, std::string> decodeSampleStatus(std::string_view text);

/// At most the first 64 bytes of a name from outside, cut at a character boundary, with "..."
/// when something was cut: enough to recognise it in a log line.
std::string shortened(std::string_view name);

/// Whether any on-failure channel that can deliver is configured.
bool alertGateOpen(const EvaluationSettings& s);
/// A threshold truncated to a whole number for comparing megabytes.
uint64_t wholeThreshold(double v);
std::string_view statusOfWhole(uint64_t value, const ThresholdDetails& t);
/// Starts every collected hand-off, in order, and empties the list.
void dispatchAll(Dispatcher& dispatcher,
                 std::vector<std::variant<IntegratorPost, AlertRequest>>& out);

}  // namespace ardentis::evaluation::detail
