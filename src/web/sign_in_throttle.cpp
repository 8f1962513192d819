#include "web/sign_in_throttle.hpp"

#include <algorithm>

#include "web/auth.hpp"

namespace bw::web {

namespace {

// Records kept before old ones are swept (one per budget that tried lately).
constexpr std::size_t kSweepAbove = 1024;

constexpr std::string_view kShared = "loopback";

}  // namespace

std::string SignInThrottle::budgetFor(std::string_view remoteAddr,
                                      const std::optional<std::string>& device) {
  // The prefixes keep a device id from ever naming an address's budget.
  if (device) return "device " + *device;
  if (isLoopback(remoteAddr)) return std::string(kShared);
  return "address " + std::string(remoteAddr);
}

Duration SignInThrottle::delayAfter(int attempts) {
  if (attempts < kFreeAttempts) return Duration::zero();
  // With 5 free attempts, a count of 5 gives 1 s, 8 gives 8 s, and 11 gives 64 s, cut to 60.
  // Stopping at 6 doublings also keeps the shift within an int for huge counts.
  int doublings = std::min(attempts - kFreeAttempts, 6);
  return std::min<Duration>(std::chrono::seconds(1 << doublings), kLongestWait);
}

std::chrono::seconds SignInThrottle::attempt(std::string_view budget) {
  const SteadyTime now = clock_.steadyNow();
  MutexLock lock(mu_);
  if (records_.size() > kSweepAbove) {
    std::erase_if(records_, [&](const auto& r) { return forgotten(r.second, now); });
  }
  auto it = records_.find(budget);
  if (it == records_.end()) it = records_.emplace(std::string(budget), Record{}).first;
  Record& record = it->second;
  if (record.attempts > 0 && forgotten(record, now)) record = Record{};
  const SteadyTime allowed = record.last + delayAfter(record.attempts);
  if (record.attempts >= kFreeAttempts && now < allowed) {
    return std::chrono::ceil<std::chrono::seconds>(allowed - now);
  }
  ++record.attempts;
  record.last = now;
  return std::chrono::seconds::zero();
}

void SignInThrottle::succeeded(std::string_view budget) {
  MutexLock lock(mu_);
  auto it = records_.find(budget);
  if (it == records_.end()) return;
  // Whoever succeeded on the shared budget now has a device cookie; starting it
  // afresh would only hand the guessers that share it new quick tries.
  if (budget == kShared) {
    if (it->second.attempts > 0) --it->second.attempts;
  } else {
    records_.erase(it);
  }
}

}  // namespace bw::web
