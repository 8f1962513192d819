/*
 * Turns ban codes, connect-failure reasons and durations into readable text. describe combines two
 * of the functions: banReasonText for the cause and, when the expiry is positive, formatDuration
 * for the time left, which in turn has fixedTrimmed write the decimals. A code without a text
 * still shows as its number.
 */
#include "wa/events.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace bw::wa {

std::string banReasonText(int code) {
  switch (code) {
    case 101:
      return "you sent too many messages to people who don't have you in their address books";
    case 102:
      return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104:
      return "you sent the same message to too many people";
    case 106:
      return "you sent too many messages to a broadcast list";
    default:
      return std::to_string(code);
  }
}

std::string describeReason(int code) {
  std::string_view text = "unknown error";
  switch (code) {
    case 401:
      text = "logged out from another device";
      break;
    case 402:
      text = "account temporarily banned";
      break;
    case 403:
      text = "primary device was logged out";
      break;
    case 405:
      text = "client is out of date";
      break;
    case 406:
      text = "logged out for unknown reason";
      break;
    case 409:
      text = "client's user agent was rejected";
      break;
    case 500:
      text = "internal server error";
      break;
    case 503:
      text = "service unavailable";
      break;
    default:
      break;
  }
  return fmt::format("{}: {}", code, text);
}

namespace {

// Writes `value` / 10^digits with the trailing zeros of the fraction dropped.
std::string fixedTrimmed(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  // Padded to `digits` places because the remainder has lost its leading zeros: 1050 with 3 digits
  // leaves 50, padded to "050" and trimmed to "05", so "1.05".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string formatDuration(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so 1 is added before negating and again
  // afterwards, in unsigned: -5 becomes 4, then 5.
  std::uint64_t u =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + fixedTrimmed(u, 3) + "µs";
  if (u < 1000'000'000) return sign + fixedTrimmed(u, 6) + "ms";
  // From one second up, units are prepended from the right, and lower ones stay even when zero.
  // 3661.5 s leaves 1.5 s and 61 minutes, giving "1.5s", "1m1.5s" and then "1h1m1.5s".
  std::uint64_t secsNs = u % 60'000'000'000ULL;
  std::uint64_t mins = u / 60'000'000'000ULL;
  std::string out = fixedTrimmed(secsNs, 9) + "s";
  if (mins == 0) return sign + out;
  std::uint64_t hours = mins / 60;
  out = std::to_string(mins % 60) + "m" + out;
  if (hours == 0) return sign + out;
  return sign + std::to_string(hours) + "h" + out;
}

std::string describe(const TemporaryBan& ban) {
  if (ban.expire <= Duration::zero()) {
    return fmt::format("You've been temporarily banned: {}", banReasonText(ban.code));
  }
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}",
                     banReasonText(ban.code), formatDuration(ban.expire));
}

}  // namespace bw::wa
