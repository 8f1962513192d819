#include "support/manual_clock.hpp"

#include <optional>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "core/executor.hpp"

namespace bw {

namespace {

using std::chrono::nanoseconds;

// Virtual steady time starts far from the steady clock's epoch, so "the epoch
// plus a gap" lies in the past as it does on a real machine.
constexpr std::int64_t kSteadyStartNs = std::int64_t{1'000'000} * 1'000'000'000;

long currentTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// The scheduler state of one of this process's threads: 'R' running, 'S'/'D'
// blocked, 0 when the thread has ended (or the state cannot be read).
char threadState(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

std::int64_t nanosOf(SteadyTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct ManualClock::Waiter {
  long tid = 0;
  std::uint64_t seq = 0;
  std::string name;
  std::atomic<bool> due{false};
  std::atomic<bool> done{false};  // the waiting thread has left wait()
  // Guards `alive`; held while the clock touches the waiter's mutex and cv, which
  // exist only while the waiting thread is inside wait().
  std::mutex guard;
  bool alive = true;
  std::mutex* userMutex = nullptr;
  std::condition_variable_any* userCv = nullptr;
};

ManualClock::ManualClock(SysTime wallStart)
    : steadyNs_(kSteadyStartNs),
      wallOffsetNs_(std::chrono::duration_cast<nanoseconds>(wallStart.time_since_epoch()).count() -
                    kSteadyStartNs) {}

SysTime ManualClock::now() const {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      nanoseconds(steadyNs_.load() + wallOffsetNs_.load())));
}

SteadyTime ManualClock::steadyNow() const { return SteadyTime(nanoseconds(steadyNs_.load())); }

void ManualClock::jumpWall(Duration d) { wallOffsetNs_ += d.count(); }

bool ManualClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                       SteadyTime until, std::stop_token stop, const std::function<bool()>& ready,
                       std::string_view name) {
  if (ready()) return true;
  if (stop.stop_requested() || steadyNow() >= until) return false;
  auto w = std::make_shared<Waiter>();
  w->tid = currentTid();
  w->name = name;
  w->userMutex = lock.mutex();
  w->userCv = &cv;
  // Parked once registered, so whoever sees the thread parked also finds its wait.
  std::optional<ParkedScope> parked;
  {
    std::lock_guard g(mu_);
    w->seq = nextSeq_++;
    waiters_.emplace(until, w);
    parked.emplace();
  }
  cv_.notify_all();
  cv.wait(lock, stop, [&] { return w->due.load() || ready(); });
  parked.reset();
  bool result = ready();
  {
    std::lock_guard g(mu_);
    for (auto i = waiters_.lower_bound(until); i != waiters_.end() && i->first == until; ++i) {
      if (i->second == w) {
        waiters_.erase(i);
        break;
      }
    }
  }
  // Let go of the caller's mutex while marking the waiter dead, so a clock that is
  // about to notify it never waits on a mutex this thread holds.
  lock.unlock();
  {
    std::lock_guard g(w->guard);
    w->alive = false;
  }
  lock.lock();
  w->done = true;
  cv_.notify_all();
  return result || ready();
}

void ManualClock::wake(const std::shared_ptr<Waiter>& w) {
  w->due = true;
  std::lock_guard g(w->guard);
  if (!w->alive) return;
  { std::lock_guard user(*w->userMutex); }
  w->userCv->notify_all();
}

bool ManualClock::threadWaitsAgain(long tid, std::uint64_t afterSeq) const {
  for (const auto& [t, other] : waiters_) {
    if (other->tid == tid && other->seq > afterSeq) return true;
  }
  return false;
}

void ManualClock::settleWoken(const std::shared_ptr<Waiter>& w) {
  using namespace std::chrono;
  auto limit = steady_clock::now() + seconds(5);
  std::unique_lock lock(mu_);
  // First the woken thread must have left its wait; then it must come to rest.
  while (!w->done.load() && steady_clock::now() < limit) cv_.wait_for(lock, milliseconds(2));
  while (steady_clock::now() < limit) {
    if (threadWaitsAgain(w->tid, w->seq)) return;
    lock.unlock();
    char state = threadState(w->tid);
    // Running, or waiting for the disk (a flush): not at rest yet.
    if (state != 'R' && state != 'D') return;
    std::this_thread::sleep_for(microseconds(100));
    lock.lock();
  }
}

bool ManualClock::probesIdle() const {
  std::lock_guard g(probesMu_);
  for (const auto& [id, probe] : probes_) {
    if (!probe()) return false;
  }
  return true;
}

bool ManualClock::settle(std::chrono::milliseconds realLimit) {
  using namespace std::chrono;
  auto limit = steady_clock::now() + realLimit;
  // Two idle readings in a row: work handed from one part to another between
  // two probes is seen by the second reading.
  int quiet = 0;
  while (steady_clock::now() < limit) {
    quiet = probesIdle() ? quiet + 1 : 0;
    if (quiet >= 2) return true;
    std::this_thread::sleep_for(microseconds(100));
  }
  return false;
}

std::shared_ptr<void> ManualClock::addIdleProbe(IdleProbe probe) {
  std::uint64_t id = 0;
  {
    std::lock_guard g(probesMu_);
    id = nextProbe_++;
    probes_.emplace(id, std::move(probe));
  }
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard g(probesMu_);
    probes_.erase(id);
  });
}

void ManualClock::advance(Duration d) { advanceTo(steadyNow() + d); }

void ManualClock::advanceTo(SteadyTime target) {
  // Work handed on before time moves is done first, at the time it was handed on.
  settle();
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard g(mu_);
      // Waiters already woken but still leaving (a stuck thread, say) are skipped.
      auto first = waiters_.begin();
      while (first != waiters_.end() && first->second->due) ++first;
      if (first == waiters_.end() || first->first > target) break;
      SteadyTime at = first->first;
      if (at > steadyNow()) steadyNs_ = nanosOf(at);
      for (auto it = first; it != waiters_.end() && it->first == at; ++it) {
        if (!it->second->due) due.push_back(it->second);
      }
    }
    for (const auto& w : due) wake(w);
    for (const auto& w : due) settleWoken(w);
    settle();
  }
  if (target > steadyNow()) steadyNs_ = nanosOf(target);
}

std::size_t ManualClock::countLocked(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [t, w] : waiters_) {
    if (!w->due && (name.empty() || w->name == name)) ++n;
  }
  return n;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard g(mu_);
  return countLocked({});
}

bool ManualClock::waitForWaiters(std::size_t n, std::chrono::milliseconds realLimit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, realLimit, [&] { return countLocked({}) >= n; });
}

bool ManualClock::waitForWait(std::string_view name, std::size_t n,
                              std::chrono::milliseconds realLimit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, realLimit, [&] { return countLocked(name) >= n; });
}

}  // namespace bw
