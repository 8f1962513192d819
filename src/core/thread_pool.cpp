#include "core/thread_pool.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace bw {

namespace {

// The pool whose worker this thread is, if any.
thread_local ThreadPool* currentPool = nullptr;

}  // namespace

ParkedScope::ParkedScope() {
  if (currentPool != nullptr) currentPool->park();
}

ParkedScope::~ParkedScope() {
  if (currentPool != nullptr) currentPool->unpark();
}

ThreadPool::ThreadPool(std::size_t maxThreads, JobLength jobs)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1), jobs_(jobs) {}

bool ThreadPool::post(Job job) {
  std::shared_ptr<Sleeper> woken;
  std::vector<std::thread> ended;
  {
    MutexLock g(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(job));
    if (wantsThreadLocked()) woken = sendThreadLocked();
    ended.swap(ended_);
  }
  if (woken) woken->wake.notify_one();
  // They have left work() and hold nothing: each join is a moment.
  for (auto& t : ended) t.join();
  return true;
}

bool ThreadPool::wantsThreadLocked() const {
  // Otherwise a thread is on its way already: it takes a job or, taking one
  // and leaving more, sends the next thread.
  if (starting_ != 0 || queue_.empty()) return false;
  // Each running job that is not parked ends soon, and its thread takes the
  // next queued job then.
  return jobs_ == JobLength::MayBlock || queue_.size() > running_ - parked_;
}

void ThreadPool::park() {
  std::shared_ptr<Sleeper> woken;
  {
    MutexLock g(mu_);
    ++parked_;
    // The job this thread was to take next after its own needs another thread.
    if (wantsThreadLocked()) woken = sendThreadLocked();
  }
  if (woken) woken->wake.notify_one();
}

void ThreadPool::unpark() {
  MutexLock g(mu_);
  --parked_;
}

std::shared_ptr<ThreadPool::Sleeper> ThreadPool::sendThreadLocked() {
  if (!free_.empty()) {
    std::shared_ptr<Sleeper> sleeper = std::move(free_.back());
    free_.pop_back();
    sleeper->woken = sleeper->forJob = true;
    ++starting_;
    return sleeper;
  }
  if (threads_.size() < maxThreads_) {
    threads_.emplace_back([this, self = std::make_shared<Sleeper>()] { work(self); });
    peak_ = std::max(peak_, threads_.size());
    ++starting_;
  }
  // Otherwise every thread is busy, and the first to finish takes the job.
  return nullptr;
}

void ThreadPool::wakeLocked(Sleeper& sleeper) {
  sleeper.woken = true;
  sleeper.wake.notify_one();
}

void ThreadPool::work(std::shared_ptr<Sleeper> self) {
  currentPool = this;
  MutexLock lock(mu_);
  bool onItsWay = true;  // made for a job
  for (;;) {
    if (stopped_) return;
    if (queue_.empty()) {
      if (std::exchange(onItsWay, false)) --starting_;
      self->woken = false;
      free_.push_back(self);
      self->wake.wait(lock, [&] { return self->woken; });
      onItsWay = std::exchange(self->forJob, false);
      if (self->end && !stopped_) {  // once stopped, stop() joins it
        --ending_;
        auto own = std::ranges::find(threads_, std::this_thread::get_id(), &std::thread::get_id);
        ended_.push_back(std::move(*own));
        threads_.erase(own);
        return;
      }
      continue;  // a job came (another thread may have taken it first) or the stop
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (std::exchange(onItsWay, false)) --starting_;
    ++running_;
    busiest_ = std::max(busiest_, running_);
    std::shared_ptr<Sleeper> next;
    if (wantsThreadLocked()) next = sendThreadLocked();
    lock.unlock();
    if (next) next->wake.notify_one();
    next.reset();
    job();
    job = nullptr;  // what the job owned goes before it counts as ended
    lock.lock();
    --running_;
    finished_.notify_all();
  }
}

std::deque<Job> ThreadPool::takeQueueLocked() {
  stopped_ = true;
  for (const auto& sleeper : free_) wakeLocked(*sleeper);
  free_.clear();
  std::deque<Job> dropped;
  dropped.swap(queue_);
  return dropped;
}

void ThreadPool::stop() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    MutexLock g(mu_);
    dropped = takeQueueLocked();
    threads.swap(threads_);
    std::ranges::move(ended_, std::back_inserter(threads));
    ended_.clear();
  }
  stop_.request_stop();
  dropped.clear();
  for (auto& t : threads) t.join();
}

bool ThreadPool::stopWithin(std::chrono::milliseconds grace) {
  std::deque<Job> dropped;
  {
    MutexLock g(mu_);
    dropped = takeQueueLocked();
  }
  stop_.request_stop();
  dropped.clear();
  std::vector<std::thread> threads;
  std::vector<std::thread> ended;
  bool done = false;
  {
    MutexLock lock(mu_);
    done = finished_.wait_for(lock, grace, [&]() BW_REQUIRES(mu_) { return running_ == 0; });
    threads.swap(threads_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
  for (auto& t : threads) done ? t.join() : t.detach();
  return done;
}

void ThreadPool::trim() {
  std::vector<std::thread> ended;
  {
    MutexLock g(mu_);
    // Those ended at an earlier trim have long left work(): each join is a moment.
    ended.swap(ended_);
    const std::size_t keep = std::max(kSpareThreads, busiest_);
    busiest_ = running_;
    while (!stopped_ && !free_.empty() && threads_.size() - ending_ > keep) {
      std::shared_ptr<Sleeper> longest = std::move(free_.front());
      free_.erase(free_.begin());
      longest->end = true;
      ++ending_;
      wakeLocked(*longest);
    }
  }
  for (auto& t : ended) t.join();
}

bool ThreadPool::idle() const {
  MutexLock g(mu_);
  return queue_.empty() && running_ == parked_;
}

std::size_t ThreadPool::threads() const {
  MutexLock g(mu_);
  return threads_.size();
}

std::size_t ThreadPool::peakThreads() const {
  MutexLock g(mu_);
  return peak_;
}

}  // namespace bw
