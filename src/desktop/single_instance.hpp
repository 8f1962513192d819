// One running instance per user. The first start holds the lock for the life of
// the process and serves "show the panel" requests from later starts. One
// implementation per platform (posix/, windows/).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/thread_group.hpp"

namespace bw::desktop {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Tries to take the lock. In restarted mode keeps trying every 300 ms for up to
  // 15 s while the previous instance ends. True when this process holds it.
  virtual bool acquire(Clock& clock, bool restarted) = 0;

  // Asks the instance holding the lock to show its panel: up to 20 tries, 150 ms
  // apart. True when the request was delivered.
  virtual bool handOver(Clock& clock) = 0;

  // Calls `showPanel` for every request of a later start, from a thread of `threads`.
  // REQUIRES: acquire() returned true.
  virtual void serve(ThreadGroup& threads, std::function<void()> showPanel) = 0;
};

// `runtimeDir` empty: the platform's per-user place.
std::unique_ptr<SingleInstance> makeSingleInstance(std::filesystem::path runtimeDir = {});

}  // namespace bw::desktop
