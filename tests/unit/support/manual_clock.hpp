// Test support: a clock whose time moves only when a test says so. Waits on it
// end when virtual steady time reaches them; advance() steps through them in
// time order and, before time moves and after waking each one, waits until the
// program is idle (in real time, a few seconds at most, though it takes
// microseconds): every idle probe (the App's executors and timers, the
// simulated network's delivery and timers) says nothing is queued or running
// outside a clock wait, and no thread of the process is running or runnable
// (a thread blocked on a lock is not idle: the lock's holder runs). It never
// waits a fixed time; only a thread still busy 50 ms after all else is idle
// is taken for one busy with something outside (a child process's endless
// output) and not waited for. So a chain of timed steps runs exactly as it would in
// real time, only at once; after advance() returns, what the time set off
// has happened. The wall clock moves with the steady one, and can also jump
// on its own (a clock set back or forward) without waking anything.
//
// Only what moves inside the process is seen: a request to a child process
// or a real-time timer (the panel server's) ends its wait in real time.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/mutex.hpp"

namespace bw {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime wallStart);
  ~ManualClock() override;

  SysTime now() const override;
  SteadyTime steadyNow() const override;

  // Moves time forward by `d`, waking due waits in order.
  void advance(Duration d);
  // Sets the wall clock `d` later (or earlier, when negative); wakes nothing.
  void jumpWall(Duration d);

  // Number of threads waiting on this clock now.
  std::size_t waiters() const;
  // Waits in real time until at least `n` threads wait on this clock.
  bool waitForWaiters(std::size_t n, std::chrono::milliseconds realLimit = std::chrono::seconds(5));
  // Waits in real time until at least `n` threads wait under `name`.
  bool waitForWait(std::string_view name, std::size_t n = 1,
                   std::chrono::milliseconds realLimit = std::chrono::seconds(5));

  // Adds a probe that says whether some part of the program has nothing left
  // to run (work queued for a thread not yet woken reads as idle to the
  // threads, not to the probe); advance() waits for every probe after each
  // wake-up. Removed when the returned handle is dropped.
  using IdleProbe = std::function<bool()>;
  std::shared_ptr<void> addIdleProbe(IdleProbe probe);
  // Waits in real time until the program is idle (above): every probe says
  // so and no other thread of the process runs; false after `realLimit`.
  bool settle(std::chrono::milliseconds realLimit = std::chrono::seconds(5));

 protected:
  bool wait(Mutex& mu, std::condition_variable_any& cv, SteadyTime until, std::stop_token stop,
            const std::function<bool()>& ready, std::string_view name) BW_REQUIRES(mu) override;

 private:
  struct Waiter;
  class ThreadStates;

  void advanceTo(SteadyTime target);
  void wake(const std::shared_ptr<Waiter>& w);
  // Waits until the woken threads have left their waits and the program is
  // idle: every probe says so, and each woken thread waits on the clock again,
  // is blocked or has ended (without woken threads: settle()).
  bool settleAfter(const std::vector<std::shared_ptr<Waiter>>& woken,
                   std::chrono::milliseconds realLimit = std::chrono::seconds(5));
  bool atRest(const Waiter& w) const;
  bool threadWaitsAgain(long tid, std::uint64_t afterSeq) const BW_REQUIRES(mu_);
  std::size_t countLocked(std::string_view name) const BW_REQUIRES(mu_);
  bool probesIdle() const;

  std::atomic<std::int64_t> steadyNs_;
  std::atomic<std::int64_t> wallOffsetNs_;  // wall time minus steady time
  mutable Mutex mu_;
  std::condition_variable_any cv_;  // signalled when the set of waiters changes
  std::uint64_t nextSeq_ BW_GUARDED_BY(mu_) = 0;
  std::multimap<SteadyTime, std::shared_ptr<Waiter>> waiters_ BW_GUARDED_BY(mu_);
  mutable Mutex probesMu_;
  std::map<std::uint64_t, IdleProbe> probes_ BW_GUARDED_BY(probesMu_);
  std::uint64_t nextProbe_ BW_GUARDED_BY(probesMu_) = 0;
  std::unique_ptr<ThreadStates> threads_;
};

}  // namespace bw
