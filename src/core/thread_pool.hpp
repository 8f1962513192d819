// A bounded pool of threads that run posted jobs in the order they were posted.
// Threads are made when a job finds none free, up to `maxThreads`; jobs beyond
// that wait in the queue, so the number of threads never depends on how many
// jobs come. Threads end only through trim(), called now and then (every
// kTrimEvery by the program): a burst's threads stay while it lasts, however
// often the pool goes quiet between its jobs (making a thread per job cost more
// than the job), and end once a whole period passed without needing them.
//
// At most one thread at a time is sent toward the queue for new work (woken or
// made, and not there yet); a thread that takes a job and leaves others queued
// sends the next when they need one (see JobLength). So a flood of short jobs
// is run by as few threads as can keep up, each running job after job, instead
// of waking a thread per job. A queued job of a MayBlock pool never waits
// without a thread on its way to it, whatever the running jobs wait on; one of
// a Short pool waits at most for a running job to end or to wait on a clock.
// Each free thread sleeps on a condition of its own, notified after the pool's
// lock is released, so the woken thread does not at once wait for that lock.
//
// Jobs may read the pool's stop token and must end soon once it is requested.
// A job never waits for another job of the same pool other than through a clock
// wait that the stop token ends (a bounded pool would otherwise deadlock).
//
// Thread-safe. stop() and stopWithin() must not be called from one of the
// pool's own jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"

namespace bw {

// What the jobs of a pool do, which tells how soon a queued job gets a thread.
enum class JobLength {
  // A job may block for long (reading a request's body from the network): every
  // queued job has a thread on its way at once.
  MayBlock,
  // A job ends soon unless it waits on a clock (which parks it): a queued job
  // may wait for a running one that is not parked to end, and its thread then
  // takes the queued job. A burst of short jobs is then run by fewer threads,
  // each job after job, instead of waking a thread per job.
  Short,
};

class ThreadPool final : public Executor {
 public:
  explicit ThreadPool(std::size_t maxThreads, JobLength jobs = JobLength::MayBlock);
  ~ThreadPool() override { stop(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False once stop was requested.
  [[nodiscard]] bool post(Job job) override;

  // Requests stop, drops the jobs not started yet and joins every thread.
  // Idempotent.
  void stop();
  // Like stop(), but waits at most `grace` (real time) for running jobs. False
  // when some did not end in time: their threads are left running, and the
  // process must then end without destroying the pool or what its jobs use.
  [[nodiscard]] bool stopWithin(std::chrono::milliseconds grace);

  std::stop_token token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // No job is queued and every running job is parked on a clock.
  bool idle() const;
  // Threads alive now, and the most there have been at once.
  std::size_t threads() const;
  std::size_t peakThreads() const;

  // Ends the sleeping threads beyond what the time since the last trim needed
  // at its busiest (and at least kSpareThreads), the longest asleep first.
  void trim();

  static constexpr std::size_t kSpareThreads = 2;
  static constexpr std::chrono::seconds kTrimEvery{2};

 private:
  // A free thread, asleep until a job or the stop comes for it. Shared with
  // whoever wakes it, who notifies after releasing the lock. Its flags are
  // guarded by the pool's mu_, a lock the analysis cannot name from here: only
  // the pool's functions that hold mu_ touch them.
  struct Sleeper {
    std::condition_variable_any wake;
    bool woken = false;
    bool end = false;     // woken to end (by trim)
    bool forJob = false;  // sent toward the queue
  };
  friend class ParkedScope;
  // Whether a queued job has no thread on its way, nor (JobLength::Short) a
  // running job whose thread comes for it when it ends.
  bool wantsThreadLocked() const BW_REQUIRES(mu_);
  // A job of this pool begins or ends a wait on a clock, on this thread.
  void park();
  void unpark();
  // Sends one more thread toward the queue, a free one (returned, to be
  // notified once the lock is released) or a new one while under the bound.
  std::shared_ptr<Sleeper> sendThreadLocked() BW_REQUIRES(mu_);
  void wakeLocked(Sleeper& sleeper) BW_REQUIRES(mu_);

  void work(std::shared_ptr<Sleeper> self);
  std::deque<Job> takeQueueLocked() BW_REQUIRES(mu_);

  const std::size_t maxThreads_;
  const JobLength jobs_;
  std::stop_source stop_;
  mutable Mutex mu_;
  std::size_t parked_ BW_GUARDED_BY(mu_) = 0;  // running jobs that wait on a clock
  std::condition_variable_any finished_;       // a job ended
  std::deque<Job> queue_ BW_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ BW_GUARDED_BY(mu_);
  // Threads that ended for want of work, to be joined by the next post, trim or stop.
  std::vector<std::thread> ended_ BW_GUARDED_BY(mu_);
  std::size_t peak_ BW_GUARDED_BY(mu_) = 0;
  std::size_t busiest_ BW_GUARDED_BY(mu_) = 0;  // most jobs running at once since the last trim
  std::size_t ending_ BW_GUARDED_BY(mu_) = 0;   // told to end by trim, not gone yet
  // Threads sent toward the queue (woken or made for work) not there yet: 0 or 1.
  std::size_t starting_ BW_GUARDED_BY(mu_) = 0;
  // Threads waiting for a job, the last to fall asleep at the back. Whoever
  // wakes one takes it out, under the lock.
  std::vector<std::shared_ptr<Sleeper>> free_ BW_GUARDED_BY(mu_);
  std::size_t running_ BW_GUARDED_BY(mu_) = 0;  // jobs running now
  bool stopped_ BW_GUARDED_BY(mu_) = false;
};

}  // namespace bw
