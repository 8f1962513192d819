// A mutex that Clang's thread-safety analysis follows, and the scope that holds
// it. A field marked BW_GUARDED_BY(mu) is then touched only while `mu` is held,
// and a function marked BW_REQUIRES(mu) called only so, or the Clang build
// fails. Wait on a Mutex with std::condition_variable_any, which takes the
// Mutex itself as its lock (`while (!ready_) changed_.wait(mu_);`), or through
// a Clock, which takes it too.
#pragma once

#include <mutex>

#include "core/thread_annotations.hpp"

namespace bw {

class BW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() BW_ACQUIRE() { mutex_.lock(); }
  void unlock() BW_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// A Mutex its holder may take again (a transaction whose statements lock too);
// the analysis sees each hold on its own.
class BW_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() BW_ACQUIRE() { mutex_.lock(); }
  void unlock() BW_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds `M` (a Mutex, RecursiveMutex or VersionedMutex) from construction to
// destruction; unlock() lets go early (before notifying, or around a call that
// must not run under the lock) and lock() takes it again.
template <class M>
class BW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) BW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() BW_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() BW_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() BW_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

}  // namespace bw
