#include "core/thread_pool.hpp"

namespace bw {

namespace {

// The parked-job counter of the pool whose worker this thread is, if any.
thread_local std::atomic<int>* parkCounter = nullptr;

}  // namespace

ParkedScope::ParkedScope() {
  if (parkCounter != nullptr) ++*parkCounter;
}

ParkedScope::~ParkedScope() {
  if (parkCounter != nullptr) --*parkCounter;
}

ThreadPool::ThreadPool(std::size_t maxThreads) : maxThreads_(maxThreads > 0 ? maxThreads : 1) {}

bool ThreadPool::post(Job job) {
  std::lock_guard g(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(job));
  if (!free_.empty()) {
    wakeLocked(*free_.back());
    free_.pop_back();
  } else if (threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { work(); });
  }
  // Otherwise every thread is busy, and the first to finish takes the job.
  return true;
}

void ThreadPool::wakeLocked(Sleeper& sleeper) {
  // Under the lock, so the sleeper cannot end (and take its condition with it)
  // before the notification is done.
  sleeper.woken = true;
  sleeper.wake.notify_one();
}

void ThreadPool::work() {
  parkCounter = &parked_;
  Sleeper self;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return;
    if (queue_.empty()) {
      self.woken = false;
      free_.push_back(&self);
      self.wake.wait(lock, [&] { return self.woken; });
      continue;  // a job came (another thread may have taken it first) or the stop
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job owned goes before it counts as ended
    lock.lock();
    --running_;
    finished_.notify_all();
  }
}

std::deque<Job> ThreadPool::takeQueueLocked() {
  stopped_ = true;
  for (Sleeper* sleeper : free_) wakeLocked(*sleeper);
  free_.clear();
  std::deque<Job> dropped;
  dropped.swap(queue_);
  return dropped;
}

void ThreadPool::stop() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard g(mu_);
    dropped = takeQueueLocked();
    threads.swap(threads_);
  }
  stop_.request_stop();
  dropped.clear();
  for (auto& t : threads) t.join();
}

bool ThreadPool::stopWithin(std::chrono::milliseconds grace) {
  std::deque<Job> dropped;
  {
    std::lock_guard g(mu_);
    dropped = takeQueueLocked();
  }
  stop_.request_stop();
  dropped.clear();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    if (!finished_.wait_for(lock, grace, [&] { return running_ == 0; })) {
      for (auto& t : threads_) t.detach();
      threads_.clear();
      return false;
    }
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return true;
}

bool ThreadPool::idle() const {
  std::lock_guard g(mu_);
  return queue_.empty() && running_ == static_cast<std::size_t>(parked_.load());
}

std::size_t ThreadPool::threads() const {
  std::lock_guard g(mu_);
  return threads_.size();
}

}  // namespace bw
