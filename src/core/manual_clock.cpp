#include "core/manual_clock.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace bw {

namespace {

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

}  // namespace

struct ManualClock::Waiter {
  long tid = 0;
  std::uint64_t seq = 0;
  std::atomic<bool> due{false};
  std::atomic<bool> done{false};  // the waiting thread has left waitUntil
  // Guards `alive`; held while the clock touches the waiter's mutex and cv, which
  // exist only while the waiting thread is inside waitUntil.
  std::mutex guard;
  bool alive = true;
  std::mutex* userMutex = nullptr;
  std::condition_variable_any* userCv = nullptr;
};

ManualClock::ManualClock(SysTime start)
    : nowNs_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) {}

SysTime ManualClock::now() const {
  return SysTime(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(nowNs_.load())));
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            SysTime until, std::stop_token stop,
                            const std::function<bool()>& ready) {
  if (ready()) return true;
  if (stop.stop_requested() || now() >= until) return false;
  auto w = std::make_shared<Waiter>();
  w->tid = currentTid();
  w->userMutex = lock.mutex();
  w->userCv = &cv;
  std::multimap<SysTime, std::shared_ptr<Waiter>>::iterator it;
  {
    std::lock_guard g(mu_);
    w->seq = nextSeq_++;
    it = waiters_.emplace(until, w);
  }
  cv_.notify_all();
  cv.wait(lock, stop, [&] { return w->due.load() || ready(); });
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

void ManualClock::settle(const std::shared_ptr<Waiter>& w) {
  using namespace std::chrono;
  auto limit = steady_clock::now() + seconds(5);
  std::unique_lock lock(mu_);
  // First the woken thread must have left its wait; then it must come to rest.
  while (!w->done.load() && steady_clock::now() < limit) cv_.wait_for(lock, milliseconds(2));
  while (steady_clock::now() < limit) {
    if (threadWaitsAgain(w->tid, w->seq)) return;
    lock.unlock();
    char state = threadState(w->tid);
    if (state != 'R') return;
    std::this_thread::sleep_for(microseconds(100));
    lock.lock();
  }
}

void ManualClock::advance(Duration d) { advanceTo(now() + d); }

void ManualClock::advanceTo(SysTime target) {
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard g(mu_);
      // Waiters already woken but still leaving (a stuck thread, say) are skipped.
      auto first = waiters_.begin();
      while (first != waiters_.end() && first->second->due) ++first;
      if (first == waiters_.end() || first->first > target) break;
      SysTime at = first->first;
      if (at > now()) {
        nowNs_ =
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
      }
      for (auto it = first; it != waiters_.end() && it->first == at; ++it) {
        if (!it->second->due) due.push_back(it->second);
      }
    }
    for (const auto& w : due) wake(w);
    for (const auto& w : due) settle(w);
  }
  if (target > now()) {
    nowNs_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(target.time_since_epoch()).count();
  }
}

std::size_t ManualClock::waiters() const {
  std::lock_guard g(mu_);
  std::size_t n = 0;
  for (const auto& [t, w] : waiters_) n += w->due ? 0 : 1;
  return n;
}

bool ManualClock::waitForWaiters(std::size_t n, std::chrono::milliseconds realLimit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, realLimit, [&] {
    std::size_t count = 0;
    for (const auto& [t, w] : waiters_) count += w->due ? 0 : 1;
    return count >= n;
  });
}

}  // namespace bw
