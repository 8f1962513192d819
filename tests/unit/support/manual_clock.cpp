#include "support/manual_clock.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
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

// Readings of a busy program taken back to back, giving way to its threads,
// before the clock waits a little between readings.
constexpr int kYieldRounds = 200;

// How long threads that neither the probes nor the wake-ups account for may
// stay busy after the rest is idle, before advance() takes them for threads
// busy with something outside the process.
constexpr std::chrono::milliseconds kOthersBusyLimit{50};

std::int64_t nanosOf(SteadyTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The scheduler states of this process's threads, read from /proc. Each thread's
// stat file stays open between readings: opening it costs more than reading it.
// Busy means running, runnable or waiting for the disk (a flush).
class ManualClock::ThreadStates {
 public:
  ThreadStates() = default;
  ~ThreadStates() {
    for (const auto& [tid, fd] : open_) ::close(fd);
  }
  ThreadStates(const ThreadStates&) = delete;
  ThreadStates& operator=(const ThreadStates&) = delete;

  bool busy(long tid) {
    MutexLock g(mu_);
    return busyLocked(tid);
  }

  // Whether a thread other than the calling one is busy. When none is, nothing
  // moves until something outside wakes a thread: the clock, a client on the
  // network, a child process. A thread blocked on a lock is never the last one
  // busy: its holder is busy, and it is runnable again once the lock is free.
  bool othersBusy() {
    MutexLock g(mu_);
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    const long self = currentTid();
    std::map<long, int> ended;
    ended.swap(open_);
    bool busy = false;
    while (const dirent* entry = ::readdir(tasks)) {
      long tid = std::strtol(entry->d_name, nullptr, 10);
      if (tid <= 0) continue;  // "." and ".."
      if (auto kept = ended.extract(tid)) open_.insert(std::move(kept));
      if (!busy && tid != self) busy = busyLocked(tid);
    }
    ::closedir(tasks);
    for (const auto& [tid, fd] : ended) ::close(fd);
    return busy;
  }

 private:
  bool busyLocked(long tid) BW_REQUIRES(mu_) {
    // A file kept from a thread that has ended reads nothing: then the number
    // may belong to a new thread.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [it, fresh] = open_.try_emplace(tid, -1);
      if (fresh) {
        it->second = ::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(),
                            O_RDONLY | O_CLOEXEC);
      }
      char stat[512];
      ssize_t n = it->second < 0 ? -1 : ::pread(it->second, stat, sizeof stat, 0);
      if (n <= 0) {
        if (it->second >= 0) ::close(it->second);
        open_.erase(it);
        if (fresh) return false;  // it has ended
        continue;
      }
      // The state is the letter after the name, which is in parentheses.
      std::string_view text(stat, static_cast<std::size_t>(n));
      auto close = text.rfind(')');
      if (close == std::string_view::npos || close + 2 >= text.size()) return false;
      return text[close + 2] == 'R' || text[close + 2] == 'D';
    }
    return false;
  }

  Mutex mu_;
  std::map<long, int> open_ BW_GUARDED_BY(mu_);  // thread id -> its stat file
};

struct ManualClock::Waiter {
  long tid = 0;
  std::uint64_t seq = 0;
  std::string name;
  std::atomic<bool> due{false};
  std::atomic<bool> done{false};  // the waiting thread has left wait()
  // Guards `alive`; held while the clock touches the waiter's mutex and cv, which
  // exist only while the waiting thread is inside wait().
  Mutex guard;
  bool alive BW_GUARDED_BY(guard) = true;
  Mutex* userMutex = nullptr;
  std::condition_variable_any* userCv = nullptr;
};

ManualClock::ManualClock(SysTime wallStart)
    : steadyNs_(kSteadyStartNs),
      wallOffsetNs_(std::chrono::duration_cast<nanoseconds>(wallStart.time_since_epoch()).count() -
                    kSteadyStartNs),
      threads_(std::make_unique<ThreadStates>()) {}

ManualClock::~ManualClock() = default;

SysTime ManualClock::now() const {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      nanoseconds(steadyNs_.load() + wallOffsetNs_.load())));
}

SteadyTime ManualClock::steadyNow() const { return SteadyTime(nanoseconds(steadyNs_.load())); }

void ManualClock::jumpWall(Duration d) { wallOffsetNs_ += d.count(); }

bool ManualClock::wait(Mutex& mu, std::condition_variable_any& cv, SteadyTime until,
                       std::stop_token stop, const std::function<bool()>& ready,
                       std::string_view name) {
  if (ready()) return true;
  if (stop.stop_requested() || steadyNow() >= until) return false;
  auto w = std::make_shared<Waiter>();
  w->tid = currentTid();
  w->name = name;
  w->userMutex = &mu;
  w->userCv = &cv;
  // Parked once registered, so whoever sees the thread parked also finds its wait.
  std::optional<ParkedScope> parked;
  {
    MutexLock g(mu_);
    w->seq = nextSeq_++;
    waiters_.emplace(until, w);
    parked.emplace();
  }
  cv_.notify_all();
  cv.wait(mu, stop, [&] { return w->due.load() || ready(); });
  parked.reset();
  bool result = ready();
  {
    MutexLock g(mu_);
    for (auto i = waiters_.lower_bound(until); i != waiters_.end() && i->first == until; ++i) {
      if (i->second == w) {
        waiters_.erase(i);
        break;
      }
    }
  }
  // Let go of the caller's mutex while marking the waiter dead, so a clock that is
  // about to notify it never waits on a mutex this thread holds.
  mu.unlock();
  {
    MutexLock g(w->guard);
    w->alive = false;
  }
  mu.lock();
  w->done = true;
  cv_.notify_all();
  return result || ready();
}

void ManualClock::wake(const std::shared_ptr<Waiter>& w) {
  w->due = true;
  MutexLock g(w->guard);
  if (!w->alive) return;
  { MutexLock user(*w->userMutex); }
  w->userCv->notify_all();
}

bool ManualClock::probesIdle() const {
  MutexLock g(probesMu_);
  for (const auto& [id, probe] : probes_) {
    if (!probe()) return false;
  }
  return true;
}

bool ManualClock::threadWaitsAgain(long tid, std::uint64_t afterSeq) const {
  for (const auto& [t, other] : waiters_) {
    if (other->tid == tid && other->seq > afterSeq) return true;
  }
  return false;
}

bool ManualClock::atRest(const Waiter& w) const {
  {
    MutexLock g(mu_);
    if (threadWaitsAgain(w.tid, w.seq)) return true;
  }
  return !threads_->busy(w.tid);
}

bool ManualClock::settle(std::chrono::milliseconds realLimit) { return settleAfter({}, realLimit); }

bool ManualClock::settleAfter(const std::vector<std::shared_ptr<Waiter>>& woken,
                              std::chrono::milliseconds realLimit) {
  using namespace std::chrono;
  auto limit = steady_clock::now() + realLimit;
  {
    // First every woken thread must have left its wait (and counts as busy for
    // its pool again): until then it may read as blocked.
    MutexLock lock(mu_);
    bool left = cv_.wait_until(lock, limit, [&] {
      return std::ranges::all_of(woken, [](const auto& w) { return w->done.load(); });
    });
    if (!left) return false;
  }
  // The probes and the woken threads are read first, cheaply; once they say
  // quiet, every other thread of the process is read too.
  auto quiet = [&] {
    return probesIdle() && std::ranges::all_of(woken, [&](const auto& w) { return atRest(*w); });
  };
  // Two quiet readings in a row: work handed from one part to another while
  // the first reading went from part to part shows in the second.
  int readings = 0;
  std::optional<steady_clock::time_point> othersBusySince;
  for (int round = 0; steady_clock::now() < limit; ++round) {
    readings = quiet() ? readings + 1 : 0;
    if (readings >= 2) {
      if (!threads_->othersBusy()) return true;
      // A thread busy for longer than a hand-off takes works on something
      // from outside (a child process's endless output): that is no part of
      // what time set off.
      if (!othersBusySince) othersBusySince = steady_clock::now();
      if (steady_clock::now() - *othersBusySince >= kOthersBusyLimit) return true;
      readings = 0;
    }
    // The work left is a hand-off or two: let it run, then look again soon.
    if (round < kYieldRounds) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(othersBusySince ? microseconds(200) : microseconds(20));
    }
  }
  return false;
}

std::shared_ptr<void> ManualClock::addIdleProbe(IdleProbe probe) {
  std::uint64_t id = 0;
  {
    MutexLock g(probesMu_);
    id = nextProbe_++;
    probes_.emplace(id, std::move(probe));
  }
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    MutexLock g(probesMu_);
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
      MutexLock g(mu_);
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
    settleAfter(due);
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
  MutexLock g(mu_);
  return countLocked({});
}

bool ManualClock::waitForWaiters(std::size_t n, std::chrono::milliseconds realLimit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, realLimit, [&]() BW_REQUIRES(mu_) { return countLocked({}) >= n; });
}

bool ManualClock::waitForWait(std::string_view name, std::size_t n,
                              std::chrono::milliseconds realLimit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, realLimit, [&]() BW_REQUIRES(mu_) { return countLocked(name) >= n; });
}

}  // namespace bw
