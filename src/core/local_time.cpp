/*
 * Formats the fields of localTime() as zero-padded text of fixed width, so 7 March 2026 gives
 * 2026-03-07.
 */
#include "core/local_time.hpp"

#include <fmt/format.h>

namespace bw {

std::string localDate(std::chrono::system_clock::time_point t) {
  LocalTime local = localTime(t);
  return fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
}

std::string localTimeOfDay(std::chrono::system_clock::time_point t) {
  LocalTime local = localTime(t);
  return fmt::format("{:02}:{:02}:{:02}", local.hour, local.minute, local.second);
}

}  // namespace bw
