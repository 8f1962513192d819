// Log lines: "HH:MM:SS [tag] message", the time local and taken from the clock,
// the tag an account's display name (left out for program-wide lines). Lines go
// to standard output unless a test installs its own sink. Thread-safe; a line is
// written with one call, so lines of different threads never mix.
//
// Lines are written in batches once the program has a way to flush later
// (bufferWith): a busy account logs a line per message, and a write to standard
// output per line cost more than the message itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

std::string formatLogLine(SysTime at, std::string_view tag, std::string_view message);

class Log {
 public:
  // Takes one or more whole lines.
  using Sink = std::function<void(std::string_view lines)>;

  // What is buffered is written at once past this size.
  static constexpr std::size_t kBufferLimit = 64 * 1024;

  // REQUIRES: `clock` outlives this log.
  explicit Log(const Clock& clock, Sink sink = {});
  ~Log() { flush(); }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  template <class... Args>
  void say(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
    write(tag, fmt::format(format, std::forward<Args>(args)...));
  }

  void write(std::string_view tag, std::string_view message);

  // Buffers lines: the first line into an empty buffer calls `scheduleFlush`,
  // which must see to it that flush() runs soon. An empty function ends
  // buffering and writes what is buffered.
  void bufferWith(std::function<void()> scheduleFlush);

  // Writes what is buffered.
  void flush();

  // The clock the lines are stamped with.
  const Clock& clock() const { return clock_; }

 private:
  void writeOut(std::string_view text) BW_REQUIRES(mu_);

  const Clock& clock_;
  const Sink sink_;
  Mutex mu_;
  std::string pending_ BW_GUARDED_BY(mu_);
  std::function<void()> scheduleFlush_ BW_GUARDED_BY(mu_);
};

}  // namespace bw
