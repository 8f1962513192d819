// Counts what a full queue turned away and reports the count once a minute,
// instead of a log line per refusal: a flood of refused events must not
// become a flood of log lines (and of the memory and time they take). The
// first refusal after a quiet spell sets a timer; when it fires a minute later,
// `report` gets the number refused since, and the next refusal starts over.
//
// Thread-safe; count() never waits. REQUIRES: `timers` and `on` outlive this
// object, or the timers are stopped before it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/executor.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "core/timers.hpp"

namespace bw {

class DropTally {
 public:
  static constexpr Duration kReportEvery = std::chrono::minutes(1);

  // `name` names the report's timer; `report` runs on `on`.
  DropTally(Timers& timers, Executor& on, std::string name,
            std::function<void(std::uint64_t dropped)> report);
  DropTally(const DropTally&) = delete;
  DropTally& operator=(const DropTally&) = delete;

  // One more refused.
  void count();

  // Refused since the start, reported or not.
  std::uint64_t total() const;

 private:
  void reportNow();

  Timers& timers_;
  Executor& on_;
  const std::string name_;
  const std::function<void(std::uint64_t)> report_;
  mutable Mutex mu_;
  std::uint64_t pending_ BW_GUARDED_BY(mu_) = 0;  // refused since the last report
  std::uint64_t total_ BW_GUARDED_BY(mu_) = 0;
  bool timerSet_ BW_GUARDED_BY(mu_) = false;
};

}  // namespace bw
