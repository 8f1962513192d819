/*
 * Runs each body on a thread of its own and lists it until joined: spawn() first reaps the
 * finished ones, stop() joins the rest.
 */
#include "core/thread_group.hpp"

namespace bw {

bool ThreadGroup::spawn(Body body) {
  MutexLock g(mu_);
  if (stop_.stop_requested()) return false;
  reapLocked();
  // List nodes do not move, so the reference the thread holds survives later inserts and the
  // splice in stop().
  Entry& e = entries_.emplace_back();
  e.thread = std::thread([&e, token = stop_.get_token(), body = std::move(body)] {
    body(token);
    e.finished = true;
  });
  return true;
}

void ThreadGroup::reapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::stop() {
  stop_.request_stop();
  std::list<Entry> all;
  {
    MutexLock g(mu_);
    all.splice(all.end(), entries_);
  }
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

std::size_t ThreadGroup::running() const {
  MutexLock g(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.finished ? 0 : 1;
  return n;
}

}  // namespace bw
