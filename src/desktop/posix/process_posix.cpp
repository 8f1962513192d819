#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include "desktop/process.hpp"

namespace bw::desktop {

Result<std::filesystem::path> programFile() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Brasswick: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

namespace {

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareProcess() {
  // Interrupt and terminate are taken by the signal watcher alone; every thread
  // started later inherits this mask.
  sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // The allocator would otherwise open up to 8 arenas per core, each keeping
  // what a burst of messages freed in pages that one live block pins. With one
  // arena, 120,000 posts of the realistic mix (bench/realistic_mix.mjs) leave
  // about 19 MB resident a minute later instead of 28 MB with two, at the same
  // CPU time per delivery.
  mallopt(M_ARENA_MAX, 1);
}

void releaseFreeMemory() { malloc_trim(0); }

void watchSignals(ThreadGroup& tasks, std::function<void()> onSignal) {
  tasks.spawn([onSignal = std::move(onSignal)](std::stop_token stop) {
    sigset_t set = endSignals();
    timespec wait{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &wait) < 0) continue;
      onSignal();
      return;
    }
  });
}

}  // namespace bw::desktop
