#include "core/log.hpp"

#include <cstdio>

namespace bw {

std::string formatLogLine(SysTime at, std::string_view tag, std::string_view message) {
  if (tag.empty()) return fmt::format("{} {}\n", localTimeOfDay(at), message);
  return fmt::format("{} [{}] {}\n", localTimeOfDay(at), tag, message);
}

Log::Log(const Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  }
}

void Log::write(std::string_view tag, std::string_view message) {
  sink_(formatLogLine(clock_.now(), tag, message));
}

}  // namespace bw
