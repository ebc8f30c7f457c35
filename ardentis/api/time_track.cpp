/*
 * Formats a nanosecond count as Go-style duration text. It works in integers throughout, so no
 * floating-point rounding can reach the printed digits.
 */
#include "ardentis/api/time_track.h"

#include <cstdint>

namespace ardentis::api {

namespace {

// Writes v / 10^prec with trailing zeros (and a bare point) removed.
std::string fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  while (static_cast<int>(digits.size()) <= prec) digits.insert(0, "0");
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string formatGoDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The smallest int64 value has no positive counterpart, so one is added before negating and
  // given back in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u, 6) + "ms";
  uint64_t totalSeconds = u / 1000000000;
  uint64_t nanos = u % 1000000000;
  // Seconds and remainder are joined as nanoseconds before printing: 123.5 s leaves 3 * 10^9 +
  // 500000000, which fraction turns into 3.5, and the result is 2m3.5s.
  std::string secs = fraction(totalSeconds % 60 * 1000000000 + nanos, 9) + "s";
  uint64_t minutes = totalSeconds / 60;
  if (minutes == 0) return sign + secs;
  uint64_t hours = minutes / 60;
  if (hours == 0) return sign + std::to_string(minutes) + "m" + secs;
  return sign + std::to_string(hours) + "h" + std::to_string(minutes % 60) + "m" + secs;
}

}  // namespace ardentis::api
