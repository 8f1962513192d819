/*
 * Stamps messages with the local time and passes them to a sink, either line by line or in
 * batches. Until bufferWith() supplies a scheduler, write() hands each line straight on; after
 * that, lines gather in pending_ until flush() runs or the size limit is reached. The sink is
 * called with mu_ held, so it must not log through the same object.
 */
#include "core/log.hpp"

#include <cstdio>

namespace bw {

std::string formatLogLine(SysTime at, std::string_view tag, std::string_view message) {
  if (tag.empty()) return fmt::format("{} {}\n", localTimeOfDay(at), message);
  return fmt::format("{} [{}] {}\n", localTimeOfDay(at), tag, message);
}

namespace {

void writeToStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Log::Log(const Clock& clock, Sink sink)
    : clock_(clock), sink_(sink ? std::move(sink) : Sink(writeToStandardOutput)) {}

void Log::write(std::string_view tag, std::string_view message) {
  std::string line = formatLogLine(clock_.now(), tag, message);
  std::function<void()> schedule;
  {
    MutexLock g(mu_);
    if (!scheduleFlush_) {
      writeOut(line);
      return;
    }
    const bool wasEmpty = pending_.empty();
    pending_ += line;
    if (pending_.size() >= kBufferLimit) {
      writeOut(pending_);
      pending_.clear();
      return;
    }
    // Only a line that finds the buffer empty asks for a flush; later ones are covered by that
    // request.
    if (wasEmpty) schedule = scheduleFlush_;
  }
  // Outside the lock: the scheduler takes locks of its own.
  if (schedule) schedule();
}

void Log::bufferWith(std::function<void()> scheduleFlush) {
  MutexLock g(mu_);
  scheduleFlush_ = std::move(scheduleFlush);
  if (!scheduleFlush_ && !pending_.empty()) {
    writeOut(pending_);
    pending_.clear();
  }
}

void Log::flush() {
  MutexLock g(mu_);
  if (pending_.empty()) return;
  writeOut(pending_);
  pending_.clear();
}

void Log::writeOut(std::string_view text) { sink_(text); }

}  // namespace bw
