// A mutex that counts the holds that may have changed what it guards, so a copy
// of that state can be kept and trusted for as long as the count stays the same.
// Every unlock() of a lock() adds one to the count; a holder that only reads
// takes the mutex with ReadHold, which leaves the count alone. A reader that
// finds the count unchanged need not take the mutex at all: on a mutex that
// other threads take too, that saves moving its cache line between them.
// Held with MutexLock (core/mutex.hpp) to write; a ReadHold counts as a shared
// hold for the lock annotations, so writing a guarded field under it fails the
// Clang build.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/thread_annotations.hpp"

namespace bw {

class BW_CAPABILITY("mutex") VersionedMutex {
 public:
  // `start`: the first count. Starting each mutex at a different value keeps a
  // copy made under one from matching another that later lives at its address.
  explicit VersionedMutex(std::uint64_t start = 0) : version_(start) {}
  VersionedMutex(const VersionedMutex&) = delete;
  VersionedMutex& operator=(const VersionedMutex&) = delete;

  void lock() BW_ACQUIRE() { mutex_.lock(); }
  void unlock() BW_RELEASE() {
    // Only a holder writes the count, so no read-modify-write is needed.
    version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    mutex_.unlock();
  }

  // The count as of now: a copy made when it had this value is still current.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // Holds the mutex to read what it guards, leaving the count as it is.
  class BW_SCOPED_CAPABILITY ReadHold {
   public:
    explicit ReadHold(VersionedMutex& m) BW_ACQUIRE_SHARED(m) : m_(m) { m_.mutex_.lock(); }
    ~ReadHold() BW_RELEASE() { m_.mutex_.unlock(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

   private:
    VersionedMutex& m_;
  };

 private:
  std::mutex mutex_;
  std::atomic<std::uint64_t> version_;
};

}  // namespace bw
