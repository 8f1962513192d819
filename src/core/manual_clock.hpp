// A clock whose time only moves when a test says so. Waits registered on it end
// when virtual time reaches them; advance() steps through them in time order and,
// after waking each one, waits (in real time, a few seconds at most) until the
// woken thread has settled: it waits on this clock again, blocks on something
// else, or has ended. So a chain of timed steps runs exactly as it would in real
// time, only faster. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.hpp"

namespace bw {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start);

  SysTime now() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, SysTime until,
                 std::stop_token stop, const std::function<bool()>& ready) override;

  // Moves virtual time forward by `d` (or to `t`), waking due waits in order.
  void advance(Duration d);
  void advanceTo(SysTime t);

  // Number of threads currently waiting on this clock.
  std::size_t waiters() const;
  // Waits in real time until at least `n` threads wait on this clock.
  bool waitForWaiters(std::size_t n, std::chrono::milliseconds realLimit = std::chrono::seconds(5));

 private:
  struct Waiter;

  void wake(const std::shared_ptr<Waiter>& w);
  void settle(const std::shared_ptr<Waiter>& w);
  bool threadWaitsAgain(long tid, std::uint64_t afterSeq) const;

  std::atomic<std::int64_t> nowNs_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when the set of waiters changes
  std::uint64_t nextSeq_ = 0;   // guarded by mu_
  std::multimap<SysTime, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
};

}  // namespace bw
