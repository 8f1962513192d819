#include "core/drop_tally.hpp"

namespace bw {

DropTally::DropTally(Timers& timers, Executor& on, std::string name,
                     std::function<void(std::uint64_t)> report)
    : timers_(timers), on_(on), name_(std::move(name)), report_(std::move(report)) {}

void DropTally::count() {
  {
    MutexLock g(mu_);
    ++pending_;
    ++total_;
    if (timerSet_) return;
    timerSet_ = true;
  }
  // Set outside the lock: the timers take their own, and a stopped runtime
  // drops the timer (nothing is reported while the program ends).
  timers_.after(kReportEvery, name_, on_, [this] { reportNow(); });
}

void DropTally::reportNow() {
  std::uint64_t dropped = 0;
  {
    MutexLock g(mu_);
    dropped = pending_;
    pending_ = 0;
    timerSet_ = false;
  }
  if (dropped > 0 && report_) report_(dropped);
}

std::uint64_t DropTally::total() const {
  MutexLock g(mu_);
  return total_;
}

}  // namespace bw
