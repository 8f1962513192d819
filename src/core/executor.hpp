// Something that runs jobs: a thread pool, or a serial executor on top of one.
// A job is a function run once; jobs that an executor refuses or drops (full,
// stopped) are destroyed without running, so whatever they own is released.
#pragma once

#include <functional>

namespace bw {

using Job = std::move_only_function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;

  // Queues `job`. False (and the job is destroyed) when the executor takes no
  // more: it is full or stopped.
  [[nodiscard]] virtual bool post(Job job) = 0;
};

// Marks the calling thread as parked while it lives: it waits on a clock and
// holds no work that could run now. Pools count their busy threads minus the
// parked ones, so a pool whose every running job is parked is idle (see
// ThreadPool::idle), and a pool of short jobs no longer counts on a parked
// job's thread to take the next queued job (JobLength::Short).
// Clock::waitUntil marks every wait with one.
class ParkedScope {
 public:
  ParkedScope();
  ~ParkedScope();
  ParkedScope(const ParkedScope&) = delete;
  ParkedScope& operator=(const ParkedScope&) = delete;
};

}  // namespace bw
