// Log lines: "HH:MM:SS [tag] message", the time local and taken from the clock,
// the tag an account's display name (left out for program-wide lines). Lines go
// to standard output unless a test installs its own sink. Thread-safe; a line is
// written with one call, so lines of different threads never mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"

namespace bw {

std::string formatLogLine(SysTime at, std::string_view tag, std::string_view message);

class Log {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // REQUIRES: `clock` outlives this log.
  explicit Log(const Clock& clock, Sink sink = {});

  template <class... Args>
  void say(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
    write(tag, fmt::format(format, std::forward<Args>(args)...));
  }

  void write(std::string_view tag, std::string_view message);

  // The clock the lines are stamped with.
  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  Sink sink_;  // constant after construction
};

}  // namespace bw
